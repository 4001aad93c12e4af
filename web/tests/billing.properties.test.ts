// The upgrade's failure as the user sees it, whatever the checkout answer holds.
import fc from "fast-check";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startCheckout } from "../src/main/billing";
import { setSessionToken } from "../src/main/service";
import { isWellFormed, outsideJsonText, outsideText } from "./outside_text";

const encoder = new TextEncoder();
const codePoints = (text: string) => Array.from(text);

// A failing checkout answer: an error status with any body, or a success without a usable address.
const failingAnswer = fc.oneof(
  fc.record({
    status: fc.integer({ min: 400, max: 599 }),
    body: fc.oneof(outsideJsonText, fc.string({ unit: fc.constantFrom("🦔", "ж", "<p>", "\n"), minLength: 50, maxLength: 200 })),
  }),
  fc.record({
    status: fc.constant(200),
    body: fc.oneof(
      outsideJsonText,
      fc.string({ unit: fc.constantFrom("🦔", "ж", " "), minLength: 50, maxLength: 100 }),
      fc.oneof(outsideText(120), fc.constantFrom("javascript:alert(1)", "file:///etc/passwd", "x" + "🦔".repeat(90))).map((redirectUrl) =>
        JSON.stringify({ redirectUrl }),
      ),
    ),
  }),
);

describe("a checkout that fails", () => {
  let logged: string[];
  beforeEach(() => {
    vi.useFakeTimers();
    logged = [];
    vi.spyOn(console, "log").mockImplementation((line: string) => void logged.push(line));
    setSessionToken("token");
  });
  afterEach(() => {
    setSessionToken(null);
    vi.unstubAllGlobals();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("shows the start of the logged failure, whole characters only, at most 120", async () => {
    await fc.assert(
      fc.asyncProperty(failingAnswer, async ({ status, body }) => {
        document.body.innerHTML = '<div id="toast-container"></div>';
        logged = [];
        vi.stubGlobal("fetch", async () => new Response(encoder.encode(body), { status }));
        await startCheckout();
        const failure = logged.find((line) => line.startsWith("[dorima] upgrade failed: "))!.slice("[dorima] upgrade failed: ".length);
        const shown = document.querySelector("#toast-container .toast__message")?.textContent ?? "";
        expect(failure.startsWith(shown)).toBe(true);
        expect(codePoints(shown)).toEqual(codePoints(failure).slice(0, 120));
        // A body read from bytes is whole characters, and so is every cut of it; only an address
        // that came as JSON with a lone surrogate in it can bring one.
        let address: unknown;
        try {
          address = JSON.parse(new TextDecoder().decode(encoder.encode(body))).redirectUrl;
        } catch {
          address = undefined;
        }
        if (typeof address !== "string" || isWellFormed(address)) {
          expect(isWellFormed(failure)).toBe(true);
          expect(isWellFormed(shown)).toBe(true);
        }
      }),
      { numRuns: 80 },
    );
  });

  it.each([
    // cut by characters, not by UTF-16 units: no half of a pair, and all 120 of them
    [502, "🦔".repeat(200), "502: " + "🦔".repeat(115)],
    [200, "x" + "🦔".repeat(100), "checkout: no redirectUrl in x" + "🦔".repeat(79)],
  ])("shows the start of a %s answer by characters", async (status, body, shown) => {
    document.body.innerHTML = '<div id="toast-container"></div>';
    vi.stubGlobal("fetch", async () => new Response(body, { status }));
    await startCheckout();
    expect(document.querySelector("#toast-container .toast__message")?.textContent).toBe(shown);
  });
});
