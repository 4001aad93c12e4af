// The main window's logic over a fake native side, against the stand-in service over real HTTP.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { createInterface } from "node:readline";
import { vi } from "vitest";
import { base64ToBytes, bytesToBase64 } from "../src/shared/bytes";

// ---------------------------------------------------------------------------------------------
// The stand-in service

export interface StandIn {
  url: string;
  stop(): void;
}

export function devserviceBinary(): string {
  const path = process.env.DORIMA_DEVSERVICE ?? resolve(import.meta.dirname, "../../build/bin/dorima-devservice");
  if (!existsSync(path)) throw new Error(`the stand-in service is not built: ${path} (run scripts/build)`);
  return path;
}

export async function startStandIn(extra: string[] = []): Promise<StandIn> {
  const child: ChildProcess = spawn(devserviceBinary(), ["--port", "0", "--stream-interval-ms", "5", ...extra], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const url = await new Promise<string>((done, fail) => {
    const lines = createInterface({ input: child.stdout! });
    lines.once("line", (line) => {
      const match = /listening on (\S+)/.exec(line);
      if (match) done(match[1]);
      else fail(new Error(`unexpected first line: ${line}`));
    });
    child.once("exit", (code) => fail(new Error(`the stand-in exited with ${code}`)));
  });
  return { url, stop: () => child.kill("SIGTERM") };
}

export async function devPost(service: StandIn, path: string, body: unknown): Promise<any> {
  const response = await fetch(service.url + path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`${path}: ${response.status} ${await response.text()}`);
  return response.json();
}

export async function devRequests(service: StandIn): Promise<{ path: string; query: Record<string, string>; status: number }[]> {
  const response = await fetch(`${service.url}/dev/requests`);
  const data = await response.json();
  return Array.isArray(data) ? data : data.requests;
}

export async function clearDev(service: StandIn): Promise<void> {
  await fetch(`${service.url}/dev/faults`, { method: "DELETE" });
  await fetch(`${service.url}/dev/requests`, { method: "DELETE" });
}

// ---------------------------------------------------------------------------------------------
// Audio

// A 16-bit mono PCM WAV: a tone of `hz` (0 for silence) lasting `seconds`.
export function toneWav(seconds: number, hz = 440, rate = 16000): Uint8Array {
  const samples = Math.round(seconds * rate);
  const bytes = new Uint8Array(44 + samples * 2);
  const view = new DataView(bytes.buffer);
  const text = (offset: number, value: string) => [...value].forEach((c, i) => (bytes[offset + i] = c.charCodeAt(0)));
  text(0, "RIFF");
  view.setUint32(4, 36 + samples * 2, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, samples * 2, true);
  for (let i = 0; i < samples; i++) {
    const value = hz ? Math.round(0.4 * 32767 * Math.sin((2 * Math.PI * hz * i) / rate)) : 0;
    view.setInt16(44 + i * 2, value, true);
  }
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// The fake native side

export interface QueueItem {
  id: string;
  style: string;
  wav: Uint8Array;
  retry_count: number;
  last_error: string | null;
  last_tried_at?: number | null;
  created_at?: number;
  text?: string | null;
}

export interface HistoryItem {
  at: number;
  style: string;
  delivery: string;
  text: string;
}

export interface Entry {
  // A command, or "emit overlay-state" / "emit overlay-visible" for events sent to the overlay.
  name: string;
  args: Record<string, unknown>;
}

type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export class FakeNative {
  journal: Entry[] = [];
  recording = false;
  // What the microphone yields: the take returned by stop_recording and the snapshot.
  take: Uint8Array = toneWav(3);
  // The take stopped last and not yet kept or dropped, as the core holds it.
  stoppedTake: Uint8Array | null = null;
  snapshot: Uint8Array = toneWav(3);
  style = "clean";
  queue: QueueItem[] = [];
  // Texts the focused application read after the paste keys (confirmed pastes).
  pasted: string[] = [];
  clipboard: string | null = null;
  // Who filled the clipboard last: we (clipboard_set, paste), the user in another application, or
  // nobody yet.
  clipboardOwner: "us" | "user" | null = null;
  // Whether synthetic key presses reach the focused application (an X11 session with XTest).
  synthetic = true;
  // What follows paste keys: the application's read after `pasteMs` ("confirmed"), keys nobody
  // read ("unconfirmed"), or no "paste-result" at all ("silent"). `pasteWatching` false: the core
  // cannot watch for the read. `pasteResultFirst`: the result overtakes the reply to `paste`.
  pasteOutcome: "confirmed" | "unconfirmed" | "silent" = "confirmed";
  pasteWatching = true;
  pasteResultFirst = false;
  pasteMs: number | null = 37.4;
  pasteIds = 0;
  inputOptions: Record<string, unknown> = { hotkey_mode: "toggle", paste_chord: "auto", restore_clipboard: true };
  // Delivers an event from the core to the page (set by the page's loader).
  emitEvent: (event: string, payload: unknown) => void = () => {};
  history: HistoryItem[] = [];
  windows = ["main", "overlay"];
  failing: Record<string, string> = {};
  // Commands held until the test lets them go.
  held = new Map<string, Promise<void>>();
  overrides: Record<string, Handler> = {};
  private nextId = 1;

  overlayEvents(): { event: string; payload: any }[] {
    return this.journal
      .filter((e) => e.name.startsWith("emit "))
      .map((e) => ({ event: e.name.slice(5), payload: e.args.payload }));
  }

  userCopies(text: string): void {
    this.clipboard = text;
    this.clipboardOwner = "user";
  }

  names(): string[] {
    return this.journal.map((e) => e.name);
  }

  // Holds `cmd` until the returned function is called.
  hold(cmd: string): () => void {
    let release!: () => void;
    this.held.set(cmd, new Promise<void>((done) => (release = done)));
    return () => {
      this.held.delete(cmd);
      release();
    };
  }

  async call(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    if (cmd === "event:emit_to") {
      this.journal.push({ name: `emit ${args.event}`, args: { label: args.label, payload: args.payload } });
      return null;
    }
    this.journal.push({ name: cmd, args });
    const held = this.held.get(cmd);
    if (held) await held;
    if (this.failing[cmd]) throw this.failing[cmd];
    if (this.overrides[cmd]) return this.overrides[cmd](args);
    switch (cmd) {
      case "shell:ready":
      case "configure_overlay":
        return null;
      case "window:list":
        return this.windows;
      case "window:show":
      case "window:hide":
        return null;
      case "is_recording":
        return this.recording;
      case "start_recording":
        this.recording = true;
        return null;
      case "stop_recording":
        if (!this.recording) throw "not recording";
        this.recording = false;
        this.stoppedTake = this.take;
        return this.take;
      case "pending_save_take": {
        // Like the core: the take stopped last, once, and never one still recording.
        if (this.stoppedTake === null || this.recording) throw "no finished take to keep";
        const id = `item-${this.nextId++}`;
        this.queue.push({ id, style: String(args.style), wav: this.stoppedTake, retry_count: 0, last_error: null });
        this.stoppedTake = null;
        return id;
      }
      case "discard_take":
        if (!this.recording) this.stoppedTake = null;
        return null;
      case "snapshot_recent":
        return this.snapshot;
      case "get_style":
        return this.style;
      case "pending_save": {
        const id = `item-${this.nextId++}`;
        this.queue.push({ id, style: String(args.style), wav: args.wav as Uint8Array, retry_count: 0, last_error: null });
        return id;
      }
      case "pending_list":
        return this.queue.map(({ id, style, retry_count, last_error, last_tried_at, created_at, text }) => ({
          id,
          style,
          created_at: created_at ?? 0,
          retry_count,
          last_tried_at: last_tried_at ?? null,
          last_error,
          text: text ?? null,
        }));
      case "pending_set_text": {
        const item = this.queue.find((i) => i.id === args.id);
        if (!item) throw "read meta: no such file";
        item.text = String(args.text);
        return null;
      }
      case "pending_load": {
        const item = this.queue.find((i) => i.id === args.id);
        if (!item) throw "read wav: no such file";
        return item.wav;
      }
      case "pending_discard":
        this.queue = this.queue.filter((i) => i.id !== args.id);
        return null;
      case "pending_bump_retry": {
        const item = this.queue.find((i) => i.id === args.id);
        if (item) {
          item.retry_count += 1;
          item.last_error = String(args.error);
          item.last_tried_at = Date.now();
        }
        return null;
      }
      case "paste": {
        this.clipboard = String(args.text);
        this.clipboardOwner = "us";
        const id = ++this.pasteIds;
        const reply = { keys: this.synthetic, watching: this.synthetic && this.pasteWatching, id, chord: "ctrl+v" };
        if (!reply.watching || this.pasteOutcome === "silent") return reply;
        const confirmed = this.pasteOutcome === "confirmed";
        if (confirmed) this.pasted.push(String(args.text));
        const result = { id, confirmed, ms: confirmed ? this.pasteMs : null };
        if (this.pasteResultFirst) this.emitEvent("paste-result", result);
        else setTimeout(() => this.emitEvent("paste-result", result), 5);
        return reply;
      }
      case "get_input_options":
        return { ...this.inputOptions };
      case "set_input_options": {
        const change = args.options as Record<string, unknown>;
        if (change.hotkey_mode !== undefined && !["toggle", "hold"].includes(String(change.hotkey_mode)))
          throw `unknown hotkey mode '${change.hotkey_mode}'`;
        if (change.paste_chord !== undefined && !["auto", "ctrl+v", "ctrl+shift+v", "shift+insert"].includes(String(change.paste_chord)))
          throw `unknown paste chord '${change.paste_chord}'`;
        Object.assign(this.inputOptions, change);
        return { ...this.inputOptions };
      }
      case "check_accessibility":
        return this.synthetic;
      case "history_add":
        this.history = this.history.filter((h) => !(h.delivery === "none" && h.text === args.text));
        this.history.unshift({ at: Date.now(), style: String(args.style), delivery: String(args.delivery), text: String(args.text) });
        return null;
      case "history_list":
        return this.history;
      case "history_clear":
        this.history = [];
        return null;
      case "clipboard_set":
        this.clipboard = String(args.text);
        this.clipboardOwner = "us";
        return null;
      case "clipboard_is_ours":
        return this.clipboardOwner !== "user";
      default:
        throw `unknown command ${cmd}`;
    }
  }
}

function decodeArgs(value: unknown, blobs: Map<string, Uint8Array>): unknown {
  if (value && typeof value === "object" && !Array.isArray(value)) {
    const obj = value as Record<string, unknown>;
    if (typeof obj.$bytes === "string") return base64ToBytes(obj.$bytes);
    if (typeof obj.$blob === "string") return blobs.get(obj.$blob);
    return Object.fromEntries(Object.entries(obj).map(([k, v]) => [k, decodeArgs(v, blobs)]));
  }
  return value;
}

// jsdom brings its own FormData and Blob, which Node's fetch does not know how to send; the page
// runs on the engine's own in the product, so the tests give it Node's.
async function useNodeFormData(): Promise<void> {
  const { Blob: NodeBlob } = await import("node:buffer");
  const form = await new Response("a=1", {
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
  }).formData();
  Object.assign(globalThis, { FormData: form.constructor, Blob: NodeBlob });
}

// Fresh page modules whose bridge talks to a new fake native side.
export async function fakeBridge() {
  vi.resetModules();
  const native = new FakeNative();
  const bridge = await import("../src/shared/bridge");
  native.emitEvent = (event, payload) => bridge.dispatchEvent(event, payload);
  const blobs = new Map<string, Uint8Array>();
  bridge.setTransport({
    post: async (text) => {
      const { cmd, args } = JSON.parse(text);
      try {
        const value = await native.call(cmd, decodeArgs(args, blobs) as Record<string, unknown>);
        return JSON.stringify({ ok: true, value: value instanceof Uint8Array ? { $bytes: bytesToBase64(value) } : value });
      } catch (error) {
        return JSON.stringify({ ok: false, error: String(error) });
      }
    },
    fetchBlob: async () => {
      throw new Error("no blobs from the fake side");
    },
    uploadBlob: async (bytes) => {
      const id = `blob-${blobs.size + 1}`;
      blobs.set(id, bytes);
      return id;
    },
  });
  return { native, bridge };
}

// Fresh page modules over a fake native side, signed in against `service` (unless `email` is null).
export async function loadPage(service: StandIn, email: string | null = "user@example.com") {
  const { native, bridge } = await fakeBridge();
  await useNodeFormData();
  (globalThis as { __SERVICE_URL__?: string }).__SERVICE_URL__ = service.url;
  document.body.innerHTML = `
    <div id="status" class="status status--idle"><span class="status__label">готов слушать</span></div>
    <section id="pending-row" hidden><span id="pending-badge">0</span><ul id="pending-items"></ul></section>
    <button id="pending-retry-btn"></button>
    <ul id="history-list"></ul><p id="history-empty"></p><button id="history-clear-btn"></button>
    <div id="toast-container"></div><pre id="log"></pre>`;
  const service_ = await import("../src/main/service");
  const dictation = await import("../src/main/dictation");
  const pending = await import("../src/main/pending");
  const sleeps: number[] = [];
  dictation.dictationHooks.sleep = async (ms) => {
    sleeps.push(ms);
  };
  dictation.dictationHooks.refreshPendingBadge = () => void pending.refreshPendingBadge();
  let billingRefreshes = 0;
  dictation.dictationHooks.refreshBilling = () => void billingRefreshes++;
  if (email !== null) {
    const session = await devPost(service, "/dev/session", { email });
    service_.setSessionToken(session.token);
  }
  await dictation.wireDictation();
  await pending.wirePending();
  return {
    native,
    bridge,
    service: service_,
    dictation,
    pending,
    sleeps,
    billingRefreshes: () => billingRefreshes,
    status: () => document.querySelector("#status .status__label")?.textContent ?? "",
    // A press, and the overlay events it left on their way.
    press: async () => {
      await dictation.onHotkeyPressed();
      await new Promise((r) => setTimeout(r, 20));
    },
    // The same for the hotkey's release and for the cancel key, as the core sends them.
    release: async () => {
      bridge.dispatchEvent("hotkey-released", null);
      await new Promise((r) => setTimeout(r, 20));
    },
    cancel: async () => {
      await dictation.onHotkeyCancel();
      await new Promise((r) => setTimeout(r, 20));
    },
    logText: () => document.getElementById("log")?.textContent ?? "",
  };
}

export async function until(check: () => boolean, what: string, ms = 5000): Promise<void> {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}
