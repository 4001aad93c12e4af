// The overlay's decisions, free of the page: state texts, hints, messages, the timer, the
// gliding line, the level bars, the chip.

export type OverlayState = "idle" | "recording" | "transcribing";

export const STATE_LABELS: Record<OverlayState, string> = {
  idle: "Готов",
  recording: "Запись",
  transcribing: "Расшифровка",
};

// ---- the hint: the configured hotkey and the words that fit its mode ----

export type HotkeyMode = "toggle" | "hold";

// What the core reports about the hotkey: its key caps (none when the desktop has not said
// which trigger it chose), the mode, the key that cancels a take (null when there is none).
export interface HotkeyInfo {
  keys: string[];
  mode: HotkeyMode;
  cancel: string | null;
}

// Until the core has spoken: the words without caps, in the default mode.
export const UNKNOWN_HOTKEY: HotkeyInfo = { keys: [], mode: "toggle", cancel: null };

const MAX_KEYS = 5;
const MAX_KEY_CHARS = 16;
const isKeyName = (v: unknown): v is string => typeof v === "string" && v.trim() !== "" && v.length <= MAX_KEY_CHARS;

// The "overlay-hotkey" payload, checked as outside input: null when it is not one.
export function hotkeyInfo(payload: unknown): HotkeyInfo | null {
  if (!payload || typeof payload !== "object") return null;
  const { keys, mode, cancel } = payload as { keys?: unknown; mode?: unknown; cancel?: unknown };
  if (mode !== "toggle" && mode !== "hold") return null;
  if (!Array.isArray(keys) || keys.length > MAX_KEYS || !keys.every(isKeyName)) return null;
  return { keys: keys.map((k) => k.trim()), mode, cancel: isKeyName(cancel) ? cancel.trim() : null };
}

// The hint as words around the key caps; `keys` empty means no caps, the words say it alone.
export interface Hint {
  before: string;
  keys: string[];
  after: string;
}

export function hintFor(state: OverlayState, hotkey: HotkeyInfo): Hint {
  const keys = hotkey.keys;
  const known = keys.length > 0;
  const words = (before: string, after: string, alone: string): Hint =>
    known ? { before, keys, after } : { before: alone, keys: [], after: "" };
  if (state === "transcribing") return { before: "Чистим текст…", keys: [], after: "" };
  if (hotkey.mode === "hold") {
    return state === "idle"
      ? words("Удерживайте ", " и говорите", "Удерживайте горячую клавишу и говорите")
      : { before: "Отпустите — отправим", keys: [], after: "" };
  }
  return state === "idle"
    ? words("Нажмите ", ", чтобы записать", "Нажмите горячую клавишу, чтобы записать")
    : words("Нажмите ", " — отправим", "Нажмите ещё раз — отправим");
}

// The cancel key is taken only while a take runs.
export function cancelKeyFor(state: OverlayState, hotkey: HotkeyInfo): string | null {
  return state === "recording" ? hotkey.cancel : null;
}

// ---- messages: a failure, a notice or a success, shown whole and still ----

export type MessageTone = "error" | "notice" | "success";

export const MESSAGE_LABELS: Record<MessageTone, string> = {
  error: "Ошибка",
  notice: "Внимание",
  success: "Готово",
};

export const MESSAGE_MAX_CHARS = 300;
export const MESSAGE_LABEL_MAX_CHARS = 24;

export interface OverlayMessage {
  text: string;
  tone: MessageTone;
  label: string;
}

const isTone = (v: unknown): v is MessageTone => v === "error" || v === "notice" || v === "success";

// Cuts by code points, so a cut never splits a character.
function capped(text: string, max: number): string {
  const points = Array.from(text);
  return points.length <= max ? text : points.slice(0, max - 1).join("").trimEnd() + "…";
}

// The "overlay-message" payload, checked as outside input: null when it is not one. White
// space runs become single spaces: the panel wraps the text itself.
export function overlayMessage(payload: unknown): OverlayMessage | null {
  if (!payload || typeof payload !== "object") return null;
  const { text, tone, label } = payload as { text?: unknown; tone?: unknown; label?: unknown };
  if (typeof text !== "string" || !isTone(tone)) return null;
  const flat = text.replace(/\s+/g, " ").trim();
  if (flat === "") return null;
  const ownLabel = typeof label === "string" ? label.replace(/\s+/g, " ").trim() : "";
  return {
    text: capped(flat, MESSAGE_MAX_CHARS),
    tone,
    label: ownLabel === "" ? MESSAGE_LABELS[tone] : capped(ownLabel, MESSAGE_LABEL_MAX_CHARS),
  };
}

// ---- level bars: the newest input level enters from the right ----

export const LEVEL_BARS = 10;
// Below this the input counts as silence: the bars lie flat.
export const LEVEL_NOISE_FLOOR = 0.08;
// A flat bar's height, as a share of the full one.
export const BAR_REST = 0.15;

// The "audio-level" payload (0..1, the core's dB scale) as a level: null when it is not a number.
export function levelValue(payload: unknown): number | null {
  if (typeof payload !== "number" || !Number.isFinite(payload)) return null;
  const level = Math.min(1, Math.max(0, payload));
  return level < LEVEL_NOISE_FLOOR ? 0 : level;
}

// The bars' levels after one more reading: oldest dropped on the left, newest on the right.
export function pushLevel(levels: readonly number[], level: number): number[] {
  return [...levels, level].slice(-LEVEL_BARS);
}

export const silentLevels = (): number[] => new Array<number>(LEVEL_BARS).fill(0);

// A bar's height as a scale of the full one.
export function barScale(level: number): number {
  return Math.round((BAR_REST + (1 - BAR_REST) * level) * 1000) / 1000;
}

export const TIMER_INTERVAL_MS = 250;

export function isOverlayState(value: unknown): value is OverlayState {
  return value === "idle" || value === "recording" || value === "transcribing";
}

// Whole seconds as m:ss; minutes are neither padded nor capped at 59.
export function timerText(elapsedMs: number): string {
  const total = Math.max(0, Math.floor(elapsedMs / 1000));
  const seconds = total % 60;
  return `${Math.floor(total / 60)}:${seconds < 10 ? "0" : ""}${seconds}`;
}

// What entering `next` from `previous` does to the timer:
// "start" from now, "stop" keeping the last shown time, "reset" to 0:00, or "keep" as it is.
export type TimerChange = "start" | "stop" | "reset" | "keep";

export function timerChange(previous: OverlayState, next: OverlayState): TimerChange {
  if (next === previous) return "keep";
  if (next === "recording") return "start";
  if (next === "idle") return "reset";
  if (previous === "recording") return "stop";
  return "keep";
}

// A text worth a line: anything besides white space. Shown untrimmed.
export function hasText(text: unknown): text is string {
  return typeof text === "string" && text.trim() !== "";
}

export const SCROLL = {
  maxSpeed: 1.8, // px per frame
  maxSpeedChange: 0.07, // px per frame, per frame
  gain: 0.15, // share of the remaining distance per frame
  settleDistance: 0.4, // px
  settleSpeed: 0.05, // px per frame
} as const;

export interface Scroll {
  offset: number;
  target: number;
  velocity: number;
}

// How far the line must move left for its end to meet the row's right edge.
export function scrollTarget(fullWidth: number, visibleWidth: number): number {
  return Math.max(0, fullWidth - visibleWidth);
}

// One animation frame of the line: eases towards the target with limited speed and acceleration.
export function scrollStep(s: Scroll): { scroll: Scroll; settled: boolean } {
  const distance = s.target - s.offset;
  if (Math.abs(distance) < SCROLL.settleDistance && Math.abs(s.velocity) < SCROLL.settleSpeed) {
    return { scroll: { offset: s.target, target: s.target, velocity: 0 }, settled: true };
  }
  const desired = Math.sign(distance) * Math.min(SCROLL.maxSpeed, SCROLL.gain * Math.abs(distance));
  const change = desired - s.velocity;
  const velocity =
    Math.abs(change) > SCROLL.maxSpeedChange ? s.velocity + Math.sign(change) * SCROLL.maxSpeedChange : desired;
  return { scroll: { offset: s.offset + velocity, target: s.target, velocity }, settled: false };
}

// The chip as it should look: null hides it. The style sheet shows any tone but "warn" and "payg" muted.
export function quotaChip(payload: unknown): { label: string; tone: string } | null {
  const { label, tone } = (payload && typeof payload === "object" ? payload : {}) as { label?: unknown; tone?: unknown };
  if (typeof label !== "string" || label === "") return null;
  return { label, tone: typeof tone === "string" ? tone : "ok" };
}
