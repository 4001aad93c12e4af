// Recordings whose upload failed are sent again whenever the window is signed in and no dictation
// runs; their texts go to the clipboard (the user has moved on), announced in the overlay.
import { invoke, listen } from "../shared/bridge";
import {
  audioForm,
  charCount,
  firstChars,
  getDictationState,
  getDictationEpoch,
  pauseUnlessDictation,
  sendOverlayState,
  setOverlayVisible,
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
import { showToast } from "./toast";

export const PENDING_TIMINGS = {
  uploadLimitMs: 120_000,
  noticeMs: 3000,
};

export interface PendingItem {
  id: string;
  style?: string | null;
}

export function deliveredNotice(text: string): string {
  return `Готов отложенный текст: «${firstChars(text.replace(/\s+/g, " "), 60)}…» — в буфере обмена.`;
}

let retryRunning = false;

export async function refreshPendingBadge(): Promise<void> {
  try {
    const items = await invoke<unknown[]>("pending_list");
    const row = document.getElementById("pending-row");
    if (!row) return;
    row.hidden = items.length === 0;
    const badge = document.getElementById("pending-badge");
    if (badge) badge.textContent = String(items.length);
  } catch {
    // The badge shows what it showed; the next refresh tries again.
  }
}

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

// The core's clipboard, else the web view's own; false when neither took the text.
async function copyToClipboard(text: string): Promise<boolean> {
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

export async function announcePendingDelivered(text: string): Promise<void> {
  if (getDictationState() !== "idle") return;
  const epoch = getDictationEpoch();
  const taken = () => getDictationEpoch() !== epoch;
  await setOverlayVisible(true);
  if (taken()) return;
  void sendOverlayState("transcribing", deliveredNotice(text));
  // A dictation started meanwhile owns the overlay from then on: the notice ends at once and
  // leaves the overlay to it.
  await pauseUnlessDictation(PENDING_TIMINGS.noticeMs);
  if (taken()) return;
  await setOverlayVisible(false);
  if (!taken()) void sendOverlayState("idle", "");
}

export async function retryPending(): Promise<void> {
  if (retryRunning || getSessionToken() === null) return;
  const state = getDictationState();
  if (state !== "idle") {
    log(`retryPending deferred — state=${state}`);
    return;
  }
  retryRunning = true;
  try {
    let items: PendingItem[];
    try {
      items = await invoke<PendingItem[]>("pending_list");
    } catch {
      return;
    }
    if (items.length === 0) return;
    log(`retrying ${items.length} pending record(s)`);
    for (const item of items) {
      if (getDictationState() !== "idle") {
        log(`retryPending bailing mid-loop — state=${getDictationState()}`);
        return;
      }
      try {
        const wav = await invoke<Uint8Array>("pending_load", { id: item.id });
        const text = await transcribePending(wav, item.style ?? "");
        if (getDictationState() !== "idle") {
          log(`retryPending got result but state=${getDictationState()} — leaving pending for next tick`);
          return;
        }
        if (text.trim() === "") {
          await invoke("pending_discard", { id: item.id });
          continue;
        }
        // A text that reached no clipboard is not thrown away: the item stays for the next pass.
        if (!(await copyToClipboard(text))) throw new Error("clipboard: the text could not be copied");
        await invoke("pending_discard", { id: item.id });
        await announcePendingDelivered(text);
        log(`pending ${item.id} delivered (${charCount(text)} chars)`);
        showToast({
          kind: "success",
          title: "Отложенный текст готов",
          message: "Скопирован в буфер обмена. Ctrl+V — вставить.",
          duration: 5000,
        });
      } catch (error) {
        const text = errorText(error);
        log(`pending retry ${item.id} failed: ${text}`);
        await invoke("pending_bump_retry", { id: item.id, error: firstChars(text, 120) }).catch(() => undefined);
        if (isNetworkError(text)) return;
      }
    }
  } finally {
    retryRunning = false;
    void refreshPendingBadge();
  }
}

function startPass(): void {
  retryPending().catch((error) => log(`pending retry failed: ${errorText(error)}`));
}

// Wired once per page life, at the first sign-in.
export async function wirePending(): Promise<void> {
  await listen("pending-tick", () => startPass());
  window.addEventListener("online", () => {
    log("network online — triggering pending retry");
    startPass();
  });
  document.getElementById("pending-retry-btn")?.addEventListener("click", () => startPass());
}
