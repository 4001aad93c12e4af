// What the browser tests share: chromium, the page over a fake native side, the stand-in service.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach } from "vitest";

export const PAGE_URL = process.env.DORIMA_E2E_PAGE_URL ?? "";
export const SERVICE_URL = process.env.DORIMA_E2E_SERVICE_URL ?? "";
const SHOTS = process.env.DORIMA_E2E_SHOTS;

if (!PAGE_URL || !SERVICE_URL) throw new Error("run the browser tests with `npm run e2e`");

// Keeps a screenshot when DORIMA_E2E_SHOTS names a directory.
export async function saveShot(page: Page, name: string, omitBackground = false): Promise<void> {
  if (!SHOTS) return;
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, `${name}.png`), omitBackground });
}

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.DORIMA_CHROMIUM ?? "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// State of the fake native side; the page's commands read and change it.
export interface NativeState {
  token: string | null;
  email: string | null;
  hotkey: string;
  style: string;
  accessibility: boolean;
  requestGrants: boolean;
  version: string;
  refusedHotkeys: string[];
  failing: Record<string, string>;
  history: { at: number; style: string; delivery: string; text: string }[];
  clipboard: string | null;
  inputOptions: { hotkey_mode: string; paste_chord: string; restore_clipboard: boolean };
}

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

const DEFAULT_STATE: NativeState = {
  token: null,
  email: null,
  hotkey: "F5",
  style: "clean",
  accessibility: true,
  requestGrants: false,
  version: "2.0.0-45",
  refusedHotkeys: [],
  failing: {},
  history: [],
  clipboard: null,
  inputOptions: { hotkey_mode: "toggle", paste_chord: "auto", restore_clipboard: true },
};

// Runs in the page before its scripts: stands in for WebKit's message handler, so the page's own
// bridge module talks to it exactly as it does to the application.
function installFakeNative(initial: NativeState): void {
  const styles = ["clean", "business", "casual", "brief", "telegram", "email", "task"];
  const state = { ...initial, calls: [] as { cmd: string; args: Record<string, unknown> }[] };
  (window as unknown as { __fakeNative: typeof state }).__fakeNative = state;
  const answer = (cmd: string, args: Record<string, unknown>): unknown => {
    if (state.failing[cmd]) throw state.failing[cmd];
    switch (cmd) {
      case "shell:ready":
      case "event:emit":
      case "event:emit_to":
      case "opener:open_url":
        return null;
      // No newer release: the signed-in start-up's update check says so and stops.
      case "updater:check":
        return null;
      case "app:version":
        return state.version;
      case "get_auth_token":
        return state.token;
      case "get_auth_email":
        return state.email;
      case "set_auth_session":
        state.token = String(args.token);
        state.email = String(args.email);
        return null;
      case "clear_auth_session":
        state.token = null;
        state.email = null;
        return null;
      case "get_hotkey":
        return state.hotkey;
      case "set_hotkey":
        if (state.refusedHotkeys.includes(String(args.combo))) throw `set_hotkey: cannot register ${args.combo}`;
        state.hotkey = String(args.combo);
        return null;
      case "get_style":
        return state.style;
      case "set_style":
        if (!styles.includes(String(args.style))) throw `set_style: unknown style ${args.style}`;
        state.style = String(args.style);
        return null;
      case "check_accessibility":
        return state.accessibility;
      case "request_accessibility":
        if (state.requestGrants) state.accessibility = true;
        return state.accessibility;
      case "history_list":
        return state.history;
      case "history_clear":
        state.history = [];
        return null;
      case "clipboard_set":
        state.clipboard = String(args.text);
        return null;
      case "get_input_options":
        return state.inputOptions;
      case "set_input_options": {
        const change = args.options as Record<string, unknown>;
        if ("hotkey_mode" in change && !["toggle", "hold"].includes(String(change.hotkey_mode)))
          throw `unknown hotkey mode '${change.hotkey_mode}'`;
        if ("paste_chord" in change && !["auto", "ctrl+v", "ctrl+shift+v", "shift+insert"].includes(String(change.paste_chord)))
          throw `unknown paste chord '${change.paste_chord}'`;
        state.inputOptions = { ...state.inputOptions, ...change };
        return state.inputOptions;
      }
      default:
        throw `${cmd}: not available in this build`;
    }
  };
  (window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      dorima: {
        postMessage: async (text: string) => {
          const { cmd, args } = JSON.parse(text);
          state.calls.push({ cmd, args });
          try {
            return JSON.stringify({ ok: true, value: answer(cmd, args) });
          } catch (error) {
            return JSON.stringify({ ok: false, error: String(error) });
          }
        },
      },
    },
  };
}

export interface ServiceRequestRecord {
  method: string;
  path: string;
  body: string | null;
}

export interface MainPage {
  page: Page;
  // Requests the page sent to the service (preflights left out).
  requests: ServiceRequestRecord[];
  calls(cmd?: string): Promise<Call[]>;
  native(): Promise<NativeState>;
  setNative(change: Partial<NativeState>): Promise<void>;
  emit(event: string, payload: unknown): Promise<void>;
  logText(): Promise<string>;
  shot(name: string): Promise<void>;
  close(): Promise<void>;
}

// Windows opened by the running test, closed after it (see useBrowser).
const openWindows = new Set<MainPage>();

// A file's tests share one browser; each starts from a stand-in that forgot everything (after
// `before`, when given) and ends with the windows it opened closed. Gives the browser.
export function useBrowser(before?: () => void): () => Browser {
  let browser: Browser;
  beforeAll(async () => {
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
  });
  beforeEach(async () => {
    before?.();
    await resetService();
    return async () => {
      const windows = [...openWindows];
      openWindows.clear();
      for (const window of windows) await window.close();
    };
  });
  return () => browser;
}

export async function openMainPage(browser: Browser, native: Partial<NativeState> = {}): Promise<MainPage> {
  const context = await browser.newContext({ viewport: { width: 640, height: 560 }, locale: "ru-RU" });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  const requests: ServiceRequestRecord[] = [];
  page.on("request", (request) => {
    if (!request.url().startsWith(SERVICE_URL) || request.method() === "OPTIONS") return;
    const url = new URL(request.url());
    requests.push({ method: request.method(), path: url.pathname + url.search, body: request.postData() });
  });
  await page.addInitScript(installFakeNative, { ...DEFAULT_STATE, ...native });
  await page.goto(`${PAGE_URL}/index.html`);
  await page.evaluate(() => document.fonts.ready.then(() => undefined));

  let closed = false;
  const window: MainPage = {
    page,
    requests,
    calls: async (cmd) => {
      const all = await page.evaluate(() => (window as unknown as { __fakeNative: { calls: Call[] } }).__fakeNative.calls);
      return cmd ? all.filter((c) => c.cmd === cmd) : all;
    },
    native: () =>
      page.evaluate(() => {
        const { calls: _calls, ...rest } = (window as unknown as { __fakeNative: NativeState & { calls: Call[] } }).__fakeNative;
        return rest;
      }),
    setNative: (change) =>
      page.evaluate((c) => {
        Object.assign((window as unknown as { __fakeNative: NativeState }).__fakeNative, c);
      }, change),
    emit: (event, payload) =>
      page.evaluate(
        ([e, p]) => (window as unknown as { __dorimaEvent: (m: unknown) => void }).__dorimaEvent({ event: e, payload: p }),
        [event, payload] as const,
      ),
    logText: () => page.locator("#log").evaluate((el) => el.textContent ?? ""),
    shot: (name) => saveShot(page, name),
    close: async () => {
      if (!openWindows.delete(window) && closed) return;
      closed = true;
      await context.close();
      if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
    },
  };
  openWindows.add(window);
  return window;
}

// ---- the stand-in service's own endpoints ---------------------------------------------------

export async function dev(path: string, body?: unknown, method = body === undefined ? "GET" : "POST"): Promise<any> {
  const response = await fetch(SERVICE_URL + path, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

export const resetService = () => dev("/dev/reset", {});

export async function lastCode(email: string): Promise<string> {
  const answer = await dev(`/dev/last-code?email=${encodeURIComponent(email)}`);
  return String(answer.code);
}

export const createAccount = (email: string, password?: string) =>
  dev("/dev/account", password === undefined ? { email } : { email, password });

// Signs in through the sign-in screen with a mailed code.
export async function signInWithCode(main: MainPage, email: string): Promise<void> {
  const { page } = main;
  await page.locator("#auth-email").fill(email);
  await page.locator("#auth-email-submit").click();
  await page.locator("#auth-step-code").waitFor();
  await page.locator("#auth-code").fill(await lastCode(email.trim().toLowerCase()));
  await page.locator("#auth-code-submit").click();
  await page.locator("#app-main").waitFor();
  await page.locator("#app-version").filter({ hasNotText: "…" }).waitFor();
}
