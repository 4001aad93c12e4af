// Recordings whose upload failed are sent again whenever the window is signed in and no dictation
// runs; their texts go to the clipboard (the user has moved on), announced in the overlay. A
// clipboard the user has filled since our last text is theirs: the text then waits in the history
// and in a toast that copies it on request.
import { invoke, listen } from "../shared/bridge";
import {
  audioForm,
  charCount,
  firstChars,
  flashOverlayMessage,
  getDictationState,
} from "./dictation";
import { errorText, log } from "./log";
import {
  createTimeLimit,
  getSessionToken,
  isNetworkError,
  readTranscriptStream,
  serviceFetch,
  statusBodyErrorText,
} from "./service";
import { dismissToast, showToast } from "./toast";
import { clockTime, copyToClipboard, recordText } from "./history";

export const PENDING_TIMINGS = {
  uploadLimitMs: 120_000,
  noticeMs: 3000,
  // An item the service failed on waits before its next try: a minute, doubling up to an hour.
  firstBackoffMs: 60_000,
  maxBackoffMs: 3_600_000,
};

export interface PendingItem {
  id: string;
  style?: string | null;
  created_at?: number;
  retry_count?: number;
  last_tried_at?: number | null;
  last_error?: string | null;
  // The text already obtained for it, when only its delivery failed.
  text?: string | null;
}

// ---------------------------------------------------------------------------------------------
// Pure pieces

// Texts delivered in one pass go to the clipboard together, in recording order.
export const JOINED_TEXTS_SEPARATOR = "\n\n";

function quoted(text: string): string {
  return `«${firstChars(text.replace(/\s+/g, " "), 60)}…»`;
}

export function deliveredNotice(text: string, count = 1): string {
  if (count <= 1) return `Готов отложенный текст: ${quoted(text)} — в буфере обмена.`;
  return `Готово отложенных текстов: ${count} — все в буфере обмена, по порядку. Последний: ${quoted(text)}`;
}

// For texts kept off a clipboard the user has filled since.
export function heldNotice(text: string, count = 1): string {
  if (count <= 1) return `Готов отложенный текст: ${quoted(text)} — скопируйте его в окне ДОРИМА.`;
  return `Готово отложенных текстов: ${count} — скопируйте их в окне ДОРИМА. Последний: ${quoted(text)}`;
}

export const OFFLINE_MESSAGE = "Нет связи — попробуем, когда сеть вернётся";

// Why the service will never take this recording, or null when time may cure the failure.
export function refusalReason(error: string): string | null {
  if (/^402\b/.test(error) || /quota_exceeded/i.test(error)) return "лимит месяца исчерпан";
  if (/^413\b/.test(error)) return "запись слишком велика для сервиса";
  if (/^(400|415|422)\b/.test(error)) return "сервис не принял запись";
  return null;
}

// Failures that cost nothing at the service: the request never reached it, or there was no
// session. Such an item is tried at every trigger.
function costlessFailure(error: string): boolean {
  return isNetworkError(error) || /^401\b/.test(error) || /session expired|not signed in/i.test(error);
}

export type RetryPlan = { kind: "due" } | { kind: "later"; at: number } | { kind: "refused"; reason: string };

// Whether an automatic pass tries the item now. "Повторить сейчас" tries every item regardless.
export function retryPlan(item: PendingItem, now: number): RetryPlan {
  const error = item.last_error ?? "";
  const count = item.retry_count ?? 0;
  if (item.text || count === 0 || error === "" || costlessFailure(error)) return { kind: "due" };
  const reason = refusalReason(error);
  if (reason !== null) return { kind: "refused", reason };
  const wait = Math.min(PENDING_TIMINGS.firstBackoffMs * 2 ** Math.min(count - 1, 30), PENDING_TIMINGS.maxBackoffMs);
  const at = (item.last_tried_at ?? 0) + wait;
  return at <= now ? { kind: "due" } : { kind: "later", at };
}

// One line of the queue row per item: when it was recorded and what happens to it next.
function itemStatus(item: PendingItem, plan: RetryPlan): string {
  const recorded = item.created_at ? `Запись ${clockTime(item.created_at)}` : "Запись";
  if (plan.kind === "refused") return `${recorded} — не отправится сама: ${plan.reason}`;
  if (plan.kind === "later") return `${recorded} — следующая попытка в ${clockTime(plan.at)}`;
  return `${recorded} — ждёт отправки`;
}

// ---------------------------------------------------------------------------------------------
// The queue row

let retryRunning = false;

// "Повторить сейчас" is busy while any pass runs, automatic ones too.
function setRunning(running: boolean): void {
  retryRunning = running;
  const button = document.getElementById("pending-retry-btn");
  if (!(button instanceof HTMLButtonElement)) return;
  button.disabled = running;
  button.setAttribute("aria-busy", String(running));
  button.textContent = running ? "Отправляем…" : "Повторить сейчас";
}

function renderItems(items: PendingItem[]): void {
  const list = document.getElementById("pending-items");
  if (!list) return;
  const now = Date.now();
  list.replaceChildren(
    ...items.map((item) => {
      const plan = retryPlan(item, now);
      const row = document.createElement("li");
      row.className = "pending__item";
      const status = document.createElement("span");
      status.className = "pending__status";
      status.textContent = itemStatus(item, plan);
      row.append(status);
      if (plan.kind === "refused") {
        const remove = document.createElement("button");
        remove.type = "button";
        remove.className = "btn btn--ghost btn--small pending__remove";
        remove.textContent = "Удалить";
        remove.dataset.id = item.id;
        row.append(remove);
      }
      return row;
    }),
  );
}

export async function refreshPendingBadge(): Promise<void> {
  try {
    const items = await invoke<PendingItem[]>("pending_list");
    const row = document.getElementById("pending-row");
    if (!row) return;
    row.hidden = items.length === 0;
    const badge = document.getElementById("pending-badge");
    if (badge) badge.textContent = String(items.length);
    renderItems(items);
  } catch {
    // The badge shows what it showed; the next refresh tries again.
  }
}

// A refused recording is removed only on a second click, so one stray click loses nothing.
async function removeItem(button: HTMLButtonElement): Promise<void> {
  if (button.dataset.confirm !== "1") {
    button.dataset.confirm = "1";
    button.textContent = "Удалить запись?";
    return;
  }
  const id = button.dataset.id ?? "";
  try {
    await invoke("pending_discard", { id });
    log(`pending ${id} removed by the user`);
  } catch (error) {
    log(`pending_discard failed: ${errorText(error)}`);
  }
  void refreshPendingBadge();
}

// ---------------------------------------------------------------------------------------------
// A pass

export async function transcribePending(wav: Uint8Array, style: string): Promise<string> {
  const limit = createTimeLimit(PENDING_TIMINGS.uploadLimitMs);
  try {
    const response = await serviceFetch("/transcribe?stream=1", {
      method: "POST",
      body: audioForm(wav, "pending.wav", true, style),
      signal: limit.signal,
    });
    if (!response.ok) throw new Error(await statusBodyErrorText(response));
    let doneText: string | undefined;
    const result = await readTranscriptStream(response, {
      onEvent: (event) => {
        if (event.type === "done") doneText = event.text;
      },
    });
    if (!result.done) return result.raw;
    return (doneText ?? result.raw).trim() || result.raw;
  } finally {
    limit.clear();
  }
}

// The notice in the overlay, outside any take. A dictation started meanwhile owns the overlay from
// then on: the notice ends at once and leaves the overlay to it, also during the fade.
export async function announcePendingDelivered(text: string, count = 1, held = false): Promise<void> {
  if (getDictationState() !== "idle") return;
  await flashOverlayMessage(held ? heldNotice(text, count) : deliveredNotice(text, count), "notice", PENDING_TIMINGS.noticeMs);
}

// Whether a text nobody asked for at this moment may go onto the clipboard: it holds our last
// text or nothing. When the core cannot tell, the clipboard is left alone.
async function clipboardIsOurs(): Promise<boolean> {
  try {
    return (await invoke<boolean>("clipboard_is_ours")) === true;
  } catch (error) {
    log(`clipboard_is_ours failed: ${errorText(error)}`);
    return false;
  }
}

// Texts of a pass kept off the user's clipboard: one toast for them all, whose button copies them
// together, in recording order, as the user asks.
function offerHeld(held: { text: string; style: string }[], previous: HTMLElement | null): HTMLElement | null {
  if (previous) dismissToast(previous);
  const texts = held.map((h) => h.text);
  const kept = [...held];
  return showToast({
    kind: "info",
    title: held.length > 1 ? `Готово отложенных текстов: ${held.length}` : "Отложенный текст готов",
    message: "Буфер обмена не тронут: в нём то, что вы скопировали. Тексты — в «Последних текстах».",
    duration: 15_000,
    action: {
      label: "Скопировать",
      run: async () => {
        if (!(await copyToClipboard(texts.join(JOINED_TEXTS_SEPARATOR)))) {
          showToast({ kind: "error", title: "Не удалось скопировать", message: "Скопируйте текст в «Последних текстах»." });
          return;
        }
        for (const h of kept) await recordText(h.text, h.style, "clipboard");
        showToast({ kind: "success", title: "Скопировано", message: "Ctrl+V — вставить." });
      },
    },
  });
}

// How a pass ended: "offline" when it stopped at a network failure.
export type PassEnd = "skipped" | "done" | "offline";

// One pass over the queue. Automatic triggers try the items that are due; `everything` (the
// "Повторить сейчас" button) tries them all, refused ones included.
export async function retryPending(everything = false): Promise<PassEnd> {
  if (retryRunning || getSessionToken() === null) return "skipped";
  const state = getDictationState();
  if (state !== "idle") {
    log(`retryPending deferred — state=${state}`);
    return "skipped";
  }
  setRunning(true);
  try {
    let items: PendingItem[];
    try {
      items = await invoke<PendingItem[]>("pending_list");
    } catch {
      return "skipped";
    }
    const now = Date.now();
    const tried = everything ? items : items.filter((item) => retryPlan(item, now).kind === "due");
    if (tried.length === 0) return "done";
    log(`retrying ${tried.length} pending record(s)`);
    // Every text of this pass stays on the clipboard, not only the last one.
    const delivered: string[] = [];
    const held: { text: string; style: string }[] = [];
    let heldToast: HTMLElement | null = null;
    for (const item of tried) {
      if (getDictationState() !== "idle") {
        log(`retryPending bailing mid-loop — state=${getDictationState()}`);
        return "skipped";
      }
      const style = item.style ?? "";
      let obtained: string | null = item.text ? item.text : null;
      try {
        if (obtained === null) {
          const wav = await invoke<Uint8Array>("pending_load", { id: item.id });
          const text = await transcribePending(wav, style);
          if (getDictationState() !== "idle") {
            log(`retryPending got result but state=${getDictationState()} — leaving pending for next tick`);
            return "skipped";
          }
          if (text.trim() === "") {
            await invoke("pending_discard", { id: item.id });
            continue;
          }
          obtained = text;
        }
        if (!(await clipboardIsOurs())) {
          // The user has copied something since our last text: it stays theirs.
          held.push({ text: obtained, style });
          await recordText(obtained, style, "none");
          await invoke("pending_discard", { id: item.id });
          log(`pending ${item.id} ready (${charCount(obtained)} chars), kept off the user's clipboard`);
          heldToast = offerHeld(held, heldToast);
          await announcePendingDelivered(obtained, held.length, true);
          continue;
        }
        const joined = [...delivered, obtained].join(JOINED_TEXTS_SEPARATOR);
        if (!(await copyToClipboard(joined))) {
          // Kept with its text: the next pass delivers it without a second transcription.
          if (!item.text) {
            await invoke("pending_set_text", { id: item.id, text: obtained }).catch((error) =>
              log(`pending_set_text failed: ${errorText(error)}`),
            );
          }
          await recordText(obtained, style, "none");
          throw new Error("clipboard: the text could not be copied");
        }
        delivered.push(obtained);
        await recordText(obtained, style, "clipboard");
        await invoke("pending_discard", { id: item.id });
        await announcePendingDelivered(obtained, delivered.length);
        log(`pending ${item.id} delivered (${charCount(obtained)} chars)`);
        showToast({
          kind: "success",
          title: delivered.length > 1 ? `Готово отложенных текстов: ${delivered.length}` : "Отложенный текст готов",
          message:
            delivered.length > 1
              ? "Все в буфере обмена, по порядку. Ctrl+V — вставить."
              : "Скопирован в буфер обмена. Ctrl+V — вставить.",
          duration: 5000,
        });
      } catch (error) {
        const text = errorText(error);
        log(`pending retry ${item.id} failed: ${text}`);
        await invoke("pending_bump_retry", { id: item.id, error: firstChars(text, 120) }).catch(() => undefined);
        if (isNetworkError(text)) return "offline";
      }
    }
    return "done";
  } finally {
    setRunning(false);
    void refreshPendingBadge();
  }
}

function startPass(everything = false): void {
  retryPending(everything).catch((error) => log(`pending retry failed: ${errorText(error)}`));
}

// The button's pass says so when the network is down; the queue waits for its return.
async function retryNow(): Promise<void> {
  try {
    if ((await retryPending(true)) === "offline") showToast({ kind: "warn", title: OFFLINE_MESSAGE });
  } catch (error) {
    log(`pending retry failed: ${errorText(error)}`);
  }
}

// Wired once per page life, at the first sign-in.
export async function wirePending(): Promise<void> {
  await listen("pending-tick", () => startPass());
  window.addEventListener("online", () => {
    log("network online — triggering pending retry");
    startPass();
  });
  document.getElementById("pending-retry-btn")?.addEventListener("click", () => void retryNow());
  document.getElementById("pending-items")?.addEventListener("click", (event) => {
    const button = (event.target as Element | null)?.closest?.(".pending__remove");
    if (button instanceof HTMLButtonElement) void removeItem(button);
  });
}
