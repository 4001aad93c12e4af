// The one way the pages reach the native core and the shell.
//
// A call is one JSON text {cmd, args}; the reply is {ok, value} or {ok: false, error}. A failed
// call rejects with the error text itself (a string, not an Error), so `${reason}` and
// substring checks see it unchanged. Byte arrays cross compactly: small ones inline as base64;
// large ones go up by a POST to the shell's own scheme and come down as a WebKit user message
// (the scheme's reads come in 8 KiB pieces that way), or through the scheme where that fails.
// The shell keeps a short-lived copy of each large array it sent down: the same array sent back
// as an argument goes up as a reference to that copy, not as bytes (a take's WAV to be staged).
// Arrays from the bridge are read-only to the pages: a changed one would be sent as it came.
import { base64ToBytes, bytesToBase64 } from "./bytes";

export interface Transport {
  post(text: string): Promise<string>;
  fetchBlob(id: string): Promise<Uint8Array>;
  uploadBlob(bytes: Uint8Array): Promise<string>;
}

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}
export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void;
export type UnlistenFn = () => void;

const INLINE_BYTES_LIMIT = 64 * 1024;
// The shell's answer to a reference to a copy it no longer keeps (expired, or used already).
const HELD_BYTES_GONE = "held byte array gone";
// Events whose loss loses something (a sign-in link) are kept for the first listener, a few per
// name. Any other event that nobody listens to is dropped: a hotkey press made while signed out
// must not start a dictation at sign-in, nor a pile of old ticks arrive at once.
const BACKLOGGED_EVENTS = new Set(["auth-deep-link"]);
const BACKLOG_LIMIT = 32;

interface WebKitWindow {
  // Large byte arrays from the shell, put here by its web-process extension before the reply.
  __dorimaBytes?: Map<string, Uint8Array>;
  webkit?: { messageHandlers?: { dorima?: { postMessage(text: string): Promise<unknown> } } };
  __dorimaEvent?: (message: { event: string; payload: unknown }) => void;
  __dorimaBridge?: unknown;
}

const listeners = new Map<string, Set<EventHandler>>();
const backlog = new Map<string, unknown[]>();
let transport: Transport | null = null;
// Arrays that came down large, by the id the shell keeps their copy under. A reference is good
// once (the shell gives its copy up), so it is forgotten when sent: a second use uploads.
const heldByShell = new WeakMap<Uint8Array, string>();

function webkitTransport(): Transport | null {
  const handler = (globalThis as WebKitWindow).webkit?.messageHandlers?.dorima;
  if (!handler) return null;
  return {
    post: async (text) => String(await handler.postMessage(text)),
    fetchBlob: async (id) => {
      const response = await fetch(`/__blob/${encodeURIComponent(id)}`);
      if (!response.ok) throw new Error(`byte array ${id}: ${response.status}`);
      return new Uint8Array(await response.arrayBuffer());
    },
    uploadBlob: async (bytes) => {
      const response = await fetch("/__blob", { method: "POST", body: bytes as BodyInit });
      if (!response.ok) throw new Error(`byte array upload: ${response.status}`);
      return response.text();
    },
  };
}

export function setTransport(next: Transport | null): void {
  transport = next;
}

function currentTransport(): Transport {
  if (!transport) transport = webkitTransport();
  if (!transport) throw "bridge: not running inside the application";
  return transport;
}

interface Encoding {
  referred: boolean; // some bytes went up as a reference to the shell's copy
}

async function encodeArgs(value: unknown, t: Transport, encoding: Encoding): Promise<unknown> {
  if (value instanceof Uint8Array) {
    if (value.length <= INLINE_BYTES_LIMIT) return { $bytes: bytesToBase64(value) };
    const held = heldByShell.get(value);
    if (held !== undefined) {
      heldByShell.delete(value);
      encoding.referred = true;
      return { $held: held };
    }
    return { $blob: await t.uploadBlob(value) };
  }
  if (value && typeof value === "object" && !Array.isArray(value)) {
    const out: Record<string, unknown> = {};
    for (const [key, inner] of Object.entries(value)) out[key] = await encodeArgs(inner, t, encoding);
    return out;
  }
  return value;
}

function arrivedLarge(bytes: Uint8Array, id: string): Uint8Array {
  heldByShell.set(bytes, id);
  return bytes;
}

async function decodeValue(value: unknown, t: Transport): Promise<unknown> {
  if (value && typeof value === "object") {
    if (Array.isArray(value)) return Promise.all(value.map((v) => decodeValue(v, t)));
    const obj = value as Record<string, unknown>;
    const keys = Object.keys(obj);
    if (keys.length === 1 && typeof obj.$bytes === "string") return base64ToBytes(obj.$bytes);
    if (keys.length === 1 && typeof obj.$blob === "string") {
      const arrived = (globalThis as WebKitWindow).__dorimaBytes;
      const bytes = arrived?.get(obj.$blob);
      if (bytes) {
        arrived!.delete(obj.$blob);
        return arrivedLarge(bytes, obj.$blob);
      }
      return arrivedLarge(await t.fetchBlob(obj.$blob), obj.$blob);
    }
    // Made with own keys as sent: assigning a "__proto__" key would set the prototype instead.
    const entries: [string, unknown][] = [];
    for (const key of keys) entries.push([key, await decodeValue(obj[key], t)]);
    return Object.fromEntries(entries);
  }
  return value;
}

function reason(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

interface Reply {
  ok: boolean;
  value?: unknown;
  error?: string;
}

async function send(cmd: string, args: unknown, t: Transport): Promise<Reply> {
  const replyText = await t.post(JSON.stringify({ cmd, args }));
  try {
    return JSON.parse(replyText);
  } catch {
    throw `bridge: malformed reply to ${cmd}`;
  }
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  let t: Transport;
  let reply: Reply;
  try {
    t = currentTransport();
    const encoding = { referred: false };
    reply = await send(cmd, await encodeArgs(args, t, encoding), t);
    // The shell's copy was gone before the command ran: send the bytes themselves, once (the
    // references are forgotten, so this encoding uploads them).
    if (!reply.ok && encoding.referred && String(reply.error).includes(HELD_BYTES_GONE))
      reply = await send(cmd, await encodeArgs(args, t, { referred: false }), t);
  } catch (error) {
    throw reason(error);
  }
  if (!reply.ok) throw String(reply.error ?? "unknown error");
  try {
    return (await decodeValue(reply.value ?? null, t)) as T;
  } catch (error) {
    throw reason(error);
  }
}

// Delivers an event from the core (or from a test's fake transport) to this page's listeners.
export function dispatchEvent(event: string, payload: unknown): void {
  const handlers = listeners.get(event);
  if (!handlers || handlers.size === 0) {
    if (!BACKLOGGED_EVENTS.has(event)) return;
    const kept = backlog.get(event) ?? [];
    kept.push(payload);
    if (kept.length > BACKLOG_LIMIT) kept.shift();
    backlog.set(event, kept);
    return;
  }
  for (const handler of [...handlers]) {
    try {
      handler({ event, payload });
    } catch (error) {
      console.error(`[dorima] listener of ${event} failed: ${reason(error)}`);
    }
  }
}

export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  let handlers = listeners.get(event);
  if (!handlers) listeners.set(event, (handlers = new Set()));
  const h = handler as EventHandler;
  handlers.add(h);
  const kept = backlog.get(event);
  if (kept) {
    backlog.delete(event);
    for (const payload of kept) dispatchEvent(event, payload);
  }
  return () => {
    handlers!.delete(h);
  };
}

export function emit(event: string, payload: unknown = null): Promise<void> {
  return invoke("event:emit", { event, payload });
}

export function emitTo(label: string, event: string, payload: unknown = null): Promise<void> {
  return invoke("event:emit_to", { label, event, payload });
}

export const windows = {
  show: (label: string) => invoke<null>("window:show", { label }),
  hide: (label: string) => invoke<null>("window:hide", { label }),
  isVisible: (label: string) => invoke<boolean>("window:is_visible", { label }),
  list: () => invoke<string[]>("window:list"),
};

export const app = {
  getName: () => invoke<string>("app:name"),
  getVersion: () => invoke<string>("app:version"),
  getIdentifier: () => invoke<string>("app:identifier"),
};

export function openUrl(url: string): Promise<void> {
  return invoke("opener:open_url", { url });
}

export const processControl = {
  exit: (code = 0) => invoke<null>("process:exit", { code }),
};

// Signed self-update: the check answers the newer release or null; the steps after it take the
// release's handle. Then the relaunch into the installed version.
export interface UpdateInfo {
  rid: number;
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
  rawJson: Record<string, unknown>;
}

export const updater = {
  check: () => invoke<UpdateInfo | null>("updater:check"),
  download: (rid: number) => invoke<null>("updater:download", { rid }),
  install: (rid: number) => invoke<null>("updater:install", { rid }),
  downloadAndInstall: (rid: number) => invoke<null>("updater:download_and_install", { rid }),
  relaunch: () => invoke<null>("process:restart"),
  // The sign-in link this launch was started with, if any; and showing a file in its folder.
  launchLinks: () => invoke<string[] | null>("deep_link:get_current"),
  revealInFolder: (path: string) => invoke<null>("opener:reveal_item_in_dir", { path }),
};

// In the application: receive the core's events and tell the shell this page can take them.
function attach(): void {
  const w = globalThis as WebKitWindow;
  if (!w.webkit?.messageHandlers?.dorima) return;
  w.__dorimaEvent = (message) => dispatchEvent(message.event, message.payload);
  w.__dorimaBytes = new Map();
  // Kept reachable for diagnostics and the test harness, which drive the real page.
  w.__dorimaBridge = { invoke, listen, emit, emitTo, windows, app, openUrl };
  invoke("shell:ready").catch((error) => console.error(`[dorima] bridge not ready: ${reason(error)}`));
}

attach();
