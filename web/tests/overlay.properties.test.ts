// The overlay page under any sequence of messages from the main window, well-formed or not.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import fc from "fast-check";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dispatchEvent } from "../src/shared/bridge";
import { hintFor, overlayMessage, STATE_LABELS, TIMER_INTERVAL_MS, UNKNOWN_HOTKEY, type OverlayMessage, type OverlayState } from "../src/overlay/logic";
import { startOverlay } from "../src/overlay/view";
import { outsideText, outsideValue } from "./outside_text";

const PAGE = readFileSync(resolve(import.meta.dirname, "../overlay.html"), "utf8");
const STATES: OverlayState[] = ["idle", "recording", "transcribing"];

function loadPage(): void {
  const parsed = new DOMParser().parseFromString(PAGE, "text/html");
  parsed.querySelectorAll("script").forEach((s) => s.remove());
  document.replaceChild(document.importNode(parsed.documentElement, true), document.documentElement);
}

type Step =
  | { kind: "state"; payload: unknown }
  | { kind: "visible"; payload: unknown }
  | { kind: "quota"; payload: unknown }
  | { kind: "message"; payload: unknown }
  | { kind: "wait"; ms: number };

const step: fc.Arbitrary<Step> = fc.oneof(
  {
    weight: 4,
    arbitrary: fc
      .oneof(
        { weight: 4, arbitrary: fc.record({ state: fc.oneof(fc.constantFrom(...STATES), outsideValue), text: fc.oneof(outsideText(30), outsideValue) }, { requiredKeys: ["state"] }) },
        outsideValue,
      )
      .map((payload) => ({ kind: "state" as const, payload })),
  },
  { weight: 2, arbitrary: fc.oneof(fc.boolean(), outsideValue).map((payload) => ({ kind: "visible" as const, payload })) },
  {
    weight: 1,
    arbitrary: fc
      .oneof(fc.record({ label: fc.oneof(outsideText(12), outsideValue), tone: fc.oneof(fc.constantFrom("ok", "warn", "payg"), outsideValue) }, { requiredKeys: [] }), outsideValue)
      .map((payload) => ({ kind: "quota" as const, payload })),
  },
  {
    weight: 2,
    arbitrary: fc
      .oneof(
        { weight: 3, arbitrary: fc.record({ text: fc.oneof(outsideText(400), outsideValue), tone: fc.oneof(fc.constantFrom("error", "notice", "success"), outsideValue), label: fc.oneof(outsideText(30), outsideValue) }, { requiredKeys: ["text", "tone"] }) },
        outsideValue,
      )
      .map((payload) => ({ kind: "message" as const, payload })),
  },
  { weight: 3, arbitrary: fc.integer({ min: 0, max: 3000 }).map((ms) => ({ kind: "wait" as const, ms })) },
);

const el = (id: string) => document.getElementById(id)!;
const field = (payload: unknown, key: string): unknown => (payload && typeof payload === "object" ? (payload as Record<string, unknown>)[key] : undefined);

describe("the overlay page", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: new Date("2026-01-01T00:00:00Z") });
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("shows the last valid state, its text, the chip and a timer that never runs ahead of the take", async () => {
    const failures = vi.spyOn(console, "error").mockImplementation(() => {});
    await fc.assert(
      fc.asyncProperty(fc.array(step, { maxLength: 25 }), async (steps) => {
        loadPage();
        const stop = await startOverlay(document, {
          now: () => Date.now(),
          setInterval: (callback, ms) => setInterval(callback, ms),
          clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
          requestFrame: (callback) => setTimeout(callback, 16),
          cancelFrame: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
        });
        let state: OverlayState = "idle";
        let text = "";
        let visible = false;
        let chip: { label: string; tone: string } | null = null;
        let message: OverlayMessage | null = null;
        let recordingSince = 0;
        try {
          for (const s of steps) {
            if (s.kind === "wait") vi.advanceTimersByTime(s.ms);
            else dispatchEvent(`overlay-${s.kind}`, s.payload);
            if (s.kind === "state") {
              const next = field(s.payload, "state");
              if (STATES.includes(next as OverlayState)) {
                if (next === "recording" && state !== "recording") recordingSince = Date.now();
                state = next as OverlayState;
                message = null;
                const t = field(s.payload, "text");
                text = typeof t === "string" && t.trim() !== "" ? t : "";
              }
            } else if (s.kind === "message") message = overlayMessage(s.payload) ?? message;
            else if (s.kind === "visible") visible = s.payload === true;
            else if (s.kind === "quota") {
              const label = field(s.payload, "label");
              const tone = field(s.payload, "tone");
              chip = typeof label === "string" && label !== "" ? { label, tone: typeof tone === "string" ? tone : "ok" } : null;
            }

            expect(document.body.dataset.state).toBe(message ? "message" : state);
            expect(document.body.dataset.tone).toBe(message?.tone);
            expect(el("state-text").textContent).toBe(message?.label ?? STATE_LABELS[state]);
            expect(el("message").textContent).toBe(message?.text ?? "");
            const hint = hintFor(state, UNKNOWN_HOTKEY);
            expect(el("hint").textContent).toBe(hint.before + hint.after);
            // A message stands for the line until the next state brings one.
            if (message) text = "";
            expect(el("text").textContent).toBe(text);
            expect(document.body.classList.contains("visible")).toBe(visible);
            expect(el("quota").hidden).toBe(chip === null);
            expect(el("quota").textContent).toBe(chip?.label ?? "");
            expect(el("quota").dataset.tone).toBe(chip?.tone);
            const timer = /^(\d+):([0-5]\d)$/.exec(el("timer").textContent ?? "");
            expect(timer, el("timer").textContent ?? "").not.toBeNull();
            const shown = Number(timer![1]) * 60 + Number(timer![2]);
            if (state === "idle") expect(shown).toBe(0);
            if (state === "recording" && visible && !message) {
              const elapsed = Date.now() - recordingSince;
              expect(shown).toBeLessThanOrEqual(Math.floor(elapsed / 1000));
              expect(shown).toBeGreaterThanOrEqual(Math.floor(Math.max(0, elapsed - TIMER_INTERVAL_MS) / 1000));
            }
          }
        } finally {
          stop();
        }
        expect(failures).not.toHaveBeenCalled();
      }),
      { numRuns: 60 },
    );
  });
});
