// Every text the service returned is kept on this machine, the newest 50, and shown under
// "Последние тексты" with a copy button each: a text that went nowhere (or to a clipboard the
// user has since overwritten) is still within reach. Nothing else reads it; it never leaves.
import { invoke } from "../shared/bridge";
import { errorText, log } from "./log";
import { STYLES } from "./settings";

// How a text reached the user: pasted into the focused application, left on the clipboard, or
// neither (then the history and, if it was a queued recording, the queue still hold it).
export type Delivery = "pasted" | "clipboard" | "none";

export interface HistoryEntry {
  at: number;
  style: string;
  delivery: Delivery;
  text: string;
}

// The core's clipboard, else the web view's own; false when neither took the text.
export async function copyToClipboard(text: string): Promise<boolean> {
  try {
    await invoke("clipboard_set", { text });
    return true;
  } catch (error) {
    log(`clipboard_set failed: ${errorText(error)}`);
  }
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

// Keeps the text in the history; false when it could not be written.
export async function recordText(text: string, style: string, delivery: Delivery): Promise<boolean> {
  try {
    await invoke("history_add", { text, style, delivery });
    void renderHistory();
    return true;
  } catch (error) {
    log(`history_add failed: ${errorText(error)}`);
    return false;
  }
}

export async function clearHistory(): Promise<void> {
  try {
    await invoke("history_clear");
  } catch (error) {
    log(`history_clear failed: ${errorText(error)}`);
  }
  void renderHistory();
}

// ---------------------------------------------------------------------------------------------
// Pure pieces

const DELIVERY_LABELS: Record<Delivery, string> = {
  pasted: "вставлен",
  clipboard: "в буфере обмена",
  none: "не доставлен",
};

function twoDigits(n: number): string {
  return String(n).padStart(2, "0");
}

// "14:03", in the local time.
export function clockTime(at: number): string {
  const when = new Date(at);
  return `${twoDigits(when.getHours())}:${twoDigits(when.getMinutes())}`;
}

// "14:03" for today, "15.12 14:03" for another day, in the local time.
export function entryTime(at: number, now: Date): string {
  const when = new Date(at);
  const clock = clockTime(at);
  const sameDay =
    when.getFullYear() === now.getFullYear() && when.getMonth() === now.getMonth() && when.getDate() === now.getDate();
  return sameDay ? clock : `${twoDigits(when.getDate())}.${twoDigits(when.getMonth() + 1)} ${clock}`;
}

// "14:03 · Деловой · вставлен"
export function entryMeta(entry: HistoryEntry, now: Date): string {
  const style = STYLES.find((s) => s.key === entry.style)?.label;
  const parts = [entryTime(entry.at, now)];
  if (style) parts.push(style);
  parts.push(DELIVERY_LABELS[entry.delivery] ?? entry.delivery);
  return parts.join(" · ");
}

// ---------------------------------------------------------------------------------------------
// The list in the window

let shown: HistoryEntry[] = [];

export async function renderHistory(): Promise<void> {
  const list = document.getElementById("history-list");
  if (!list) return;
  let entries: HistoryEntry[];
  try {
    entries = await invoke<HistoryEntry[]>("history_list");
  } catch (error) {
    log(`history_list failed: ${errorText(error)}`);
    return;
  }
  shown = entries;
  const now = new Date();
  list.replaceChildren(
    ...entries.map((entry, index) => {
      const item = document.createElement("li");
      item.className = "history__item";
      const meta = document.createElement("div");
      meta.className = "history__meta";
      meta.textContent = entryMeta(entry, now);
      const text = document.createElement("div");
      text.className = "history__text";
      text.textContent = entry.text;
      const copy = document.createElement("button");
      copy.type = "button";
      copy.className = "btn btn--ghost btn--small history__copy";
      copy.textContent = "Копировать";
      copy.dataset.index = String(index);
      item.append(meta, text, copy);
      return item;
    }),
  );
  const empty = document.getElementById("history-empty");
  if (empty) empty.hidden = entries.length > 0;
  const clear = document.getElementById("history-clear-btn");
  if (clear) clear.hidden = entries.length === 0;
}

async function copyEntry(button: HTMLButtonElement): Promise<void> {
  const entry = shown[Number(button.dataset.index)];
  if (!entry) return;
  const copied = await copyToClipboard(entry.text);
  button.textContent = copied ? "Скопировано" : "Не удалось";
  setTimeout(() => (button.textContent = "Копировать"), 1500);
}

// Wired once per page life, at the first sign-in.
export function wireHistory(): void {
  document.getElementById("history-list")?.addEventListener("click", (event) => {
    const button = (event.target as Element | null)?.closest?.(".history__copy");
    if (button instanceof HTMLButtonElement) void copyEntry(button);
  });
  document.getElementById("history-clear-btn")?.addEventListener("click", () => void clearHistory());
}
