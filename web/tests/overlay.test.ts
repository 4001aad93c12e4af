import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dispatchEvent } from "../src/shared/bridge";
import {
  BAR_REST,
  barScale,
  hintFor,
  MESSAGE_MAX_CHARS,
  overlayMessage,
  SCROLL,
  scrollStep,
  timerChange,
  timerText,
  type HotkeyInfo,
  type OverlayState,
  type Scroll,
} from "../src/overlay/logic";
import { createOverlayView, startOverlay, type OverlayClock, type OverlayView } from "../src/overlay/view";

const PAGE = readFileSync(resolve(import.meta.dirname, "../overlay.html"), "utf8");

// The real page's markup, without its script.
function loadPage(): void {
  const parsed = new DOMParser().parseFromString(PAGE, "text/html");
  parsed.querySelectorAll("script").forEach((s) => s.remove());
  document.replaceChild(document.importNode(parsed.documentElement, true), document.documentElement);
}

// Animation frames run only when the test says so.
class Frames {
  private queue = new Map<number, () => void>();
  private next = 1;
  request = (callback: () => void) => {
    this.queue.set(this.next, callback);
    return this.next++;
  };
  cancel = (handle: unknown) => {
    this.queue.delete(handle as number);
  };
  get pending(): number {
    return this.queue.size;
  }
  run(): void {
    const batch = [...this.queue.values()];
    this.queue.clear();
    batch.forEach((callback) => callback());
  }
}

const el = (id: string) => document.getElementById(id)!;
// The bars' heights as the page set them.
const bars = () =>
  [...document.querySelectorAll<HTMLElement>(".waveform > i")].map((bar) => {
    const match = /^scaleY\(([\d.]+)\)$/.exec(bar.style.transform);
    return match ? Number(match[1]) : NaN;
  });
const offsetOf = () => {
  const match = /translateX\((-?[\d.e-]+)px\)/.exec(el("text").style.transform);
  return match ? -Number(match[1]) : 0;
};

// Widths as a layout engine would report them: the text's full width and the row's visible width.
function stubWidths(textWidth: () => number, rowWidth = 300): void {
  Object.defineProperty(el("text"), "offsetWidth", { configurable: true, get: textWidth });
  Object.defineProperty(el("text").parentElement!, "clientWidth", { configurable: true, get: () => rowWidth });
}

let frames: Frames;
let clock: OverlayClock;
let view: OverlayView;

beforeEach(() => {
  vi.useFakeTimers({ now: new Date("2026-01-01T00:00:00Z") });
  loadPage();
  frames = new Frames();
  clock = {
    now: () => Date.now(),
    setInterval: (callback, ms) => setInterval(callback, ms),
    clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
    requestFrame: frames.request,
    cancelFrame: frames.cancel,
  };
  view = createOverlayView(document, clock);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("overlay logic", () => {
  it("writes the timer as minutes and two-digit seconds, minutes unpadded and uncapped", () => {
    const cases: [number, string][] = [
      [0, "0:00"],
      [999, "0:00"],
      [7_000, "0:07"],
      [59_999, "0:59"],
      [65_000, "1:05"],
      [75 * 60_000 + 3_000, "75:03"],
      [-5, "0:00"],
    ];
    for (const [ms, text] of cases) expect(timerText(ms), `${ms} ms`).toBe(text);
  });

  it("chooses the timer change by the previous and the new state", () => {
    const cases: [OverlayState, OverlayState, string][] = [
      ["idle", "recording", "start"],
      ["transcribing", "recording", "start"],
      ["recording", "transcribing", "stop"],
      ["idle", "transcribing", "keep"],
      ["recording", "idle", "reset"],
      ["transcribing", "idle", "reset"],
      ["idle", "idle", "keep"],
      ["recording", "recording", "keep"],
      ["transcribing", "transcribing", "keep"],
    ];
    for (const [previous, next, change] of cases) expect(timerChange(previous, next), `${previous} → ${next}`).toBe(change);
  });

  it("glides to any target within the speed and acceleration limits and comes to rest on it", () => {
    for (const [offset, target, velocity] of [
      [0, 100, 0],
      [350, 0, 0],
      [0, 0.3, 0],
      [0, 2000, 0],
      [40, 40, 1.8],
    ]) {
      let s: Scroll = { offset, target, velocity };
      let frames = 0;
      for (let settled = false; !settled; frames++) {
        expect(frames, `${offset} → ${target} never settles`).toBeLessThan(3000);
        const next = scrollStep(s);
        expect(Math.abs(next.scroll.velocity)).toBeLessThanOrEqual(SCROLL.maxSpeed);
        expect(Math.abs(next.scroll.velocity - s.velocity)).toBeLessThanOrEqual(SCROLL.maxSpeedChange + 1e-9);
        s = next.scroll;
        settled = next.settled;
      }
      expect(s).toEqual({ offset: target, target, velocity: 0 });
    }
  });
});

describe("overlay page", () => {
  it("starts idle: Готов, the hint, 0:00, no chip, hidden, nothing running", () => {
    expect(document.documentElement.lang).toBe("ru");
    expect(document.title).toBe("ДОРИМА");
    expect(document.body.dataset.state).toBe("idle");
    expect(el("state-text").textContent).toBe("Готов");
    // Until the core reports the hotkey: words without caps.
    expect(el("hint").textContent).toBe("Нажмите горячую клавишу, чтобы записать");
    expect(el("hint").querySelectorAll("kbd")).toHaveLength(0);
    expect(el("cancel").hidden).toBe(true);
    expect(el("timer").textContent).toBe("0:00");
    expect(el("quota").hidden).toBe(true);
    expect(el("panel").classList.contains("panel")).toBe(true);
    expect(document.querySelectorAll(".waveform[aria-hidden='true'] > *")).toHaveLength(10);
    expect(bars()).toEqual(new Array(10).fill(BAR_REST));
    expect(document.body.classList.contains("visible")).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
    expect(frames.pending).toBe(0);
  });

  it("runs the timer through a dictation: counts while recording, stops transcribing, resets idle", () => {
    stubWidths(() => 120);
    view.applyState("recording", "");
    view.setVisible(true);
    expect(document.body.dataset.state).toBe("recording");
    expect([el("state-text").textContent, el("hint").textContent]).toEqual(["Запись", "Нажмите ещё раз — отправим"]);
    expect(el("timer").textContent).toBe("0:00");
    expect(el("text").textContent).toBe("");

    vi.advanceTimersByTime(7_000);
    expect(el("timer").textContent).toBe("0:07");
    // A preview keeps the timer counting.
    view.applyState("recording", "Привет, мир");
    expect(el("text").textContent).toBe("Привет, мир");
    vi.advanceTimersByTime(58_000);
    expect(el("timer").textContent).toBe("1:05");

    view.applyState("transcribing", "Привет, мир.");
    expect([el("state-text").textContent, el("hint").textContent]).toEqual(["Расшифровка", "Чистим текст…"]);
    vi.advanceTimersByTime(10_000);
    expect(el("timer").textContent).toBe("1:05");
    expect(vi.getTimerCount()).toBe(0);

    view.applyState("idle", "");
    expect(el("timer").textContent).toBe("0:00");
    expect(el("text").textContent).toBe("");
    expect(el("state-text").textContent).toBe("Готов");

    // The next recording starts from zero.
    view.applyState("recording", "");
    vi.advanceTimersByTime(3_250);
    expect(el("timer").textContent).toBe("0:03");
  });

  it("updates the timer every 250 ms", () => {
    view.setVisible(true);
    vi.advanceTimersByTime(600);
    view.applyState("recording", "");
    vi.advanceTimersByTime(999);
    expect(el("timer").textContent).toBe("0:00");
    vi.advanceTimersByTime(1);
    expect(el("timer").textContent).toBe("0:01");
    expect(vi.getTimerCount()).toBe(1);
  });

  it("glides a text 100 px too wide to rest with its end at the right edge, never over 1.8 px a frame", () => {
    stubWidths(() => (el("text").textContent === "" ? 0 : 400), 300);
    view.setVisible(true);
    view.applyState("recording", "Длинный текст, который не помещается в строку целиком");
    expect(offsetOf()).toBe(0);
    const offsets: number[] = [0];
    for (let i = 0; frames.pending > 0; i++) {
      expect(i).toBeLessThan(1000);
      frames.run();
      offsets.push(offsetOf());
    }
    expect(offsets.at(-1)).toBe(100);
    for (let i = 1; i < offsets.length; i++) expect(Math.abs(offsets[i] - offsets[i - 1])).toBeLessThanOrEqual(1.8 + 1e-9);
    expect(el("text").parentElement!.classList.contains("overflowing")).toBe(true);
  });

  it("continues from where the line is when the text grows, and scrolls a shorter text back", () => {
    let width = 400;
    stubWidths(() => width, 300);
    view.setVisible(true);
    view.applyState("recording", "раз два три");
    for (let i = 0; i < 30; i++) frames.run();
    const midway = offsetOf();
    expect(midway).toBeGreaterThan(0);
    expect(midway).toBeLessThan(100);

    width = 500;
    view.applyState("recording", "раз два три четыре");
    frames.run();
    expect(offsetOf()).toBeGreaterThan(midway);
    while (frames.pending) frames.run();
    expect(offsetOf()).toBe(200);

    width = 200;
    view.applyState("transcribing", "раз");
    frames.run();
    expect(offsetOf()).toBeGreaterThan(190);
    while (frames.pending) frames.run();
    expect(offsetOf()).toBe(0);
    expect(el("text").parentElement!.classList.contains("overflowing")).toBe(false);
  });

  it("puts the line's end in view at once, without gliding, when the desktop asks for less motion", () => {
    let width = 400;
    stubWidths(() => width, 300);
    const lessMotion = vi.fn((query: string) => ({ matches: query === "(prefers-reduced-motion: reduce)" }));
    vi.stubGlobal("matchMedia", lessMotion);
    view.setVisible(true);
    view.applyState("recording", "Длинный текст, который не помещается в строку целиком");
    frames.run();
    expect(lessMotion).toHaveBeenCalled();
    expect(offsetOf()).toBe(100);
    expect(frames.pending).toBe(0);

    width = 200;
    view.applyState("transcribing", "Короче");
    frames.run();
    expect(offsetOf()).toBe(0);
    expect(frames.pending).toBe(0);
  });

  it("leaves a text that fits where it is", () => {
    stubWidths(() => 280, 300);
    view.setVisible(true);
    view.applyState("recording", "Коротко");
    while (frames.pending) frames.run();
    expect(el("text").style.transform).toBe("");
  });

  it("clears the line for a text of only white space, a missing text and an empty one", () => {
    stubWidths(() => 400, 300);
    view.setVisible(true);
    for (const blank of ["   ", " \n\t ", undefined, null, ""]) {
      view.applyState("recording", "Длинный текст");
      for (let i = 0; i < 20; i++) frames.run();
      expect(offsetOf()).toBeGreaterThan(0);
      view.applyState("recording", blank);
      expect(el("text").textContent, JSON.stringify(blank)).toBe("");
      expect(el("text").style.transform).toBe("");
      expect(frames.pending).toBe(0);
    }
  });

  it("shows the quota chip by tone and hides and empties it for an empty label", () => {
    const cases: [unknown, string | null][] = [
      [{ label: "Pro 82%", tone: "warn" }, "warn"],
      [{ label: "Free 12/30 м", tone: "ok" }, "ok"],
      [{ label: "PAYG +150 ₽", tone: "payg" }, "payg"],
      [{ label: "Team 5%", tone: "other" }, "other"],
      [{ label: "" , tone: "warn" }, null],
      [{ tone: "warn" }, null],
      [null, null],
    ];
    for (const [payload, tone] of cases) {
      view.setQuota({ label: "before", tone: "payg" });
      view.setQuota(payload);
      const chip = el("quota");
      expect(chip.hidden, JSON.stringify(payload)).toBe(tone === null);
      expect(chip.dataset.tone).toBe(tone ?? undefined);
      expect(chip.textContent).toBe(tone === null ? "" : (payload as { label: string }).label);
    }
  });

  it("runs no timer and no frame while hidden, and resumes from the original start when shown", () => {
    let width = 400;
    stubWidths(() => width, 300);
    // The main window's order: the state first, the panel shown 16 ms later.
    view.applyState("recording", "");
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(16);
    view.setVisible(true);
    expect(vi.getTimerCount()).toBe(1);

    view.applyState("recording", "Длинный текст");
    for (let i = 0; i < 10; i++) frames.run();
    const offset = offsetOf();
    vi.advanceTimersByTime(4_000);
    expect(el("timer").textContent).toBe("0:04");

    view.setVisible(false);
    expect(document.body.classList.contains("visible")).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
    expect(frames.pending).toBe(0);
    // A preview that arrives while hidden changes the text but asks for no frame.
    width = 450;
    view.applyState("recording", "Длинный текст и ещё");
    expect(frames.pending).toBe(0);
    vi.advanceTimersByTime(60_000);
    expect(el("timer").textContent).toBe("0:04");
    expect(offsetOf()).toBe(offset);
    expect(document.body.dataset.state).toBe("recording");

    view.setVisible(true);
    expect(el("timer").textContent).toBe("1:04");
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(1_000);
    expect(el("timer").textContent).toBe("1:05");
    while (frames.pending) frames.run();
    expect(offsetOf()).toBe(150);

    // Hidden after transcribing, then idle while hidden: nothing left running.
    view.applyState("transcribing", "Готово.");
    view.setVisible(false);
    view.applyState("idle", "");
    expect(vi.getTimerCount()).toBe(0);
    expect(frames.pending).toBe(0);
    view.setVisible(true);
    expect(vi.getTimerCount()).toBe(0);
    expect(frames.pending).toBe(0);
    expect(el("timer").textContent).toBe("0:00");
  });
});

const QUOTA_MESSAGE = "Закончилась бесплатная квота на месяц. Перейдите на Pro в настройках.";
const OFFLINE_MESSAGE = "Нет связи. Запись сохранена — отправим автоматически.";
const READY_MESSAGE = `Готово отложенных текстов: 3 — все в буфере обмена, по порядку. Последний: «${"а".repeat(60)}…»`;

describe("overlay messages", () => {
  it("shows a message whole and still over a gliding line, and the next state ends it", () => {
    const cases: [payload: Record<string, unknown>, label: string][] = [
      [{ text: OFFLINE_MESSAGE, tone: "error" }, "Ошибка"],
      [{ text: QUOTA_MESSAGE, tone: "notice" }, "Внимание"],
      [{ text: READY_MESSAGE, tone: "success" }, "Готово"],
      [{ text: READY_MESSAGE, tone: "success", label: "Отложенные" }, "Отложенные"],
    ];
    stubWidths(() => (el("text").textContent === "" ? 0 : 400), 300);
    view.setVisible(true);
    for (const [payload, label] of cases) {
      view.applyState("recording", "");
      vi.advanceTimersByTime(7_000);
      view.applyState("recording", "Длинный текст, который не помещается в строку");
      for (let i = 0; i < 10; i++) frames.run();
      expect(offsetOf()).toBeGreaterThan(0);

      expect(view.showMessage(payload)).toBe(true);
      expect([document.body.dataset.state, document.body.dataset.tone]).toEqual(["message", payload.tone]);
      expect(el("state-text").textContent).toBe(label);
      expect(el("message").textContent).toBe(payload.text);
      // Nothing moves: no line, no transform, no frame, no timer updates.
      expect(el("text").textContent).toBe("");
      expect(el("text").style.transform).toBe("");
      expect(frames.pending).toBe(0);
      expect(vi.getTimerCount()).toBe(0);
      vi.advanceTimersByTime(3_000);
      expect(el("message").textContent).toBe(payload.text);

      // The take's timer kept its start under the message.
      view.applyState("recording", "");
      expect([document.body.dataset.state, document.body.dataset.tone]).toEqual(["recording", undefined]);
      expect([el("state-text").textContent, el("message").textContent]).toEqual(["Запись", ""]);
      expect(el("timer").textContent).toBe("0:10");
      expect(vi.getTimerCount()).toBe(1);
      view.applyState("idle", "");
    }
  });

  it("replaces one message with the next, and an idle state after it resets the timer", () => {
    view.setVisible(true);
    view.applyState("recording", "");
    vi.advanceTimersByTime(2_000);
    view.showMessage({ text: OFFLINE_MESSAGE, tone: "error" });
    view.showMessage({ text: QUOTA_MESSAGE, tone: "notice" });
    expect([document.body.dataset.tone, el("state-text").textContent, el("message").textContent]).toEqual(["notice", "Внимание", QUOTA_MESSAGE]);
    view.applyState("idle", "");
    expect([document.body.dataset.state, el("timer").textContent, el("message").textContent]).toEqual(["idle", "0:00", ""]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("takes only a well-formed message, flattened and capped", () => {
    const long = "слово ".repeat(100);
    const cases: [payload: unknown, expected: { text: string; tone: string; label: string } | null][] = [
      [{ text: "Раз\n\n  два\tтри ", tone: "notice" }, { text: "Раз два три", tone: "notice", label: "Внимание" }],
      [{ text: "Готово", tone: "success", label: "  " }, { text: "Готово", tone: "success", label: "Готово" }],
      [{ text: "Ок", tone: "error", label: "Очень длинная метка, которой не место в шапке" }, { text: "Ок", tone: "error", label: "Очень длинная метка, ко…" }],
      [{ text: "🎤".repeat(400), tone: "error" }, { text: "🎤".repeat(MESSAGE_MAX_CHARS - 1) + "…", tone: "error", label: "Ошибка" }],
      [{ text: long, tone: "error" }, { text: long.slice(0, MESSAGE_MAX_CHARS - 1).trimEnd() + "…", tone: "error", label: "Ошибка" }],
      [{ text: "Текст", tone: "warn" }, null],
      [{ text: "   ", tone: "error" }, null],
      [{ text: 5, tone: "error" }, null],
      [{ tone: "error" }, null],
      ["Нет связи", null],
      [null, null],
    ];
    for (const [payload, expected] of cases) {
      expect(overlayMessage(payload), JSON.stringify(payload)).toEqual(expected);
      view.applyState("transcribing", "Текст");
      expect(view.showMessage(payload)).toBe(expected !== null);
      expect(document.body.dataset.state).toBe(expected ? "message" : "transcribing");
      expect(el("message").textContent).toBe(expected?.text ?? "");
      expect(Array.from(el("message").textContent ?? "").length).toBeLessThanOrEqual(MESSAGE_MAX_CHARS);
    }
  });
});

describe("overlay hint", () => {
  const F5: HotkeyInfo = { keys: ["F5"], mode: "toggle", cancel: "Esc" };
  const chord: HotkeyInfo = { keys: ["Ctrl", "Shift", "Space"], mode: "hold", cancel: null };
  const cases: [hotkey: HotkeyInfo, state: OverlayState, words: string, caps: string[], cancel: string | null][] = [
    [F5, "idle", "Нажмите F5, чтобы записать", ["F5"], null],
    [F5, "recording", "Нажмите F5 — отправим", ["F5"], "Esc"],
    [F5, "transcribing", "Чистим текст…", [], null],
    [{ ...F5, mode: "hold" }, "idle", "Удерживайте F5 и говорите", ["F5"], null],
    [{ ...F5, mode: "hold" }, "recording", "Отпустите — отправим", [], "Esc"],
    [chord, "idle", "Удерживайте Ctrl+Shift+Space и говорите", ["Ctrl", "Shift", "Space"], null],
    [chord, "recording", "Отпустите — отправим", [], null],
    [{ ...chord, mode: "toggle" }, "recording", "Нажмите Ctrl+Shift+Space — отправим", ["Ctrl", "Shift", "Space"], null],
    // The desktop has not said which trigger it chose: words alone.
    [{ keys: [], mode: "toggle", cancel: null }, "idle", "Нажмите горячую клавишу, чтобы записать", [], null],
    [{ keys: [], mode: "toggle", cancel: null }, "recording", "Нажмите ещё раз — отправим", [], null],
    [{ keys: [], mode: "hold", cancel: null }, "idle", "Удерживайте горячую клавишу и говорите", [], null],
  ];

  it("names the configured hotkey in words that fit the state and the mode", () => {
    for (const [hotkey, state, words, caps, cancel] of cases) {
      const what = `${hotkey.keys.join("+")} ${hotkey.mode} ${state}`;
      expect(view.setHotkey(hotkey), what).toBe(true);
      view.applyState(state, "");
      expect(el("hint").textContent, what).toBe(words);
      expect([...el("hint").querySelectorAll("kbd")].map((k) => k.textContent), what).toEqual(caps);
      expect(el("cancel").hidden, what).toBe(cancel === null);
      if (cancel) expect(el("cancel-key").textContent).toBe(cancel);
      const hint = hintFor(state, hotkey);
      expect(hint.before + hint.keys.join("+") + hint.after).toBe(words);
    }
  });

  it("changes the hint at once when the hotkey changes, and ignores a report that is not one", () => {
    view.applyState("recording", "");
    view.setHotkey({ keys: ["F5"], mode: "toggle", cancel: "Esc" });
    view.setHotkey({ keys: ["Alt", "R"], mode: "toggle", cancel: null });
    expect([el("hint").textContent, el("cancel").hidden]).toEqual(["Нажмите Alt+R — отправим", true]);
    for (const bad of [null, "F5", { keys: "F5", mode: "toggle" }, { keys: ["F5"], mode: "press" }, { keys: ["F5", 7], mode: "hold" },
      { keys: ["x".repeat(40)], mode: "hold" }, { keys: new Array(9).fill("A"), mode: "hold" }]) {
      expect(view.setHotkey(bad), JSON.stringify(bad)).toBe(false);
      expect(el("hint").textContent).toBe("Нажмите Alt+R — отправим");
    }
  });
});

describe("overlay level bars", () => {
  it("lie flat and still in silence and move with the level, newest on the right", () => {
    view.setVisible(true);
    view.applyState("recording", "");
    const flat = new Array(10).fill(BAR_REST);
    for (const quiet of [0, 0.01, 0.05, -1]) view.setLevel(quiet);
    expect(bars()).toEqual(flat);
    expect(frames.pending).toBe(0);

    view.setLevel(0.6);
    view.setLevel(1);
    view.setLevel(7);
    expect(bars()).toEqual([...flat.slice(0, 7), barScale(0.6), 1, 1]);
    for (let i = 0; i < 10; i++) view.setLevel(0);
    expect(bars()).toEqual(flat);

    // Hidden: the readings are kept and drawn when the panel shows again.
    view.setVisible(false);
    view.setLevel(0.6);
    expect(bars()).toEqual(flat);
    view.setVisible(true);
    expect(bars()).toEqual([...flat.slice(0, 9), barScale(0.6)]);
  });

  it("take levels only while recording, and flatten when the take ends", () => {
    view.setVisible(true);
    view.applyState("idle", "");
    view.setLevel(0.9);
    expect(bars().every((h) => h === BAR_REST)).toBe(true);
    view.applyState("recording", "");
    view.setLevel(0.9);
    view.setLevel("0.9");
    view.setLevel(Number.NaN);
    expect(bars().at(-1)).toBe(barScale(0.9));
    expect(bars().at(-2)).toBe(BAR_REST);
    view.applyState("recording", "Привет");
    expect(bars().at(-1)).toBe(barScale(0.9));
    view.applyState("transcribing", "Привет");
    expect(bars().every((h) => h === BAR_REST)).toBe(true);
    view.setLevel(0.9);
    expect(bars().every((h) => h === BAR_REST)).toBe(true);
  });
});

describe("overlay events", () => {
  it("listens for its events through the bridge and ignores an unknown state", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    loadPage();
    const stop = await startOverlay(document, clock);
    try {
      dispatchEvent("overlay-state", { state: "recording", text: "Раз", debug: { tick: 1, wavBytes: 9000 } });
      dispatchEvent("overlay-visible", true);
      dispatchEvent("overlay-quota", { label: "Pro 82%", tone: "warn" });
      expect(document.body.dataset.state).toBe("recording");
      expect(el("text").textContent).toBe("Раз");
      expect(document.body.classList.contains("visible")).toBe(true);
      expect([el("quota").hidden, el("quota").textContent, el("quota").dataset.tone]).toEqual([false, "Pro 82%", "warn"]);

      dispatchEvent("overlay-state", { state: "paused", text: "Два" });
      expect(document.body.dataset.state).toBe("recording");
      expect(el("text").textContent).toBe("Раз");
      expect(console.warn).toHaveBeenCalledOnce();

      dispatchEvent("overlay-hotkey", { keys: ["F5"], mode: "hold", cancel: "Esc" });
      expect(el("hint").textContent).toBe("Отпустите — отправим");
      // A tap latched the take: the next press sends it, for as long as it records.
      dispatchEvent("overlay-state", { state: "recording", text: "Раз", latched: true });
      expect(el("hint").textContent).toBe("Нажмите F5 — отправим");
      dispatchEvent("overlay-state", { state: "recording", text: "Раз два" });
      expect(el("hint").textContent).toBe("Нажмите F5 — отправим");
      dispatchEvent("overlay-state", { state: "transcribing", text: "" });
      dispatchEvent("overlay-state", { state: "recording", text: "" });
      expect(el("hint").textContent).toBe("Отпустите — отправим");
      dispatchEvent("overlay-state", { state: "recording", text: "Раз" });
      dispatchEvent("audio-level", 0.5);
      expect(bars().at(-1)).toBe(barScale(0.5));
      dispatchEvent("overlay-message", { text: "Нет связи.", tone: "error" });
      expect([document.body.dataset.state, el("message").textContent]).toEqual(["message", "Нет связи."]);
      dispatchEvent("overlay-message", { text: "Нет связи.", tone: "red" });
      expect(console.warn).toHaveBeenCalledTimes(2);

      dispatchEvent("overlay-visible", false);
      expect(document.body.classList.contains("visible")).toBe(false);
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      stop();
    }
  });
});
