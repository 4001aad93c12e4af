// Sign-in decisions without DOM or network: how long the service asks to wait before another
// code, and what the resend button says meanwhile.

export const RESEND_TEXT = "Отправить код ещё раз";
// A wait longer than this is taken as a mistake of the answer, not a reason to lock the button.
const LONGEST_WAIT_S = 3600;

// The seconds of a refusal's `retry_after` (a number or its digits); null when it names no wait.
// (Retry-After, the header, is not exposed to a page of another origin.)
export function retryAfterSeconds(data: Record<string, unknown>): number | null {
  const value = data.retry_after;
  const seconds = typeof value === "number" ? value : typeof value === "string" && /^\s*\d+\s*$/.test(value) ? Number(value) : NaN;
  return Number.isFinite(seconds) && seconds > 0 ? Math.min(Math.ceil(seconds), LONGEST_WAIT_S) : null;
}

// "Отправить код ещё раз через 42 с", "… через 1:05"; the plain text once the wait is over.
export function resendLabel(secondsLeft: number): string {
  const left = Math.ceil(secondsLeft);
  if (left <= 0) return RESEND_TEXT;
  const wait = left <= 60 ? `${left} с` : `${Math.floor(left / 60)}:${String(left % 60).padStart(2, "0")}`;
  return `${RESEND_TEXT} через ${wait}`;
}
