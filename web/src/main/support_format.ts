// Support requests: status labels, ticket times, the per-ticket paths and the checks of the form.
// No DOM here; support.ts draws the panels.

export const SUBJECT_MAX = 200;
export const BODY_MAX = 10000;

const STATUS_LABELS: Record<string, string> = {
  open: "Открыт",
  in_progress: "В работе",
  closed: "Закрыт",
};

// A status the client does not know is shown by its key.
export function statusLabel(status: string): string {
  return Object.hasOwn(STATUS_LABELS, status) ? STATUS_LABELS[status] : status;
}

// The badge class keeps to characters a class name can hold.
export function statusBadgeClass(status: string): string {
  return `support-ticket__badge--${status.replace(/[^A-Za-z0-9_-]/g, "_")}`;
}

const LOCALE = "ru-RU";
const timeFormat = new Intl.DateTimeFormat(LOCALE, { hour: "2-digit", minute: "2-digit", hour12: false });
const dayFormat = new Intl.DateTimeFormat(LOCALE, { day: "numeric", month: "short" });

function sameLocalDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// "14:05" for a moment of today (local time), else "3 дек."; a text that is no date stays as it is.
export function formatTicketTime(datetime: string, now: Date = new Date()): string {
  const date = new Date(datetime);
  if (Number.isNaN(date.getTime())) return datetime;
  return sameLocalDay(date, now) ? timeFormat.format(date) : dayFormat.format(date);
}

// The identifier as one path segment: "/" and "?" never split or end the path. A lone surrogate
// (JSON can carry one) has no UTF-8 form and would make the encoding throw; it goes as U+FFFD.
export function ticketPath(id: string): string {
  return `/api/support/${encodeURIComponent(id.replace(/\p{Cs}/gu, "\uFFFD"))}`;
}

export function replyPath(id: string): string {
  return `${ticketPath(id)}/reply`;
}

// Only the number 1 marks a message from support; anything else is the user's own.
export function isFromSupport(isAdmin: unknown): boolean {
  return isAdmin === 1;
}

export function authorName(fromSupport: boolean): string {
  return fromSupport ? "Поддержка" : "Вы";
}

export type RequestCheck = { ok: true; subject: string; body: string } | { ok: false; error: string };

// The new-request form before anything is sent.
export function checkNewRequest(subject: string, body: string, signedIn: boolean): RequestCheck {
  const s = subject.trim();
  const b = body.trim();
  if (s === "" || b === "") return { ok: false, error: "Заполните оба поля" };
  if (!signedIn) return { ok: false, error: "Сначала войдите в аккаунт" };
  return { ok: true, subject: s, body: b };
}
