// The overlay page's DOM: applies states and messages, runs the timer and the gliding line,
// sets the level bars, shows the hint and the chip.
// Nothing runs while the panel is hidden: no timer updates, no animation frames.
import { listen, type UnlistenFn } from "../shared/bridge";
import {
  barScale,
  cancelKeyFor,
  hasText,
  hintFor,
  hotkeyInfo,
  isOverlayState,
  levelValue,
  overlayMessage,
  pushLevel,
  quotaChip,
  scrollStep,
  scrollTarget,
  silentLevels,
  STATE_LABELS,
  TIMER_INTERVAL_MS,
  timerChange,
  timerText,
  UNKNOWN_HOTKEY,
  type HotkeyInfo,
  type OverlayMessage,
  type OverlayState,
  type Scroll,
} from "./logic";

// The clock and the schedulers, injectable so tests run on a fixed clock.
export interface OverlayClock {
  now(): number;
  setInterval(callback: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  requestFrame(callback: () => void): unknown;
  cancelFrame(handle: unknown): void;
}

export function browserClock(win: Window = window): OverlayClock {
  return {
    now: () => win.performance.now(),
    setInterval: (callback, ms) => win.setInterval(callback, ms),
    clearInterval: (handle) => win.clearInterval(handle as number),
    requestFrame: (callback) => win.requestAnimationFrame(() => callback()),
    cancelFrame: (handle) => win.cancelAnimationFrame(handle as number),
  };
}

export interface OverlayView {
  applyState(state: OverlayState, text: unknown, latched?: boolean): void;
  // False for a payload that is no message; the panel stays as it was.
  showMessage(payload: unknown): boolean;
  // False for a payload that is no hotkey report.
  setHotkey(payload: unknown): boolean;
  setLevel(payload: unknown): void;
  setVisible(visible: boolean): void;
  setQuota(payload: unknown): void;
}

// Font steps for a message that does not fit at the full size (see overlay.css).
const MESSAGE_FITS = ["", "small", "smaller", "smallest"];

function byId(doc: Document, id: string): HTMLElement {
  const element = doc.getElementById(id);
  if (!element) throw new Error(`overlay: #${id} missing`);
  return element;
}

export function createOverlayView(doc: Document, clock: OverlayClock): OverlayView {
  const body = doc.body;
  const stateText = byId(doc, "state-text");
  const hint = byId(doc, "hint");
  const timer = byId(doc, "timer");
  const text = byId(doc, "text");
  const row = text.parentElement!;
  const quota = byId(doc, "quota");
  const message = byId(doc, "message");
  const cancel = byId(doc, "cancel");
  const cancelKey = byId(doc, "cancel-key");
  const bars = [...doc.querySelectorAll<HTMLElement>(".waveform > i")];

  let state: OverlayState = "idle";
  let shownMessage: OverlayMessage | null = null;
  let hotkey: HotkeyInfo = UNKNOWN_HOTKEY;
  let latched = false;
  let hintShown = "";
  let levels = silentLevels();
  let visible = body.classList.contains("visible");
  // The timer counts between entering "recording" and leaving it; it updates only while visible.
  let startedAt: number | null = null;
  let counting = false;
  let ticker: unknown = null;
  // The line: where it is, where it goes, how fast; a pending measurement and the frame loop.
  let scroll: Scroll = { offset: 0, target: 0, velocity: 0 };
  let measureFrame: unknown = null;
  let stepFrame: unknown = null;

  const showElapsed = () => {
    if (startedAt !== null) timer.textContent = timerText(clock.now() - startedAt);
  };
  const stopTicker = () => {
    if (ticker !== null) clock.clearInterval(ticker);
    ticker = null;
  };
  const startTicker = () => {
    stopTicker();
    ticker = clock.setInterval(showElapsed, TIMER_INTERVAL_MS);
  };
  // A message covers the timer: it keeps its start but is not updated meanwhile.
  const resumeTicker = () => {
    if (visible && counting && shownMessage === null) {
      showElapsed();
      startTicker();
    }
  };

  const drawBars = () => bars.forEach((bar, i) => (bar.style.transform = `scaleY(${barScale(levels[i] ?? 0)})`));
  const silenceBars = () => {
    levels = silentLevels();
    drawBars();
  };

  const drawHint = () => {
    // A take latched by a tap in hold mode ends at the next press, as in toggle mode.
    const wanted = hintFor(state, latched && state === "recording" ? { ...hotkey, mode: "toggle" } : hotkey);
    const key = JSON.stringify(wanted);
    if (key !== hintShown) {
      hintShown = key;
      const parts: (string | Node)[] = [wanted.before];
      wanted.keys.forEach((name, i) => {
        if (i > 0) parts.push("+");
        const cap = doc.createElement("kbd");
        cap.textContent = name;
        parts.push(cap);
      });
      parts.push(wanted.after);
      hint.replaceChildren(...parts.filter((p) => p !== ""));
    }
    const cancelName = cancelKeyFor(state, hotkey);
    cancel.hidden = cancelName === null;
    if (cancelName !== null && cancelKey.textContent !== cancelName) cancelKey.textContent = cancelName;
  };

  // Tries the font steps from the largest until the whole message fits its box.
  const fitMessage = () => {
    for (const fit of MESSAGE_FITS) {
      if (fit) message.dataset.fit = fit;
      else delete message.dataset.fit;
      if (message.scrollHeight <= message.clientHeight) return;
    }
  };

  const draw = () => {
    text.style.transform = scroll.offset === 0 ? "" : `translateX(${-scroll.offset}px)`;
  };
  const stopFrames = () => {
    if (measureFrame !== null) clock.cancelFrame(measureFrame);
    if (stepFrame !== null) clock.cancelFrame(stepFrame);
    measureFrame = stepFrame = null;
  };
  const step = () => {
    stepFrame = null;
    const next = scrollStep(scroll);
    scroll = next.scroll;
    draw();
    if (!next.settled) stepFrame = clock.requestFrame(step);
  };
  // Asked at each measurement: the desktop's choice may change while the page lives.
  const lessMotion = () => doc.defaultView?.matchMedia?.("(prefers-reduced-motion: reduce)").matches === true;
  const measure = () => {
    measureFrame = null;
    // Layout widths: the panel's own scale during its transition does not distort them.
    scroll.target = scrollTarget(text.offsetWidth, row.clientWidth);
    row.classList.toggle("overflowing", scroll.target > 0);
    if (lessMotion()) {
      // The line's end comes into view at once, without gliding.
      if (stepFrame !== null) clock.cancelFrame(stepFrame);
      stepFrame = null;
      scroll = { offset: scroll.target, target: scroll.target, velocity: 0 };
      draw();
    } else if (stepFrame === null) stepFrame = clock.requestFrame(step);
  };
  const requestMeasure = () => {
    if (visible && measureFrame === null) measureFrame = clock.requestFrame(measure);
  };

  const showText = (value: string) => {
    if (text.textContent !== value) text.textContent = value;
    requestMeasure();
  };
  const clearText = () => {
    text.textContent = "";
    scroll = { offset: 0, target: 0, velocity: 0 };
    stopFrames();
    row.classList.remove("overflowing");
    draw();
  };

  const endMessage = () => {
    if (shownMessage === null) return;
    shownMessage = null;
    delete body.dataset.tone;
    message.textContent = "";
    delete message.dataset.fit;
  };

  const applyState = (next: OverlayState, value: unknown, latch = false) => {
    const fromMessage = shownMessage !== null;
    // Said once per take; it lasts while the take records.
    if (next !== "recording") latched = false;
    else if (latch) latched = true;
    endMessage();
    body.dataset.state = next;
    stateText.textContent = STATE_LABELS[next];
    if (next !== "recording" || state !== "recording") silenceBars();
    switch (timerChange(state, next)) {
      case "start":
        startedAt = clock.now();
        counting = true;
        timer.textContent = timerText(0);
        resumeTicker();
        break;
      case "stop":
        counting = false;
        stopTicker();
        break;
      case "reset":
        counting = false;
        startedAt = null;
        stopTicker();
        timer.textContent = timerText(0);
        break;
      case "keep":
        if (fromMessage) resumeTicker();
        break;
    }
    state = next;
    drawHint();
    if (hasText(value)) showText(value);
    else clearText();
  };

  const showMessage = (payload: unknown): boolean => {
    const next = overlayMessage(payload);
    if (next === null) return false;
    shownMessage = next;
    // Still from the first frame: no line, no glide, no timer updates.
    clearText();
    stopTicker();
    body.dataset.state = "message";
    body.dataset.tone = next.tone;
    stateText.textContent = next.label;
    message.textContent = next.text;
    fitMessage();
    return true;
  };

  const setHotkey = (payload: unknown): boolean => {
    const next = hotkeyInfo(payload);
    if (next === null) return false;
    hotkey = next;
    drawHint();
    return true;
  };

  const setLevel = (payload: unknown) => {
    const level = levelValue(payload);
    if (level === null || state !== "recording" || shownMessage !== null) return;
    const next = pushLevel(levels, level);
    if (next.every((v, i) => v === levels[i])) return;
    levels = next;
    // A hidden panel keeps the readings but draws nothing: no transition runs unseen.
    if (visible) drawBars();
  };

  const setVisible = (show: boolean) => {
    visible = show;
    body.classList.toggle("visible", show);
    if (show) {
      resumeTicker();
      drawBars();
      if (shownMessage !== null) fitMessage();
      if (text.textContent) requestMeasure();
    } else {
      // Keep the state, the start instant and the line's position; only stop the work.
      stopTicker();
      stopFrames();
    }
  };

  const setQuota = (payload: unknown) => {
    const chip = quotaChip(payload);
    quota.hidden = chip === null;
    quota.textContent = chip?.label ?? "";
    if (chip) quota.dataset.tone = chip.tone;
    else delete quota.dataset.tone;
  };

  applyState("idle", "");
  return { applyState, showMessage, setHotkey, setLevel, setVisible, setQuota };
}

// Registers the page's listeners once; the page sends nothing back.
export async function startOverlay(doc: Document, clock: OverlayClock): Promise<UnlistenFn> {
  const view = createOverlayView(doc, clock);
  const off = await Promise.all([
    listen<{ state?: unknown; text?: unknown; latched?: unknown }>("overlay-state", ({ payload }) => {
      if (isOverlayState(payload?.state)) view.applyState(payload.state, payload.text, payload.latched === true);
      else console.warn(`[dorima] overlay: unknown state ${JSON.stringify(payload?.state)}`);
    }),
    listen<unknown>("overlay-visible", ({ payload }) => view.setVisible(payload === true)),
    listen<unknown>("overlay-quota", ({ payload }) => view.setQuota(payload)),
    listen<unknown>("overlay-message", ({ payload }) => {
      if (!view.showMessage(payload)) console.warn("[dorima] overlay: a message that is not one was ignored");
    }),
    listen<unknown>("overlay-hotkey", ({ payload }) => {
      if (!view.setHotkey(payload)) console.warn("[dorima] overlay: a hotkey report that is not one was ignored");
    }),
    listen<unknown>("audio-level", ({ payload }) => view.setLevel(payload)),
  ]);
  return () => off.forEach((unlisten) => unlisten());
}
