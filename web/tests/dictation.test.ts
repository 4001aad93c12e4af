import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { classifyFinalFailure, firstChars, statusLabel } from "../src/main/dictation";
import { clearDev, devPost, devRequests, loadPage, startStandIn, toneWav, until, type StandIn } from "./page_fixture";

let service: StandIn;
beforeAll(async () => {
  service = await startStandIn();
});
afterAll(() => service?.stop());
beforeEach(async () => {
  await clearDev(service);
});

const fault = (f: Record<string, unknown>) => devPost(service, "/dev/faults", f);
type Page = Awaited<ReturnType<typeof loadPage>>;
const overlayTexts = (page: Page) =>
  page.native
    .overlayEvents()
    .filter((e) => e.event === "overlay-state")
    .map((e) => e.payload.text as string);
const messages = (page: Page) =>
  page.native
    .overlayEvents()
    .filter((e) => e.event === "overlay-message")
    .map((e) => ({ text: e.payload.text as string, tone: e.payload.tone as string }));
// Uploads to /transcribe, all of them or those with one query parameter ("stream=1").
const uploads = async (query: string) =>
  (await devRequests(service)).filter(
    (r) => r.path === "/transcribe" && (query === "" || Object.entries(r.query ?? {}).some(([k, v]) => `${k}=${v}` === query)),
  ).length;

describe("pure rules", () => {
  it("classifies final failures, first match wins", () => {
    const cases: [string, boolean, string, boolean, boolean][] = [
      ["Failed to fetch (Load failed)", true, "Нет связи. Запись сохранена — отправим автоматически.", true, false],
      ["TimeoutError (Fetch is aborted)", false, "Нет связи с сервером. Проверьте интернет.", false, false],
      ["session expired", true, "Сессия истекла. Войдите ещё раз.", true, false],
      ["401: nope", true, "Сессия истекла. Войдите ещё раз.", true, false],
      ["429: busy", true, "Сервер перегружен. Запись сохранена — повторим автоматически.", true, false],
      ['402: {"error":"quota_exceeded"}', true, "Закончилась бесплатная квота на месяц. Перейдите на Pro в настройках.", false, true],
      ["QUOTA_EXCEEDED", true, "Закончилась бесплатная квота на месяц. Перейдите на Pro в настройках.", false, true],
      ["not signed in", true, "Вы не вошли в аккаунт. Запись сохранена — отправим после входа.", true, false],
      ["500: boom", true, "Сервис временно недоступен. Запись сохранена — повторим автоматически.", true, false],
      ["503: down", false, "Не удалось обработать запись. Попробуйте ещё раз.", false, false],
      ["400: bad audio", true, "Не удалось обработать запись. Попробуйте ещё раз.", false, false],
      ["nothing like it", true, "Не удалось обработать запись. Попробуйте ещё раз.", false, false],
      // a network text that also says 429 is a network failure
      ["Failed to fetch 429", true, "Нет связи. Запись сохранена — отправим автоматически.", true, false],
    ];
    for (const [text, staged, message, keep, quota] of cases) {
      expect(classifyFinalFailure(text, staged), text).toEqual({ message, keep, quota });
    }
    // the service's own "error" event, whatever its message says
    expect(classifyFinalFailure("model crashed", true, true).keep).toBe(true);
  });

  it("labels the status and cuts texts by characters", () => {
    expect(statusLabel("idle")).toBe("готов слушать");
    expect(statusLabel("transcribing", "preview: привет")).toBe("структурирую · preview: привет");
    expect(firstChars("😀".repeat(50), 40)).toBe("😀".repeat(40));
    expect(firstChars("коротко", 40)).toBe("коротко");
  });
});

describe("a dictation", () => {
  it("records with a preview, pastes the processed text and tells the overlay in order", async () => {
    const page = await loadPage(service);
    await page.press();
    expect(page.dictation.getDictationState()).toBe("recording");
    expect(page.status()).toBe("слушаю");
    await page.dictation.previewTick();
    const preview = page.native.overlayEvents().at(-1)!;
    expect(preview.payload.state).toBe("recording");
    expect(preview.payload.text).not.toBe("");
    expect(preview.payload.debug).toMatchObject({ tick: 1, wavBytes: page.native.snapshot.length });

    await page.press();
    expect(page.native.pasted).toHaveLength(1);
    const text = page.native.pasted[0];
    expect(text.length).toBeGreaterThan(10);
    expect(page.native.queue).toEqual([]);
    expect(page.status()).toBe("готов слушать");
    expect(page.sleeps).toEqual([16, 600, 220]);
    expect(page.billingRefreshes()).toBe(1);
    // the user's words never reach the log, which goes to the system journal: lengths only
    expect(page.logText()).toMatch(/final transcribed in \d+ms: \d+ chars/);
    expect(page.logText()).toMatch(/partial #1: \d+ chars/);
    for (const words of [text, preview.payload.text as string]) {
      expect(page.logText()).not.toContain(words.slice(0, 12));
    }

    const events = page.native.overlayEvents().map((e) =>
      e.event === "overlay-visible" ? `visible ${e.payload}` : `${e.payload.state}${e.payload.debug ? " +debug" : ""}`,
    );
    // idle (start-up is elsewhere), recording, shown, preview, stop, raw, deltas…, final, hidden, idle
    expect(events[0]).toBe("recording");
    expect(events[1]).toBe("visible true");
    expect(events[2]).toBe("recording +debug");
    expect(events.slice(3, 5)).toEqual(["transcribing", "transcribing"]);
    expect(events.slice(-2)).toEqual(["visible false", "idle"]);
    const states = page.native.overlayEvents().filter((e) => e.event === "overlay-state");
    expect(states.at(-2)!.payload.text).toBe(text);
    expect(states.at(-1)!.payload.text).toBe(preview.payload.text);
    // the window is hidden only after "visible false", and shown before "visible true"
    const names = page.native.names();
    expect(names.indexOf("window:show")).toBeLessThan(names.indexOf("emit overlay-visible"));
    expect(names.lastIndexOf("emit overlay-visible")).toBeLessThan(names.lastIndexOf("window:hide"));
    expect(names.indexOf("pending_save_take")).toBeLessThan(names.indexOf("paste"));
  });

  it("ignores a press while transcribing and a preview that arrives after the stop", async () => {
    const page = await loadPage(service);
    await page.press();
    await fault({ path: "/transcribe?preview=1", delay_ms: 400 });
    await fault({ path: "/transcribe?stream=1", delay_ms: 300 });
    const late = page.dictation.previewTick();
    await new Promise((r) => setTimeout(r, 50));
    const stopping = page.press();
    await until(() => page.dictation.getDictationState() === "transcribing", "transcribing");
    expect(page.status()).toBe("структурирую");
    await page.press();
    await Promise.all([late, stopping]);
    expect(page.native.names().filter((n) => n === "stop_recording")).toHaveLength(1);
    expect(page.native.overlayEvents().filter((e) => e.payload?.debug)).toEqual([]);
    expect(page.native.pasted).toHaveLength(1);
  });

  it("shows the last preview in the status after the stop, cut to 40 characters", async () => {
    const page = await loadPage(service);
    await page.press();
    await page.dictation.previewTick();
    const shown = page.native.overlayEvents().at(-1)!.payload.text as string;
    await fault({ path: "/transcribe?stream=1", delay_ms: 300 });
    const stopping = page.press();
    await until(() => page.dictation.getDictationState() === "transcribing", "transcribing");
    expect(page.status()).toBe(`структурирую · preview: ${firstChars(shown, 40)}`);
    await stopping;
  });

  it("ends a recording under 4000 bytes silently: no upload, nothing queued", async () => {
    const page = await loadPage(service);
    page.native.take = toneWav(0.1);
    page.native.snapshot = toneWav(0.1);
    await page.press();
    await page.dictation.previewTick();
    expect(page.native.overlayEvents().at(-1)!.payload.debug).toMatchObject({ note: "wav too short" });
    await page.press();
    expect(await uploads("")).toBe(0);
    expect(page.native.names()).not.toContain("pending_save_take");
    // Dropped in the core too, so its files do not come back as a recovered take.
    expect(page.native.names()).toContain("discard_take");
    expect(page.native.stoppedTake).toBeNull();
    expect(page.status()).toBe("готов слушать");
    expect(page.native.names()).toContain("window:hide");
    expect(page.logText()).toContain("too short — skipping");
  });

  it("pastes the raw text when the stream goes quiet after it", async () => {
    const page = await loadPage(service);
    page.dictation.DICTATION_TIMINGS.finalIdleMs = 300;
    await fault({ path: "/transcribe?stream=1", stall_after_lines: 1, stall_ms: 3000 });
    await page.press();
    await page.press();
    expect(page.native.pasted).toHaveLength(1);
    expect(page.native.pasted[0]).not.toBe("");
    expect(page.logText()).toMatch(/transcribe stream timeout \(raw=\d+, clean=0\) — falling back/);
    expect(page.native.queue).toEqual([]);
  });

  it("keeps the recording, or delivers a complete text, at every moment a dictation can fail", async () => {
    const STREAM = "/transcribe?stream=1";
    const RAW = "сырой текст целиком, как его услышал сервис";
    const lines = (...events: object[]) => events.map((e) => `${JSON.stringify(e)}\n`);
    type Outcome = "kept" | "pasted" | "clipboard" | "raw pasted" | "kept with its text" | "discarded";
    const cases: {
      name: string;
      faults?: Record<string, unknown>[];
      setup?: (page: Awaited<ReturnType<typeof loadPage>>) => void;
      preview?: boolean;
      outcome: Outcome;
      message?: string;
      quota?: boolean;
    }[] = [
      { name: "network before any text", faults: [{ path: STREAM, drop: true }], outcome: "kept", message: "Нет связи. Запись сохранена — отправим автоматически." },
      { name: "429", faults: [{ path: STREAM, status: 429, body: "busy" }], outcome: "kept", message: "Сервер перегружен. Запись сохранена — повторим автоматически." },
      { name: "500", faults: [{ path: STREAM, status: 503, body: "down" }], outcome: "kept", message: "Сервис временно недоступен. Запись сохранена — повторим автоматически." },
      { name: "an error event", faults: [{ path: STREAM, error_after_lines: 0, error_message: "model crashed" }], outcome: "kept", message: "Сервис временно недоступен. Запись сохранена — повторим автоматически." },
      {
        name: "402",
        faults: [{ path: STREAM, status: 402, body: '{"error":"quota_exceeded"}', content_type: "application/json" }],
        outcome: "discarded",
        message: "Закончилась бесплатная квота на месяц. Перейдите на Pro в настройках.",
        quota: true,
      },
      // WebKit reads a dropped connection as a clean end of the body.
      {
        name: "stream cut during the processed text",
        faults: [{ path: STREAM, lines: lines({ type: "raw", text: RAW }, { type: "delta", text: "Сырой текст" }) }],
        outcome: "raw pasted",
      },
      {
        name: "stream cut before the raw text",
        faults: [{ path: STREAM, lines: lines({ type: "delta", text: "Обрывок" }) }],
        outcome: "kept",
        message: "Нет связи. Запись сохранена — отправим автоматически.",
      },
      {
        name: "session expired by a preview",
        faults: [{ path: "/transcribe?preview=1", status: 401, body: "expired" }],
        setup: (page) => page.service.onSessionExpired(() => page.service.setSessionToken(null)),
        preview: true,
        outcome: "kept",
        message: "Вы не вошли в аккаунт. Запись сохранена — отправим после входа.",
      },
      { name: "no synthetic input", setup: (page) => void (page.native.synthetic = false), outcome: "clipboard", message: "Текст в буфере обмена — Ctrl+V" },
      {
        // The route was there at the check and gone at the paste (a desktop withdrew its permission).
        name: "keys not sent after all",
        setup: (page) => {
          page.native.overrides.paste = (args) => {
            page.native.clipboard = String(args.text);
            return false;
          };
        },
        outcome: "clipboard",
        message: "Текст в буфере обмена — Ctrl+V",
      },
      {
        name: "paste failed, clipboard took the text",
        setup: (page) => void (page.native.failing.paste = "keyboard down event failed"),
        outcome: "clipboard",
        message: "Текст в буфере обмена — Ctrl+V",
      },
      {
        name: "paste and both clipboards failed",
        setup: (page) => {
          page.native.failing.paste = "clipboard set: another application kept the CLIPBOARD selection";
          page.native.failing.clipboard_set = "clipboard set: refused";
        },
        outcome: "kept with its text",
        message: "Не удалось вставить текст. Он сохранён — положим в буфер обмена позже.",
      },
    ];
    for (const c of cases) {
      await clearDev(service);
      for (const f of c.faults ?? []) await fault(f);
      const page = await loadPage(service);
      c.setup?.(page);
      await page.press();
      if (c.preview) await page.dictation.previewTick();
      await page.press();
      // A failure is a message of its own, in the error tone; never a line of the transcript.
      const tone = c.message === "Текст в буфере обмена — Ctrl+V" ? "notice" : "error";
      if (c.message) expect(messages(page), c.name).toContainEqual({ text: c.message, tone });
      expect(overlayTexts(page), c.name).not.toContain(c.message);
      expect(page.status(), c.name).toBe("готов слушать");
      const queue = page.native.queue.map((i) => ({ retry: i.retry_count, text: i.text ?? null }));
      const history = page.native.history.map((h) => h.delivery);
      switch (c.outcome) {
        case "kept":
          expect(queue, c.name).toEqual([{ retry: 1, text: null }]);
          expect(page.native.queue[0].last_error!.length, c.name).toBeLessThanOrEqual(120);
          expect(history, c.name).toEqual([]);
          break;
        case "discarded":
          expect(queue, c.name).toEqual([]);
          break;
        case "raw pasted":
          expect(page.native.pasted, c.name).toEqual([RAW]);
          expect(queue, c.name).toEqual([]);
          expect(history, c.name).toEqual(["pasted"]);
          break;
        case "pasted":
        case "clipboard":
          expect(queue, c.name).toEqual([]);
          expect(page.native.pasted, c.name).toEqual([]);
          expect(page.native.clipboard, c.name).toBe(page.native.history[0].text);
          expect(history, c.name).toEqual([c.outcome]);
          break;
        case "kept with its text":
          expect(queue, c.name).toEqual([{ retry: 1, text: page.native.history[0].text }]);
          expect(history, c.name).toEqual(["none"]);
          break;
      }
      if (c.outcome === "kept" || c.outcome === "discarded") {
        expect(page.native.pasted, c.name).toEqual([]);
        expect(page.sleeps, c.name).toEqual([16, 2800, 220]);
      }
      const toast = document.querySelector(".toast--warn .toast__title")?.textContent;
      expect(toast ?? null, c.name).toBe(c.quota ? "Лимит месяца исчерпан" : null);
    }
  });

  it("says there is no connection when the recording could not be staged either", async () => {
    await fault({ path: "/transcribe?stream=1", drop: true });
    const page = await loadPage(service);
    page.native.failing.pending_save_take = "write meta: No space left on device";
    await page.press();
    await page.press();
    expect(messages(page).map((m) => m.text)).toContain("Нет связи с сервером. Проверьте интернет.");
    expect(page.logText()).toContain("pending_save_take failed (continuing anyway): write meta: No space left on device");
  });

  it("keeps what a take recorded when the session went during it, for after the sign-in", async () => {
    const page = await loadPage(service);
    await page.press();
    page.service.setSessionToken(null);
    await page.dictation.previewTick();
    expect(page.native.overlayEvents().at(-1)!.payload.debug.note).toBe("error: not signed in");
    await page.press();
    expect(messages(page).map((m) => m.text)).toContain("Вы не вошли в аккаунт. Запись сохранена — отправим после входа.");
    expect(page.native.queue.map((i) => i.last_error)).toEqual(["not signed in"]);
  });

  it("records nothing at a press while signed out: brings up the sign-in and says why", async () => {
    const page = await loadPage(service, null);
    let signInShown = 0;
    page.dictation.dictationHooks.showSignIn = () => void signInShown++;
    await page.press();
    expect(page.native.names()).not.toContain("start_recording");
    expect(page.dictation.getDictationState()).toBe("idle");
    expect(signInShown).toBe(1);
    expect(document.querySelector(".toast__title")?.textContent).toBe("Войдите, чтобы диктовать");
  });

  it("records nothing at a press when the plan's time is known to be spent, and says so", async () => {
    const page = await loadPage(service);
    page.dictation.DICTATION_TIMINGS.failureMessageMs = 10;
    const refusal = "Закончилась бесплатная квота на месяц. Перейдите на Pro в настройках.";
    page.dictation.dictationHooks.quotaRefusal = () => refusal;
    await page.press();
    await until(() => page.native.names().includes("window:hide"), "the overlay hidden");
    expect(page.native.names()).not.toContain("start_recording");
    expect(messages(page)).toEqual([{ text: refusal, tone: "error" }]);
    // Stale knowledge (an upgrade in the browser) is corrected for the next press.
    expect(page.billingRefreshes()).toBe(1);
    page.dictation.dictationHooks.quotaRefusal = () => null;
    await page.press();
    expect(page.dictation.getDictationState()).toBe("recording");
  });

  it("says that nothing was recognised in a take without words", async () => {
    await fault({ path: "/transcribe?stream=1", lines: ['{"type":"raw","text":" "}\n', '{"type":"done","text":""}\n'] });
    const page = await loadPage(service);
    await page.press();
    await page.press();
    expect(page.native.pasted).toEqual([]);
    expect(page.native.queue).toEqual([]);
    expect(messages(page)).toEqual([{ text: "Ничего не распознано", tone: "notice" }]);
    expect(page.sleeps).toEqual([16, 2800, 220]);
  });

  it("keeps every pasted text in the history", async () => {
    const page = await loadPage(service);
    page.native.style = "business";
    await page.press();
    await page.press();
    expect(page.native.history).toEqual([
      { at: expect.any(Number), style: "business", delivery: "pasted", text: page.native.pasted[0] },
    ]);
    await until(() => document.querySelectorAll("#history-list .history__item").length === 1, "the list");
  });

  it("says in the overlay and the window why the recorder could not start", async () => {
    const cases = [
      ["no input device", "Микрофон не найден"],
      ["Invalid sample rate", "Не удалось начать запись. Проверьте микрофон."],
    ];
    for (const [failure, message] of cases) {
      const page = await loadPage(service);
      page.dictation.DICTATION_TIMINGS.failureMessageMs = 10;
      page.native.failing.start_recording = failure;
      await page.press();
      expect(page.dictation.getDictationState(), failure).toBe("idle");
      // The message is in before the panel shows, and the window goes once it has been read.
      const events = page.native.overlayEvents().map((e) => (e.event === "overlay-message" ? e.payload.text : `${e.event} ${e.payload?.state ?? e.payload}`));
      expect(events.indexOf(message), failure).toBeLessThan(events.indexOf("overlay-visible true"));
      expect(events.at(-2), failure).toBe("overlay-visible false");
      const names = page.native.names();
      expect(names.lastIndexOf("window:hide"), failure).toBeGreaterThan(names.lastIndexOf("window:show"));
      expect(page.sleeps, failure).toEqual([16, 220]);
      expect(document.querySelector(".toast--error .toast__title")?.textContent, failure).toBe(message);
      expect(page.logText(), failure).toContain(`start failed: ${failure}`);
    }
  });

  it("takes a press during the start as the stop once the recorder runs", async () => {
    const page = await loadPage(service);
    const release = page.native.hold("start_recording");
    const first = page.press();
    await until(() => page.native.names().includes("start_recording"), "start_recording");
    await page.press();
    expect(page.native.names()).not.toContain("stop_recording");
    release();
    await first;
    expect(page.native.recording).toBe(false);
    expect(page.dictation.getDictationState()).toBe("idle");
    expect(page.native.pasted).toHaveLength(1);
  });

  it("drops presses and ticks that came before anyone listened, but keeps a sign-in link", async () => {
    vi.resetModules();
    const bridge = await import("../src/shared/bridge");
    bridge.dispatchEvent("hotkey-pressed", null);
    bridge.dispatchEvent("pending-tick", null);
    bridge.dispatchEvent("auth-deep-link", { token: "t", email: "e" });
    const seen: string[] = [];
    for (const name of ["hotkey-pressed", "pending-tick", "auth-deep-link"]) {
      await bridge.listen(name, () => void seen.push(name));
    }
    expect(seen).toEqual(["auth-deep-link"]);
  });
});

describe("a paste counts only once the application read the text", () => {
  const CLIPBOARD = "Текст в буфере обмена — Ctrl+V";
  const cases: { name: string; setup: (page: Page) => void; pasted: boolean; line: string }[] = [
    { name: "confirmed after the reply", setup: () => {}, pasted: true, line: "pasted (confirmed in 37 ms)" },
    {
      name: "confirmed before the reply",
      setup: (page) => Object.assign(page.native, { pasteResultFirst: true, pasteMs: 12.6 }),
      pasted: true,
      line: "pasted (confirmed in 13 ms)",
    },
    { name: "keys nobody read", setup: (page) => void (page.native.pasteOutcome = "unconfirmed"), pasted: false, line: "paste not confirmed" },
    {
      name: "no result within the page's own limit",
      setup: (page) => {
        page.native.pasteOutcome = "silent";
        page.dictation.DICTATION_TIMINGS.pasteConfirmMs = 60;
      },
      pasted: false,
      line: "paste not confirmed",
    },
    { name: "keys sent, nobody watching", setup: (page) => void (page.native.pasteWatching = false), pasted: false, line: "paste not confirmed" },
    {
      name: "no keys sent",
      setup: (page) => void (page.native.synthetic = false),
      pasted: false,
      line: "paste: no paste keys sent — the text is on the clipboard",
    },
    {
      name: "an older core's bare true",
      setup: (page) => {
        page.native.overrides.paste = (args) => {
          page.native.clipboard = String(args.text);
          return true;
        };
      },
      pasted: false,
      line: "paste not confirmed",
    },
  ];
  it.each(cases)("$name", async ({ setup, pasted, line }) => {
    const page = await loadPage(service);
    setup(page);
    const began = Date.now();
    await page.press();
    await page.press();
    expect(page.logText()).toContain(line);
    expect(page.status()).toBe("готов слушать");
    // Whatever happened, the recording was delivered once: never staged for a second (charged) upload.
    expect(page.native.queue).toEqual([]);
    expect(page.native.names()).toContain("pending_discard");
    expect(await uploads("stream=1")).toBe(1);
    expect(page.native.clipboard).toBe(page.native.history[0].text);
    if (pasted) {
      expect(page.native.history.map((h) => h.delivery)).toEqual(["pasted"]);
      expect(messages(page)).toEqual([]);
      expect(page.sleeps).toEqual([16, 600, 220]);
      expect(page.logText()).not.toContain("paste not confirmed");
    } else {
      expect(page.native.history.map((h) => h.delivery)).toEqual(["clipboard"]);
      expect(messages(page)).toEqual([{ text: CLIPBOARD, tone: "notice" }]);
      expect(page.sleeps).toEqual([16, 4000, 220]);
      expect(page.logText()).not.toMatch(/pasted \(confirmed/);
    }
    if (line === "paste not confirmed" && page.native.pasteOutcome === "silent") expect(Date.now() - began).toBeGreaterThanOrEqual(60);
  });

  it("waits no longer than its own limit and keeps no stale confirmation for the next paste", async () => {
    const page = await loadPage(service);
    page.dictation.DICTATION_TIMINGS.pasteConfirmMs = 60;
    page.native.pasteOutcome = "silent";
    await page.press();
    await page.press();
    expect(page.logText()).toContain("paste not confirmed");
    // The first paste's result arrives late; it confirms nothing else.
    page.native.emitEvent("paste-result", { id: 1, confirmed: true, ms: 900 });
    page.native.pasteOutcome = "confirmed";
    await page.press();
    await page.press();
    expect(page.logText()).toContain("pasted (confirmed in 37 ms)");
    expect(page.native.history.map((h) => h.delivery)).toEqual(["pasted", "clipboard"]);
  });
});

describe("hold to talk", () => {
  // Steps: a press or a release at a time in ms; "start" lets a held start_recording go on.
  type Step = ["press" | "release", number] | ["start"];
  const cases: { name: string; mode: "toggle" | "hold"; holdStart?: boolean; steps: Step[]; recording: boolean }[] = [
    { name: "a long hold ends the take on release", mode: "hold", steps: [["press", 0], ["release", 1200]], recording: false },
    { name: "a tap latches the take", mode: "hold", steps: [["press", 0], ["release", 120]], recording: true },
    { name: "after a tap the next press stops", mode: "hold", steps: [["press", 0], ["release", 120], ["press", 3000]], recording: false },
    { name: "the stopping press's own release changes nothing", mode: "hold", steps: [["press", 0], ["release", 120], ["press", 3000], ["release", 3500]], recording: false },
    { name: "presses alone (dorima --toggle) start and stop", mode: "hold", steps: [["press", 0], ["press", 5000]], recording: false },
    { name: "toggle mode ignores a long release", mode: "toggle", steps: [["press", 0], ["release", 1200]], recording: true },
    { name: "toggle mode: the next press stops", mode: "toggle", steps: [["press", 0], ["release", 1200], ["press", 3000]], recording: false },
    { name: "a long hold released during the start stops once the recorder runs", mode: "hold", holdStart: true, steps: [["press", 0], ["release", 400], ["start"]], recording: false },
    { name: "a tap released during the start latches", mode: "hold", holdStart: true, steps: [["press", 0], ["release", 100], ["start"]], recording: true },
  ];
  it.each(cases)("$name", async ({ mode, holdStart, steps, recording }) => {
    const page = await loadPage(service);
    let clock = 0;
    page.dictation.dictationHooks.now = () => clock;
    page.dictation.setHotkeyMode(mode);
    const letStart = holdStart ? page.native.hold("start_recording") : () => {};
    const pending: Promise<void>[] = [];
    for (const step of steps) {
      if (step[0] === "start") {
        letStart();
        await Promise.all(pending);
        continue;
      }
      clock = step[1];
      const done = step[0] === "press" ? page.dictation.onHotkeyPressed() : page.dictation.onHotkeyReleased();
      if (holdStart && page.native.held.has("start_recording")) {
        pending.push(done);
        await until(() => page.native.names().includes("start_recording"), "start_recording");
      } else {
        await done;
      }
    }
    expect(page.dictation.getDictationState()).toBe(recording ? "recording" : "idle");
    expect(page.native.recording).toBe(recording);
    expect(page.native.names().filter((n) => n === "stop_recording")).toHaveLength(recording ? 0 : 1);
    expect(page.native.pasted).toHaveLength(recording ? 0 : 1);
  });

  it("takes the core's release event in hold mode", async () => {
    const page = await loadPage(service);
    let clock = 0;
    page.dictation.dictationHooks.now = () => clock;
    page.dictation.setHotkeyMode("hold");
    await page.press();
    clock = 800;
    await page.release();
    await until(() => page.dictation.getDictationState() === "idle", "the take to end");
    expect(page.native.pasted).toHaveLength(1);
  });

  it("logs a tap", async () => {
    const page = await loadPage(service);
    let clock = 0;
    page.dictation.dictationHooks.now = () => clock;
    page.dictation.setHotkeyMode("hold");
    await page.press();
    clock = 90;
    await page.release();
    expect(page.logText()).toContain("hotkey tapped (90 ms) — recording until the next press");
    // The overlay learns that the next press sends, for this take only.
    const states = () => page.native.overlayEvents().filter((e) => e.event === "overlay-state");
    expect(states().at(-1)!.payload).toMatchObject({ state: "recording", latched: true });
    await page.press();
    await page.press();
    expect(states().filter((e) => e.payload.state === "recording").at(-1)!.payload.latched).toBeUndefined();
  });
});

describe("cancel", () => {
  const cancelled = (page: Page) => {
    expect(page.dictation.getDictationState()).toBe("idle");
    expect(page.status()).toBe("готов слушать");
    expect(page.native.recording).toBe(false);
    expect(page.native.names()).not.toContain("pending_save_take");
    expect(page.native.stoppedTake).toBeNull();
    expect(page.native.names()).not.toContain("paste");
    expect(page.native.queue).toEqual([]);
    expect(page.logText()).toContain("recording cancelled");
    expect(messages(page)).toContainEqual({ text: "Запись отменена", tone: "notice" });
  };

  it("drops the recording unheard, shows why, and hides the overlay", async () => {
    const page = await loadPage(service);
    page.dictation.DICTATION_TIMINGS.cancelNoticeMs = 30;
    await fault({ path: "/transcribe?preview=1", delay_ms: 200 });
    await page.press();
    const late = page.dictation.previewTick();
    await new Promise((r) => setTimeout(r, 30));
    const began = Date.now();
    await page.cancel();
    expect(Date.now() - began).toBeGreaterThanOrEqual(30);
    await late;
    cancelled(page);
    expect(await uploads("stream=1")).toBe(0);
    expect(page.native.names().filter((n) => n === "stop_recording")).toHaveLength(1);
    // The late preview shows nothing; the notice goes, then the window.
    const after = page.native.overlayEvents().slice(page.native.overlayEvents().findIndex((e) => e.payload?.text === "Запись отменена"));
    expect(after.filter((e) => e.payload?.debug)).toEqual([]);
    expect(after.map((e) => (e.event === "overlay-visible" ? `visible ${e.payload}` : `${e.payload.state ?? e.payload.tone} ${e.payload.text}`))).toEqual([
      "notice Запись отменена",
      "visible false",
      "idle ",
    ]);
    const names = page.native.names();
    expect(names.lastIndexOf("window:hide")).toBeGreaterThan(names.lastIndexOf("emit overlay-visible"));
    expect(page.sleeps).toEqual([16, 220]);
  });

  it("cancels a take whose start is still under way, once the recorder runs", async () => {
    const page = await loadPage(service);
    page.dictation.DICTATION_TIMINGS.cancelNoticeMs = 10;
    const letStart = page.native.hold("start_recording");
    const first = page.press();
    await until(() => page.native.names().includes("start_recording"), "start_recording");
    await page.cancel();
    // A press in that time would have stopped it: the cancel wins.
    await page.press();
    letStart();
    await first;
    cancelled(page);
  });

  it("leaves the overlay to a take started during the notice", async () => {
    const page = await loadPage(service);
    page.dictation.DICTATION_TIMINGS.cancelNoticeMs = 5000;
    await page.press();
    const cancelling = page.dictation.onHotkeyCancel();
    await until(() => page.logText().includes("recording cancelled"), "the cancel");
    await page.press();
    await cancelling;
    expect(page.dictation.getDictationState()).toBe("recording");
    const names = page.native.names();
    expect(names.lastIndexOf("window:hide")).toBeLessThan(names.lastIndexOf("window:show"));
    await page.press();
    expect(page.native.pasted).toHaveLength(1);
  });

  it("ignores the release of a cancelled hold", async () => {
    const page = await loadPage(service);
    page.dictation.DICTATION_TIMINGS.cancelNoticeMs = 10;
    let clock = 0;
    page.dictation.dictationHooks.now = () => clock;
    page.dictation.setHotkeyMode("hold");
    await page.press();
    await page.cancel();
    clock = 2000;
    await page.dictation.onHotkeyReleased();
    cancelled(page);
    expect(page.native.names().filter((n) => n === "stop_recording")).toHaveLength(1);
  });

  it("is ignored while idle and while transcribing", async () => {
    const page = await loadPage(service);
    await page.cancel();
    expect(page.native.names()).not.toContain("stop_recording");
    await fault({ path: "/transcribe?stream=1", delay_ms: 200 });
    await page.press();
    const stopping = page.press();
    await until(() => page.dictation.getDictationState() === "transcribing", "transcribing");
    await page.cancel();
    await stopping;
    expect(page.native.pasted).toHaveLength(1);
    expect(page.logText()).not.toContain("recording cancelled");
  });

  it("comes as the core's event", async () => {
    const page = await loadPage(service);
    page.dictation.DICTATION_TIMINGS.cancelNoticeMs = 10;
    await page.press();
    page.bridge.dispatchEvent("hotkey-cancel", null);
    await until(() => page.native.names().includes("window:hide"), "the overlay hidden");
    cancelled(page);
  });
});
