// The overlay's decisions, free of the page: state texts, the timer, the gliding line, the chip.

export type OverlayState = "idle" | "recording" | "transcribing";

export const STATE_TEXTS: Record<OverlayState, { label: string; hint: string }> = {
  idle: { label: "Готов", hint: "Удерживайте чтобы записать" },
  recording: { label: "Запись", hint: "Отпустите — отправим" },
  transcribing: { label: "Расшифровка", hint: "Чистим текст…" },
};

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
