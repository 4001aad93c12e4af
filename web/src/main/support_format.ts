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

// Lengths as the service counts them: characters, not UTF-16 units.
export function charCount(text: string): number {
  let count = 0;
  for (const _ of text) count++;
  return count;
}

const groups = new Intl.NumberFormat(LOCALE, { useGrouping: true });

// The counter under a field, from 80 % of its limit on ("9 850 / 10 000"); past the limit it
// says by how much. null below 80 %.
export function lengthCounter(text: string, max: number): { text: string; over: boolean } | null {
  const length = charCount(text.trim());
  if (length < max * 0.8) return null;
  const counted = `${groups.format(length)} / ${groups.format(max)}`;
  if (length <= max) return { text: counted, over: false };
  return { text: `${counted} — на ${groups.format(length - max)} больше, чем можно отправить`, over: true };
}

export const REQUEST_TEXTS = {
  subjectEmpty: "Введите тему",
  bodyEmpty: "Опишите, что случилось",
  replyEmpty: "Напишите ответ",
  notSignedIn: "Сначала войдите в аккаунт",
} as const;

// What is wrong with one field's text, or null: empty, or longer than the service takes. A long
// text is never cut: the user is told by how much, and decides what to drop.
export function lengthProblem(text: string, max: number, empty: string, name: string): string | null {
  const trimmed = text.trim();
  if (trimmed === "") return empty;
  const length = charCount(trimmed);
  if (length <= max) return null;
  return `${name} — не длиннее ${groups.format(max)} символов, сейчас ${groups.format(length)}`;
}

export function subjectProblem(text: string): string | null {
  return lengthProblem(text, SUBJECT_MAX, REQUEST_TEXTS.subjectEmpty, "Тема");
}

export function bodyProblem(text: string, empty: string = REQUEST_TEXTS.bodyEmpty, max: number = BODY_MAX): string | null {
  return lengthProblem(text, max, empty, "Текст");
}

export type RequestCheck =
  | { ok: true; subject: string; body: string }
  | { ok: false; subject: string | null; body: string | null; error: string | null };

// The new-request form before anything is sent: a problem per field, or the form's own.
export function checkNewRequest(subject: string, body: string, signedIn: boolean, attachment: string | null = null): RequestCheck {
  const problems = { subject: subjectProblem(subject), body: bodyProblem(body, REQUEST_TEXTS.bodyEmpty, bodyLimit(attachment)) };
  if (problems.subject !== null || problems.body !== null) return { ok: false, ...problems, error: null };
  if (!signedIn) return { ok: false, subject: null, body: null, error: REQUEST_TEXTS.notSignedIn };
  return { ok: true, subject: subject.trim(), body: requestBody(body, attachment) };
}

// Version and system, added under the text when the user leaves the box ticked; the text's own
// limit shrinks by what they take, so the whole still fits the service's.
export function systemLine(version: string | null, system: string | null): string {
  return `Версия: ${version || "неизвестна"}, система: ${system || "неизвестна"}`;
}

const ATTACHMENT_SEPARATOR = "\n\n";

export function requestBody(text: string, attachment: string | null): string {
  return attachment === null ? text.trim() : `${text.trim()}${ATTACHMENT_SEPARATOR}${attachment}`;
}

export function bodyLimit(attachment: string | null): number {
  return attachment === null ? BODY_MAX : BODY_MAX - charCount(ATTACHMENT_SEPARATOR + attachment);
}

// The graphical session, from how the hotkey reaches us: X11 grabs it itself, on Wayland the
// desktop's portal or a key binding does.
export function sessionFromHotkeyRoute(route: unknown): string | null {
  if (route === "x11") return "X11";
  return route === "portal" || route === "binding" ? "Wayland" : null;
}

// "Linux x86_64" from the web view's user agent; null when it names no system.
export function systemFromUserAgent(userAgent: string): string | null {
  const inside = /\(([^)]*)\)/.exec(userAgent)?.[1] ?? "";
  const parts = inside.split(";").map((part) => part.trim());
  const system = parts.find((part) => /linux|mac os|windows|bsd/i.test(part));
  return system ?? null;
}
