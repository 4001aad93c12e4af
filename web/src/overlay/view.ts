// The overlay page's DOM: applies states, runs the timer and the gliding line, shows the chip.
// Nothing runs while the panel is hidden: no timer updates, no animation frames.
import { listen, type UnlistenFn } from "../shared/bridge";
import {
  hasText,
  isOverlayState,
  quotaChip,
  scrollStep,
  scrollTarget,
  STATE_TEXTS,
  TIMER_INTERVAL_MS,
  timerChange,
  timerText,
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
  applyState(state: OverlayState, text: unknown): void;
  setVisible(visible: boolean): void;
  setQuota(payload: unknown): void;
}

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

  let state: OverlayState = "idle";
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

  const applyState = (next: OverlayState, value: unknown) => {
    body.dataset.state = next;
    stateText.textContent = STATE_TEXTS[next].label;
    hint.textContent = STATE_TEXTS[next].hint;
    switch (timerChange(state, next)) {
      case "start":
        startedAt = clock.now();
        counting = true;
        timer.textContent = timerText(0);
        if (visible) startTicker();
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
        break;
    }
    state = next;
    if (hasText(value)) showText(value);
    else clearText();
  };

  const setVisible = (show: boolean) => {
    visible = show;
    body.classList.toggle("visible", show);
    if (show) {
      if (counting) {
        showElapsed();
        startTicker();
      }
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
  return { applyState, setVisible, setQuota };
}

// Registers the page's three listeners once; the page sends nothing back.
export async function startOverlay(doc: Document, clock: OverlayClock): Promise<UnlistenFn> {
  const view = createOverlayView(doc, clock);
  const off = await Promise.all([
    listen<{ state?: unknown; text?: unknown }>("overlay-state", ({ payload }) => {
      if (isOverlayState(payload?.state)) view.applyState(payload.state, payload.text);
      else console.warn(`[dorima] overlay: unknown state ${JSON.stringify(payload?.state)}`);
    }),
    listen<unknown>("overlay-visible", ({ payload }) => view.setVisible(payload === true)),
    listen<unknown>("overlay-quota", ({ payload }) => view.setQuota(payload)),
  ]);
  return () => off.forEach((unlisten) => unlisten());
}
