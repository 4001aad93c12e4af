// The press-to-talk loop: a press starts a recording with a live preview in the overlay, the
// next press (or, in hold mode, the release) stops it, stages it in the queue, streams it to the
// service and pastes the text; the cancel key drops it.
import { emitTo, invoke, listen, windows } from "../shared/bridge";
import { errorText, log } from "./log";
import {
  createTimeLimit,
  isNetworkError,
  readJsonLenient,
  readTranscriptStream,
  serviceFetch,
  statusBodyErrorText,
  StreamErrorEvent,
} from "./service";
import { copyToClipboard, recordText, type Delivery } from "./history";
import { showToast } from "./toast";
import { getSessionToken } from "./service";

export type DictationState = "idle" | "recording" | "transcribing";

export const DICTATION_TIMINGS = {
  previewSeconds: 8,
  minWavBytes: 4000,
  finalIdleMs: 45_000,
  finalTotalMs: 180_000,
  // A preview answer is worth nothing after this; a stuck one must not block the next ticks.
  previewLimitMs: 15_000,
  afterPasteMs: 600,
  failureMessageMs: 2800,
  // The core gives up waiting for the application's read after about a second; the page's own
  // cap only guards against a confirmation that never comes.
  pasteConfirmMs: 3000,
  // "Текст в буфере обмена — Ctrl+V" asks the user to act: long enough to read and do it.
  clipboardNoticeMs: 4000,
  cancelNoticeMs: 1200,
  // A hold shorter than this is a tap: the take runs on until the next press.
  tapMs: 250,
  showPauseMs: 16,
  hidePauseMs: 220,
};

export interface OverlayDebug {
  tick?: number;
  wavBytes?: number;
  rawChars?: number;
  note?: string;
}

// ---------------------------------------------------------------------------------------------
// Pure pieces

// The first `count` characters (code points, so a cut never splits a surrogate pair).
export function firstChars(text: string, count: number): string {
  const chars = Array.from(text);
  return chars.length <= count ? text : chars.slice(0, count).join("");
}

export function charCount(text: string): number {
  return Array.from(text).length;
}

const STATUS_LABELS: Record<DictationState, string> = {
  idle: "готов слушать",
  recording: "слушаю",
  transcribing: "структурирую",
};

export function statusLabel(state: DictationState, detail?: string): string {
  return detail ? `${STATUS_LABELS[state]} · ${detail}` : STATUS_LABELS[state];
}

export interface FailureRow {
  message: string;
  keep: boolean;
  quota: boolean;
}

const SAVED_FOR_LATER = "Запись сохранена — повторим автоматически.";

// What a failed final upload shows and whether its recording stays queued; first match wins.
// Whatever time or a sign-in can cure keeps the recording: no connection, a session that
// expired or is missing, a busy or failing service (5xx, or its own "error" event).
export function classifyFinalFailure(text: string, staged: boolean, serviceFailed = false): FailureRow {
  const lower = text.toLowerCase();
  const kept = (message: string): FailureRow =>
    staged
      ? { message, keep: true, quota: false }
      : { message: "Не удалось обработать запись. Попробуйте ещё раз.", keep: false, quota: false };
  if (isNetworkError(text)) {
    return staged
      ? { message: "Нет связи. Запись сохранена — отправим автоматически.", keep: true, quota: false }
      : { message: "Нет связи с сервером. Проверьте интернет.", keep: false, quota: false };
  }
  if (text.includes("401") || lower.includes("session expired")) {
    return { message: "Сессия истекла. Войдите ещё раз.", keep: staged, quota: false };
  }
  if (lower.includes("not signed in")) {
    return kept("Вы не вошли в аккаунт. Запись сохранена — отправим после входа.");
  }
  if (text.includes("429")) {
    return kept(`Сервер перегружен. ${SAVED_FOR_LATER}`);
  }
  if (text.includes("402") || lower.includes("quota_exceeded")) {
    return {
      message: "Закончилась бесплатная квота на месяц. Перейдите на Pro в настройках.",
      keep: false,
      quota: true,
    };
  }
  if (serviceFailed || /^5\d\d\b/.test(text)) {
    return kept(`Сервис временно недоступен. ${SAVED_FOR_LATER}`);
  }
  return { message: "Не удалось обработать запись. Попробуйте ещё раз.", keep: false, quota: false };
}

// What the overlay says after a text that was not pasted into the application.
export const DELIVERY_MESSAGES = {
  clipboard: "Текст в буфере обмена — Ctrl+V",
  inHistory: "Не удалось вставить текст. Он в окне ДОРИМА, в «Последних текстах».",
  kept: "Не удалось вставить текст. Он сохранён — положим в буфер обмена позже.",
  lost: "Не удалось вставить текст: буфер обмена недоступен.",
};

export const CANCELLED_MESSAGE = "Запись отменена";

// What a press says instead of recording, and what a take with no words says.
export const PRESS_MESSAGES = {
  noMicrophone: "Микрофон не найден",
  startFailed: "Не удалось начать запись. Проверьте микрофон.",
  signedOut: "Войдите, чтобы диктовать",
  nothingRecognised: "Ничего не распознано",
};

// A start failure in the user's words: no device at all, or one that would not open.
export function startFailureMessage(error: string): string {
  return /no input device/i.test(error) ? PRESS_MESSAGES.noMicrophone : PRESS_MESSAGES.startFailed;
}

// What the hotkey's release means: nothing ("toggle": a press starts, the next press stops), or
// the end of the take ("hold": talk while the key is down).
export type HotkeyMode = "toggle" | "hold";

// The core's answer to `paste`: whether the paste keys went out, whether it watches for the
// target's read of the text (then "paste-result" follows with the same id), and the chord used.
export interface PasteReply {
  keys: boolean;
  watching: boolean;
  id: number | null;
}

export interface PasteResult {
  id: number;
  confirmed: boolean;
  ms: number | null;
}

// Older cores answered a boolean (keys sent or not) or nothing; nobody confirms those pastes.
export function readPasteReply(value: unknown): PasteReply {
  if (value && typeof value === "object") {
    const reply = value as Record<string, unknown>;
    return {
      keys: reply.keys === true,
      watching: reply.watching === true,
      id: typeof reply.id === "number" ? reply.id : null,
    };
  }
  return { keys: value !== false, watching: false, id: null };
}

function readPasteResult(value: unknown): PasteResult | null {
  if (!value || typeof value !== "object") return null;
  const result = value as Record<string, unknown>;
  if (typeof result.id !== "number") return null;
  return { id: result.id, confirmed: result.confirmed === true, ms: typeof result.ms === "number" ? result.ms : null };
}

// The multipart body of an audio upload.
export function audioForm(wav: Uint8Array, fileName: string, postprocess: boolean, style?: string): FormData {
  const form = new FormData();
  form.append("audio", new Blob([wav as BlobPart], { type: "audio/wav" }), fileName);
  form.append("postprocess", postprocess ? "true" : "false");
  if (style) form.append("style", style);
  return form;
}

// ---------------------------------------------------------------------------------------------
// State

let dictationState: DictationState = "idle";
let previewText = "";
let previewGeneration = 0;
let previewInFlight = false;
let inFlightGeneration = 0;
let previewTickCount = 0;
// A start waits for the recorder while the state still reads "idle"; a press in that time is
// taken as the stop, carried out once the recording runs, so no take is left that no press stops.
let starting = false;
let stopAfterStart = false;
// A cancel during the start is carried out the same way, once the recorder runs.
let cancelAfterStart = false;
// While a cancelled take's recorder is being stopped, presses and releases are dropped.
let cancelling = false;
let hotkeyMode: HotkeyMode = "toggle";
// When the press that started the current take went down, while its release still decides the
// take (hold mode); null once a release, a stop or a cancel has decided it.
let holdPressedAt: number | null = null;
// A hold-mode take that a tap left running until the next press.
let latchedTake = false;
// Counts dictation starts, so an overlay notice can tell that a dictation took the overlay over.
let dictationEpoch = 0;
const dictationStartListeners = new Set<() => void>();

export function getDictationState(): DictationState {
  return dictationState;
}

export function getHotkeyMode(): HotkeyMode {
  return hotkeyMode;
}

// Applies to the next take; a take under way keeps the mode it started in.
export function setHotkeyMode(mode: HotkeyMode): void {
  hotkeyMode = mode;
}

export function getDictationEpoch(): number {
  return dictationEpoch;
}

// Resolves after `ms`, or as soon as a dictation starts.
export function pauseUnlessDictation(ms: number): Promise<void> {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      dictationStartListeners.delete(done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    dictationStartListeners.add(done);
  });
}

export const dictationHooks = {
  refreshPendingBadge: (): void => {},
  refreshBilling: (): void => {},
  // Why a press records nothing although signed in: the plan's time is known to be spent.
  // Null when nothing is known against it; the service has the last word on every take.
  quotaRefusal: (): string | null => null,
  // The window's sign-in, brought up for a press made while signed out.
  showSignIn: (): void => {},
  sleep: (ms: number): Promise<void> => new Promise((resolve) => setTimeout(resolve, ms)),
  now: (): number => performance.now(),
};

// ---------------------------------------------------------------------------------------------
// Overlay

// Events to the overlay leave in the order they were made, without holding up the caller.
let overlayQueue: Promise<void> = Promise.resolve();

function emitOverlay(event: string, payload: unknown): Promise<void> {
  const sent = overlayQueue.then(() => emitTo("overlay", event, payload)).catch(() => undefined);
  overlayQueue = sent;
  return sent;
}

export function sendOverlayState(state: DictationState, text: string, debug?: OverlayDebug): Promise<void> {
  const payload: Record<string, unknown> = { state, text };
  if (debug) payload.debug = debug;
  // The overlay's hint then says that the next press sends, not the release.
  if (latchedTake && state === "recording") payload.latched = true;
  return emitOverlay("overlay-state", payload);
}

// A message the overlay shows whole and still, in a look of its own, until the next state or
// message: failures ("error"), news such as a text ready from the queue ("notice"), and done
// deeds ("success"). The label defaults to one that fits the tone.
export type OverlayTone = "error" | "notice" | "success";

export function sendOverlayMessage(text: string, tone: OverlayTone, label?: string): Promise<void> {
  return emitOverlay("overlay-message", label ? { text, tone, label } : { text, tone });
}

export function setStatus(state: DictationState, detail?: string): void {
  dictationState = state;
  const element = document.getElementById("status");
  if (element) {
    element.className = `status status--${state}`;
    let label = element.querySelector(".status__label");
    if (!label) {
      label = document.createElement("span");
      label.className = "status__label";
      element.replaceChildren(label);
    }
    label.textContent = statusLabel(state, detail);
  }
  void sendOverlayState(state, previewText);
}

async function overlayWindowExists(): Promise<boolean> {
  const labels = await windows.list();
  if (labels.includes("overlay")) return true;
  log(`overlay window NOT FOUND (have: ${labels.join(", ")})`);
  return false;
}

// Showing the overlay is two steps: its window (shown and configured, its page still drawing
// nothing), then 16 ms later "overlay-visible" true. Resolves true once both the window and the
// pause are done, false when there is no overlay window or showing it failed.
async function prepareOverlay(): Promise<boolean> {
  try {
    if (!(await overlayWindowExists())) return false;
    await windows.show("overlay");
    try {
      await invoke("configure_overlay");
    } catch (error) {
      log(`configure_overlay failed: ${errorText(error)}`);
    }
    log("overlay shown");
    await dictationHooks.sleep(DICTATION_TIMINGS.showPauseMs);
    return true;
  } catch (error) {
    log(`overlay toggle failed: ${errorText(error)}`);
    return false;
  }
}

async function revealOverlay(prepared: Promise<boolean>): Promise<void> {
  if (await prepared) await emitOverlay("overlay-visible", true);
}

// Hiding is "overlay-visible" false, a pause for the fade, then the window. `stillOwner`, when
// given, is asked after the pause: an owner that lost the overlay meanwhile (a dictation started
// during a notice's fade) leaves the window shown.
export async function setOverlayVisible(show: boolean, stillOwner?: () => boolean): Promise<void> {
  if (show) return revealOverlay(prepareOverlay());
  try {
    if (!(await overlayWindowExists())) return;
    await emitOverlay("overlay-visible", false);
    await dictationHooks.sleep(DICTATION_TIMINGS.hidePauseMs);
    if (stillOwner && !stillOwner()) return;
    await windows.hide("overlay");
    log("overlay hidden");
  } catch (error) {
    log(`overlay toggle failed: ${errorText(error)}`);
  }
}

// A message in the overlay outside a take (nothing is recording): shown whole for `ms`, then the
// overlay goes. A take started meanwhile owns the overlay from then on, also during the fade.
let flashEpoch = 0;
// `overlay` is the window's showing when it is under way, or "shown" when the overlay is up
// and the message already in it.
export async function flashOverlayMessage(
  text: string,
  tone: OverlayTone,
  ms: number,
  overlay: Promise<boolean> | "shown" = prepareOverlay(),
): Promise<void> {
  const epoch = dictationEpoch;
  const flash = ++flashEpoch;
  const taken = () => dictationEpoch !== epoch || flashEpoch !== flash;
  if (overlay !== "shown") {
    if (!(await overlay) || taken()) return;
    // In before the panel shows: its first frame is the message.
    void sendOverlayMessage(text, tone);
    await emitOverlay("overlay-visible", true);
  }
  await pauseUnlessDictation(ms);
  if (taken()) return;
  await setOverlayVisible(false, () => !taken());
  if (!taken()) void sendOverlayState("idle", "");
}

// ---------------------------------------------------------------------------------------------
// The loop

// A press starts a take in "idle" and stops it while recording, whatever the mode: a press is
// all a compositor's `dorima --toggle` binding can send.
export async function onHotkeyPressed(): Promise<void> {
  if (cancelling) return;
  if (starting) {
    stopAfterStart = true;
    return;
  }
  if (dictationState === "idle") {
    if (refuseStart()) return;
    holdPressedAt = hotkeyMode === "hold" ? dictationHooks.now() : null;
    await startDictation();
  } else if (dictationState === "recording") {
    await finishDictation();
  }
}

// A press that cannot lead to a text records nothing and says why at once: signed out (the
// window's sign-in comes up), or the plan's time known to be spent.
function refuseStart(): boolean {
  if (getSessionToken() === null) {
    log("hotkey pressed while signed out — showing the sign-in");
    dictationHooks.showSignIn();
    showToast({ kind: "warn", title: PRESS_MESSAGES.signedOut, message: "Запись начнётся с первого нажатия после входа." });
    return true;
  }
  const refusal = dictationHooks.quotaRefusal();
  if (refusal === null) return false;
  log("hotkey pressed with the plan's time spent — not recording");
  // The answer may be stale (an upgrade in the browser): the next press goes by a fresh one.
  dictationHooks.refreshBilling();
  showToast({ kind: "warn", title: "Лимит исчерпан", message: refusal, duration: 6000 });
  void flashOverlayMessage(refusal, "error", DICTATION_TIMINGS.failureMessageMs);
  return true;
}

// In hold mode the release of the press that started the take ends it, unless the key was only
// tapped: then the take runs on until the next press, as in toggle mode.
export async function onHotkeyReleased(): Promise<void> {
  if (holdPressedAt === null || cancelling) return;
  const held = dictationHooks.now() - holdPressedAt;
  holdPressedAt = null;
  if (held < DICTATION_TIMINGS.tapMs) {
    if (starting || dictationState === "recording") {
      log(`hotkey tapped (${Math.round(held)} ms) — recording until the next press`);
      latchedTake = true;
      if (dictationState === "recording") void sendOverlayState("recording", previewText);
    }
    return;
  }
  if (starting) stopAfterStart = true;
  else if (dictationState === "recording") await finishDictation();
}

// Escape during a take (or `dorima --cancel`, or the desktop's cancel shortcut): the recording is
// dropped unheard. Nothing is uploaded or staged, so nothing is charged or retried.
export async function onHotkeyCancel(): Promise<void> {
  if (cancelling) return;
  if (starting) {
    cancelAfterStart = true;
    return;
  }
  if (dictationState === "recording") await cancelDictation();
}

async function cancelDictation(): Promise<void> {
  cancelling = true;
  holdPressedAt = null;
  // Late previews are dropped, and the status and the overlay say so at once.
  previewGeneration += 1;
  previewText = "";
  setStatus("idle");
  void sendOverlayMessage(CANCELLED_MESSAGE, "notice", "Отменено");
  try {
    await invoke("stop_recording").catch((error) => log(`stop_recording failed: ${errorText(error)}`));
    await invoke("discard_take").catch(() => undefined);
  } finally {
    cancelling = false;
  }
  log("recording cancelled");
  await flashOverlayMessage(CANCELLED_MESSAGE, "notice", DICTATION_TIMINGS.cancelNoticeMs, "shown");
}

export async function startDictation(): Promise<void> {
  starting = true;
  latchedTake = false;
  stopAfterStart = false;
  cancelAfterStart = false;
  dictationEpoch += 1;
  for (const listener of [...dictationStartListeners]) listener();
  let started = false;
  let startFailure: string | null = null;
  // The overlay's window is made ready while the recorder starts: its page draws nothing until
  // "overlay-visible", so a start that fails shows nothing, and the press is seen sooner.
  const overlay = prepareOverlay();
  try {
    try {
      if (await invoke<boolean>("is_recording")) {
        await invoke("stop_recording").catch(() => undefined);
        await invoke("discard_take").catch(() => undefined);
      }
    } catch {
      // A recorder we cannot ask about is found out by start_recording below.
    }
    previewText = "";
    previewTickCount = 0;
    previewInFlight = false;
    try {
      await invoke("start_recording", { streaming: false });
    } catch (error) {
      const failure = errorText(error);
      log(`start failed: ${failure}`);
      setStatus("idle");
      await invoke("stop_recording").catch(() => undefined);
      // Said in the overlay where the user looks, and in the window, where it stays.
      const message = startFailureMessage(failure);
      showToast({
        kind: "error",
        title: message,
        message: "Подключите микрофон или проверьте, что система его видит, и нажмите ещё раз.",
        duration: 8000,
      });
      startFailure = message;
    }
    if (startFailure === null) {
      started = true;
      setStatus("recording");
      await revealOverlay(overlay);
      log("recording started");
    }
  } finally {
    starting = false;
  }
  if (!started) {
    holdPressedAt = null;
    if (startFailure !== null) await flashOverlayMessage(startFailure, "error", DICTATION_TIMINGS.failureMessageMs, overlay);
    return;
  }
  if (cancelAfterStart && dictationState === "recording") {
    cancelAfterStart = false;
    stopAfterStart = false;
    await cancelDictation();
  } else if (stopAfterStart && dictationState === "recording") {
    stopAfterStart = false;
    await finishDictation();
  }
}

export async function transcribePreview(wav: Uint8Array): Promise<string> {
  if (wav.length < DICTATION_TIMINGS.minWavBytes) return "";
  const limit = createTimeLimit(DICTATION_TIMINGS.previewLimitMs);
  try {
    const response = await serviceFetch("/transcribe?preview=1", {
      method: "POST",
      body: audioForm(wav, "partial.wav", false),
      signal: limit.signal,
    });
    if (!response.ok) throw new Error(await statusBodyErrorText(response));
    const data = await readJsonLenient(response);
    if (typeof data.raw !== "string") throw new Error("no raw text in the preview answer");
    return data.raw.trim();
  } finally {
    limit.clear();
  }
}

export async function previewTick(): Promise<void> {
  if (dictationState !== "recording" || previewInFlight) return;
  previewInFlight = true;
  const generation = ++previewGeneration;
  inFlightGeneration = generation;
  const tick = ++previewTickCount;
  // A tick of a recording that has been stopped since shows nothing at all.
  const current = () => generation === previewGeneration && dictationState === "recording";
  try {
    let wav: Uint8Array;
    try {
      wav = await invoke<Uint8Array>("snapshot_recent", { seconds: DICTATION_TIMINGS.previewSeconds });
    } catch (error) {
      const text = errorText(error);
      log(`snapshot failed: ${text}`);
      if (current()) await sendOverlayState("recording", previewText, { tick, note: `snapshot fail: ${firstChars(text, 40)}` });
      return;
    }
    if (wav.length < DICTATION_TIMINGS.minWavBytes) {
      log(`tick #${tick}: wav too short (${wav.length} bytes)`);
      if (current()) await sendOverlayState("recording", previewText, { tick, wavBytes: wav.length, note: "wav too short" });
      return;
    }
    let answer = "";
    let note: string | undefined;
    try {
      answer = await transcribePreview(wav);
    } catch (error) {
      const text = errorText(error);
      note = `error: ${firstChars(text, 40)}`;
      log(`partial fetch failed: ${text}`);
    }
    if (!current()) return;
    if (answer !== "") {
      previewText = answer;
      // The user's words stay out of the log (it reaches the system journal): lengths only.
      log(`partial #${tick}: ${charCount(answer)} chars`);
    } else if (note === undefined) {
      log(`tick #${tick}: empty text from /transcribe (silence?)`);
    }
    const debug: OverlayDebug = { tick, wavBytes: wav.length, rawChars: charCount(answer) };
    if (note !== undefined) debug.note = note;
    await sendOverlayState("recording", previewText, debug);
  } finally {
    if (inFlightGeneration === generation) previewInFlight = false;
  }
}

export async function transcribeFinal(wav: Uint8Array): Promise<string> {
  let style = "";
  try {
    style = String((await invoke<string>("get_style")) ?? "");
  } catch {
    // Without the style the service uses its default.
  }
  const limit = createTimeLimit(DICTATION_TIMINGS.finalTotalMs, DICTATION_TIMINGS.finalIdleMs);
  let raw = "";
  let clean = "";
  let done = false;
  try {
    const response = await serviceFetch("/transcribe?stream=1", {
      method: "POST",
      body: audioForm(wav, "final.wav", true, style),
      signal: limit.signal,
    });
    if (!response.ok) throw new Error(await statusBodyErrorText(response));
    const result = await readTranscriptStream(response, {
      onChunk: limit.touch,
      onEvent: (event, sofar) => {
        raw = sofar.raw;
        clean = sofar.text;
        if (event.type === "raw") {
          void sendOverlayState("transcribing", raw);
          log(`raw received (${charCount(raw)} chars)`);
        } else if (event.type === "delta") {
          void sendOverlayState("transcribing", clean);
        }
      },
    });
    raw = result.raw;
    clean = result.text;
    done = result.done;
  } catch (error) {
    if (limit.signal.aborted) {
      log(`transcribe stream timeout (raw=${charCount(raw)}, clean=${charCount(clean)}) — falling back`);
    } else {
      log(`transcribe stream error: ${errorText(error)}`);
    }
    // The raw text arrives whole in one event; the processed one is complete only at "done".
    // A failure after the raw text pastes that, never a part of the processed text.
    if (raw.trim()) return raw.trim();
    throw error;
  } finally {
    limit.clear();
  }
  if (!done) {
    log(`transcribe stream ended before "done" (raw=${charCount(raw)}, clean=${charCount(clean)}) — using the raw text`);
    return raw.trim();
  }
  return clean.trim() || raw.trim();
}

export async function finishDictation(): Promise<void> {
  holdPressedAt = null;
  previewGeneration += 1;
  setStatus("transcribing", previewText ? `preview: ${firstChars(previewText, 40)}` : undefined);
  let stagedId: string | null = null;
  try {
    const wav = await invoke<Uint8Array>("stop_recording");
    log(`captured ${wav.length} bytes WAV total`);
    if (wav.length < DICTATION_TIMINGS.minWavBytes) {
      log("too short — skipping");
      await invoke("discard_take").catch(() => undefined);
      await setOverlayVisible(false);
      setStatus("idle");
      return;
    }
    let style = "";
    try {
      style = String((await invoke<string>("get_style")) ?? "");
      // The take is already on disk: the core moves it into the queue, no bytes travel back.
      stagedId = await invoke<string>("pending_save_take", { style });
      log(`staged pending ${stagedId}`);
    } catch (error) {
      log(`pending_save_take failed (continuing anyway): ${errorText(error)}`);
    }
    const began = dictationHooks.now();
    const text = await transcribeFinal(wav);
    // For the benchmark of the product's own share: the moment the final text was in hand.
    performance.clearMarks("dorima:final-text");
    performance.mark("dorima:final-text");
    log(`final transcribed in ${Math.round(dictationHooks.now() - began)}ms: ${charCount(text)} chars`);
    let message: string | null = null;
    if (text !== "") {
      message = await deliverFinal(text, style, stagedId);
    } else {
      message = PRESS_MESSAGES.nothingRecognised;
      // The service found nothing in it.
      if (stagedId !== null) await invoke("pending_discard", { id: stagedId }).catch(() => undefined);
    }
    if (message !== null) {
      const notice = message === DELIVERY_MESSAGES.clipboard || message === PRESS_MESSAGES.nothingRecognised;
      void sendOverlayMessage(message, notice ? "notice" : "error");
      await dictationHooks.sleep(
        message === DELIVERY_MESSAGES.clipboard ? DICTATION_TIMINGS.clipboardNoticeMs : DICTATION_TIMINGS.failureMessageMs,
      );
    } else if (text !== "") {
      await dictationHooks.sleep(DICTATION_TIMINGS.afterPasteMs);
    }
    await setOverlayVisible(false);
    setStatus("idle");
    dictationHooks.refreshPendingBadge();
    dictationHooks.refreshBilling();
  } catch (error) {
    await failDictation(errorText(error), stagedId, error instanceof StreamErrorEvent);
  }
}

// Confirmations of pastes by id. A confirmation can arrive before the reply to `paste` that
// names its id: it waits here for its waiter, among a few others at most.
const pasteResults = new Map<number, PasteResult>();
const pasteWaiters = new Map<number, (result: PasteResult) => void>();
const KEPT_PASTE_RESULTS = 16;

function onPasteResult(payload: unknown): void {
  const result = readPasteResult(payload);
  if (result === null) return;
  const waiter = pasteWaiters.get(result.id);
  if (waiter) {
    pasteWaiters.delete(result.id);
    waiter(result);
    return;
  }
  pasteResults.set(result.id, result);
  for (const id of pasteResults.keys()) {
    if (pasteResults.size <= KEPT_PASTE_RESULTS) break;
    pasteResults.delete(id);
  }
}

// The confirmation of paste `id`, or null when none came within `ms`.
function waitForPasteResult(id: number, ms: number): Promise<PasteResult | null> {
  const early = pasteResults.get(id);
  if (early) {
    pasteResults.delete(id);
    return Promise.resolve(early);
  }
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      pasteWaiters.delete(id);
      resolve(null);
    }, ms);
    pasteWaiters.set(id, (result) => {
      clearTimeout(timer);
      resolve(result);
    });
  });
}

// Whether the target application read the text after the paste keys. Keys sent into a window
// that ignores them (a terminal given Ctrl+V, a desktop that withdrew the permission) leave the
// text on the clipboard only, and the user must be told so.
async function pasteConfirmed(reply: PasteReply): Promise<boolean> {
  if (!reply.keys) {
    log("paste: no paste keys sent — the text is on the clipboard");
    return false;
  }
  const result = reply.watching && reply.id !== null ? await waitForPasteResult(reply.id, DICTATION_TIMINGS.pasteConfirmMs) : null;
  if (!result?.confirmed) {
    log("paste not confirmed");
    return false;
  }
  log(result.ms === null ? "pasted (confirmed)" : `pasted (confirmed in ${Math.round(result.ms)} ms)`);
  return true;
}

// Pastes the final text, keeps it in the history, and settles the staged recording: discarded
// once the text is pasted or on the clipboard (sent again it would be charged again), otherwise
// kept with its text, so that the queue brings it to the clipboard later without a second
// transcription. Answers the overlay message for a text that was not pasted, null after a paste.
async function deliverFinal(text: string, style: string, stagedId: string | null): Promise<string | null> {
  void sendOverlayState("transcribing", text);
  let delivery: Delivery;
  let failure = "";
  try {
    const reply = readPasteReply(await invoke<unknown>("paste", { text }));
    delivery = (await pasteConfirmed(reply)) ? "pasted" : "clipboard";
  } catch (error) {
    failure = errorText(error);
    log(`paste failed: ${failure}`);
    delivery = (await copyToClipboard(text)) ? "clipboard" : "none";
  }
  const inHistory = await recordText(text, style, delivery);
  if (stagedId !== null) {
    if (delivery !== "none") {
      await invoke("pending_discard", { id: stagedId }).catch(() => undefined);
    } else {
      await invoke("pending_set_text", { id: stagedId, text }).catch((error) =>
        log(`pending_set_text failed: ${errorText(error)}`),
      );
      await invoke("pending_bump_retry", { id: stagedId, error: firstChars(`paste: ${failure}`, 120) }).catch(
        () => undefined,
      );
    }
  }
  if (delivery === "pasted") return null;
  if (delivery === "clipboard") return DELIVERY_MESSAGES.clipboard;
  if (stagedId !== null) return DELIVERY_MESSAGES.kept;
  return inHistory ? DELIVERY_MESSAGES.inHistory : DELIVERY_MESSAGES.lost;
}

async function failDictation(text: string, stagedId: string | null, serviceFailed: boolean): Promise<void> {
  log(`transcribe failed: ${text}`);
  const row = classifyFinalFailure(text, stagedId !== null, serviceFailed);
  if (row.quota) {
    dictationHooks.refreshBilling();
    showToast({
      kind: "warn",
      title: "Лимит месяца исчерпан",
      message: "Перейдите на Pro, чтобы продолжить без ограничений.",
      duration: 6000,
    });
  }
  if (stagedId !== null) {
    if (row.keep) {
      await invoke("pending_bump_retry", { id: stagedId, error: firstChars(text, 120) }).catch(() => undefined);
    } else {
      await invoke("pending_discard", { id: stagedId }).catch(() => undefined);
    }
  }
  void sendOverlayMessage(row.message, "error");
  await dictationHooks.sleep(DICTATION_TIMINGS.failureMessageMs);
  await setOverlayVisible(false);
  setStatus("idle");
  dictationHooks.refreshPendingBadge();
}

// Wired once per page life, at the first sign-in.
export async function wireDictation(): Promise<void> {
  await listen("hotkey-pressed", () => {
    onHotkeyPressed().catch((error) => log(`hotkey handling failed: ${errorText(error)}`));
  });
  await listen("hotkey-released", () => {
    onHotkeyReleased().catch((error) => log(`hotkey release handling failed: ${errorText(error)}`));
  });
  await listen("hotkey-cancel", () => {
    onHotkeyCancel().catch((error) => log(`cancel handling failed: ${errorText(error)}`));
  });
  await listen("paste-result", ({ payload }) => onPasteResult(payload));
  await listen("snapshot-tick", () => {
    previewTick().catch((error) => log(`preview tick failed: ${errorText(error)}`));
  });
}
