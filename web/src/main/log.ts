// The main window's diagnostic log: the web view's console and a hidden element, newest first.

const CONSOLE_PREFIX = "[dorima] ";
// The element keeps the newest lines only: every take adds about ten, and a product left running
// for weeks would otherwise hold all of them. The console (standard error) has every line.
export const LOG_KEPT_LINES = 1000;

function twoDigits(n: number): string {
  return String(n).padStart(2, "0");
}

// "[14:03:09] message\n" for a line written at 14:03:09 UTC.
export function formatLogLine(message: string, now: Date): string {
  const time = `${twoDigits(now.getUTCHours())}:${twoDigits(now.getUTCMinutes())}:${twoDigits(now.getUTCSeconds())}`;
  return `[${time}] ${message}\n`;
}

export function log(message: string): void {
  try {
    console.log(CONSOLE_PREFIX + message);
    const element = document.getElementById("log");
    if (!element) return;
    // Text node first in the element: the newest line stays on top without re-writing the rest.
    element.insertBefore(document.createTextNode(formatLogLine(message, new Date())), element.firstChild);
    while (element.childNodes.length > LOG_KEPT_LINES) element.lastChild?.remove();
  } catch {
    // The log never fails its caller.
  }
}

// One line of text for any failure value: the bridge rejects with strings, fetch with Errors.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && "message" in error) return String((error as { message: unknown }).message);
  return String(error);
}
