// The one conversation with the remote service: base URL, session token, the request wrapper,
// the error-text forms that later steps classify by substring, and the transcription stream.
//
// Every failure is an Error whose message is the one-line error text (read it with `errorText`).
import { errorText, log } from "./log";

export const SERVICE_URL: string = __SERVICE_URL__.replace(/\/+$/, "");

let sessionToken: string | null = null;
let sessionExpiredHandler: (() => Promise<void> | void) | null = null;
let expiring: Promise<void> | null = null;

export function getSessionToken(): string | null {
  return sessionToken;
}

export function setSessionToken(token: string | null): void {
  sessionToken = token;
}

// Sign-out on an expired session lives with sign-in; it registers itself here.
export function onSessionExpired(handler: (() => Promise<void> | void) | null): void {
  sessionExpiredHandler = handler;
}

// ---------------------------------------------------------------------------------------------
// Network failure texts

const NETWORK_ERROR_MARKERS = [
  "failed to fetch",
  "networkerror",
  "econnrefused",
  "enotfound",
  "signal is aborted",
  "timeouterror",
  "fetch failed",
];

export function isNetworkError(text: string): boolean {
  const lower = String(text).toLowerCase();
  return NETWORK_ERROR_MARKERS.some((marker) => lower.includes(marker));
}

// "Name: message" of whatever fetch or a body read rejected with.
export function describeFailure(error: unknown): string {
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && "message" in error) {
    const name = "name" in error ? String((error as { name: unknown }).name) : "";
    const message = String((error as { message: unknown }).message);
    return name && name !== "Error" && !message.startsWith(`${name}:`) ? `${name}: ${message}` : message;
  }
  return String(error);
}

// WebKit rejects a refused, unresolved or dropped connection with "TypeError: Load failed" and
// every abort with "AbortError: Fetch is aborted"; neither says what the classifier looks for,
// and a recording would be dropped instead of kept. Texts the classifier already knows pass
// unchanged; the rest gain the recognised word in front, the original kept after it for the log.
export function networkFailureText(original: string, aborted: boolean): string {
  if (isNetworkError(original)) return original;
  const isAbort = aborted || /\bAbortError\b/.test(original);
  return isAbort ? `TimeoutError (${original})` : `Failed to fetch (${original})`;
}

function failure(error: unknown, signal: AbortSignal | null | undefined): Error {
  return new Error(networkFailureText(describeFailure(error), signal?.aborted ?? false));
}

const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

// The same answer, whose body reads (text, json, stream) fail with translated texts too.
function guardResponse(response: Response, signal: AbortSignal | null | undefined): Response {
  if (!response.body || NULL_BODY_STATUSES.has(response.status)) return response;
  const reader = response.body.getReader();
  const body = new ReadableStream<Uint8Array>({
    async pull(controller) {
      let chunk: ReadableStreamReadResult<Uint8Array>;
      try {
        chunk = await reader.read();
      } catch (error) {
        throw failure(error, signal);
      }
      if (chunk.done) controller.close();
      else controller.enqueue(chunk.value);
    },
    cancel(reason) {
      return reader.cancel(reason).catch(() => undefined);
    },
  });
  return new Response(body, { status: response.status, statusText: response.statusText, headers: response.headers });
}

// fetch, with network failures and aborts reported in texts `isNetworkError` recognises.
export async function httpFetch(url: string, init: RequestInit = {}): Promise<Response> {
  let response: Response;
  try {
    response = await globalThis.fetch(url, init);
  } catch (error) {
    throw failure(error, init.signal);
  }
  return guardResponse(response, init.signal);
}

// ---------------------------------------------------------------------------------------------
// Time limits

export interface TimeLimit {
  signal: AbortSignal;
  // Restarts the idle limit (call on each received chunk).
  touch(): void;
  // Stops both timers; call when the request is over.
  clear(): void;
}

// An abort signal that fires after `totalMs` in all, or after `idleMs` without a `touch`.
export function createTimeLimit(totalMs: number, idleMs?: number): TimeLimit {
  const controller = new AbortController();
  const abort = (text: string) => {
    if (!controller.signal.aborted) controller.abort(new DOMException(text, "TimeoutError"));
  };
  const total = setTimeout(() => abort(`no answer within ${Math.round(totalMs / 1000)} s`), totalMs);
  let idle: ReturnType<typeof setTimeout> | undefined;
  const touch = () => {
    if (idleMs === undefined) return;
    clearTimeout(idle);
    idle = setTimeout(() => abort(`nothing received for ${Math.round(idleMs / 1000)} s`), idleMs);
  };
  touch();
  return {
    signal: controller.signal,
    touch,
    clear: () => {
      clearTimeout(total);
      clearTimeout(idle);
    },
  };
}

// ---------------------------------------------------------------------------------------------
// Requests

export interface ServiceRequest {
  method?: string;
  headers?: HeadersInit;
  body?: BodyInit | null;
  signal?: AbortSignal;
}

// Signs out once for a token the service no longer accepts; a token already replaced or
// dropped (a second answer from the same dead session, a newer sign-in) is left alone.
async function expireSession(tokenUsed: string): Promise<void> {
  if (expiring) return expiring;
  if (sessionToken !== tokenUsed || !sessionExpiredHandler) return;
  const handler = sessionExpiredHandler;
  expiring = (async () => {
    try {
      await handler();
    } catch (error) {
      log(`sign-out after expired session failed: ${errorText(error)}`);
    }
  })();
  try {
    await expiring;
  } finally {
    expiring = null;
  }
}

// The authorised request for uploads and billing. The caller checks the status itself.
export async function serviceFetch(path: string, request: ServiceRequest = {}): Promise<Response> {
  const token = sessionToken;
  if (token === null) throw new Error("not signed in");
  const headers = new Headers(request.headers);
  headers.set("Authorization", `Bearer ${token}`);
  const response = await httpFetch(SERVICE_URL + path, {
    method: request.method ?? "GET",
    headers,
    body: request.body ?? null,
    signal: request.signal,
  });
  if (response.status === 401) {
    log("session expired — please sign in again");
    await expireSession(token);
    throw new Error("session expired");
  }
  return response;
}

export type JsonObject = Record<string, unknown>;

// A body that is not a JSON object counts as an empty one.
export function parseJsonLenient(text: string): JsonObject {
  try {
    const value: unknown = JSON.parse(text);
    return value && typeof value === "object" && !Array.isArray(value) ? (value as JsonObject) : {};
  } catch {
    return {};
  }
}

export async function readJsonLenient(response: Response): Promise<JsonObject> {
  return parseJsonLenient(await response.text());
}

// Error text of a JSON endpoint: its "error" field, else "HTTP " and the status.
export function jsonErrorText(status: number, data: JsonObject): string {
  const error = data.error;
  return typeof error === "string" && error !== "" ? error : `HTTP ${status}`;
}

// Error text of an audio upload or the checkout: "429: busy".
export async function statusBodyErrorText(response: Response): Promise<string> {
  return `${response.status}: ${await response.text()}`;
}

export interface PlainRequest {
  method?: "GET" | "POST";
  body?: JsonObject;
  // Puts the session's bearer token on the request (when there is one).
  bearer?: boolean;
}

export interface JsonAnswer {
  ok: boolean;
  status: number;
  data: JsonObject;
}

// WebKit can leave a read pending for ever after a connection reset; a request with no limit of
// its own would keep its button disabled for the life of the page.
export const PLAIN_REQUEST_LIMIT_MS = 30_000;

// A request of sign-in, password or support, sent directly: a 401 here is an ordinary failure.
// The answer, body included, must arrive within `PLAIN_REQUEST_LIMIT_MS`.
export async function plainRequest(path: string, request: PlainRequest = {}): Promise<JsonAnswer> {
  const headers = new Headers();
  if (request.body !== undefined) headers.set("Content-Type", "application/json");
  if (request.bearer && sessionToken !== null) headers.set("Authorization", `Bearer ${sessionToken}`);
  const limit = createTimeLimit(PLAIN_REQUEST_LIMIT_MS);
  try {
    const response = await httpFetch(SERVICE_URL + path, {
      method: request.method ?? "POST",
      headers,
      body: request.body !== undefined ? JSON.stringify(request.body) : null,
      signal: limit.signal,
    });
    return { ok: response.ok, status: response.status, data: await readJsonLenient(response) };
  } finally {
    limit.clear();
  }
}

// As `plainRequest`, failing with the error text unless the answer is 2xx and carries every
// field in `required`.
export async function callJson(path: string, request: PlainRequest = {}, required: string[] = []): Promise<JsonObject> {
  const answer = await plainRequest(path, request);
  const complete = required.every((field) => answer.data[field] !== undefined && answer.data[field] !== null);
  if (!answer.ok || !complete) throw new Error(jsonErrorText(answer.status, answer.data));
  return answer.data;
}

// ---------------------------------------------------------------------------------------------
// The transcription stream: one JSON object per line.

export type StreamEvent =
  | { type: "raw"; text: string }
  | { type: "delta"; text: string }
  | { type: "done"; text?: string };

export interface StreamResult {
  raw: string;
  text: string;
  // Whether the stream said "done" (else the body ended first).
  done: boolean;
}

// Cuts decoded text into complete lines; multi-byte characters split across chunks and a line
// still waiting for its line feed are carried to the next chunk. Only the new text is searched:
// searching the whole carried line again for every chunk made a long line cost its length squared.
export function createLineSplitter(): (chunk: Uint8Array) => string[] {
  const decoder = new TextDecoder("utf-8");
  let buffer = "";
  return (chunk) => {
    const text = decoder.decode(chunk, { stream: true });
    const lines: string[] = [];
    let start = 0;
    let end: number;
    while ((end = text.indexOf("\n", start)) >= 0) {
      lines.push(buffer + text.slice(start, end));
      buffer = "";
      start = end + 1;
    }
    buffer += text.slice(start);
    return lines;
  };
}

// The service's own "error" event: it failed on its side, which a later attempt may cure.
export class StreamErrorEvent extends Error {}

// One stream line as an event: null for blank, malformed and unknown lines; the "error" event
// as an Error to throw.
export function parseStreamLine(line: string): StreamEvent | Error | null {
  const trimmed = line.trim();
  if (trimmed === "") return null;
  let value: unknown;
  try {
    value = JSON.parse(trimmed);
  } catch {
    return null;
  }
  if (!value || typeof value !== "object") return null;
  const object = value as JsonObject;
  const text = typeof object.text === "string" ? object.text : undefined;
  switch (object.type) {
    case "raw":
      return { type: "raw", text: text ?? "" };
    case "delta":
      return { type: "delta", text: text ?? "" };
    case "done":
      return text === undefined ? { type: "done" } : { type: "done", text };
    case "error": {
      const message = typeof object.message === "string" && object.message !== "" ? object.message : "transcribe error";
      return new StreamErrorEvent(message);
    }
    default:
      return null;
  }
}

export interface StreamOptions {
  // Each event as it arrives, after the result has taken it in.
  onEvent?: (event: StreamEvent, sofar: StreamResult) => void;
  // Each received chunk (restarts an idle time limit).
  onChunk?: () => void;
}

export const TRUNCATED_STREAM = 'Failed to fetch (the answer ended before "done")';

export async function readTranscriptStream(response: Response, options: StreamOptions = {}): Promise<StreamResult> {
  if (!response.body) throw new Error("no response body");
  const reader = response.body.getReader();
  const split = createLineSplitter();
  const result: StreamResult = { raw: "", text: "", done: false };
  const stop = () => void reader.cancel().catch(() => undefined);
  for (;;) {
    const chunk = await reader.read();
    if (chunk.done) {
      // The service always ends with "done" or "error". WebKit reports a connection that breaks
      // mid-body as a clean end; without the whole raw text that must not read as "no speech"
      // nor hand on a fragment of the processed one.
      if (result.raw === "") throw new Error(TRUNCATED_STREAM);
      return result;
    }
    options.onChunk?.();
    for (const line of split(chunk.value)) {
      const event = parseStreamLine(line);
      if (event === null) continue;
      if (event instanceof Error) {
        stop();
        throw event;
      }
      if (event.type === "raw") result.raw = event.text;
      else if (event.type === "delta") result.text += event.text;
      else {
        if (event.text !== undefined) result.text = event.text;
        result.done = true;
      }
      options.onEvent?.(event, result);
      if (result.done) {
        stop();
        return result;
      }
    }
  }
}
