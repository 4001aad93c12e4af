import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { deliveredNotice, heldNotice, retryPlan, OFFLINE_MESSAGE, PENDING_TIMINGS } from "../src/main/pending";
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

async function pageWithQueue(wavs: Uint8Array[], email: string | null = "queue@example.com") {
  const page = await loadPage(service, email);
  page.pending.PENDING_TIMINGS.noticeMs = 30;
  page.native.queue = wavs.map((wav, i) => ({ id: `p${i + 1}`, style: "brief", wav, retry_count: 0, last_error: null }));
  return page;
}

const counts = (page: Awaited<ReturnType<typeof pageWithQueue>>) =>
  Object.fromEntries(page.native.queue.map((i) => [i.id, i.retry_count]));
const toasts = () => [...document.querySelectorAll(".toast__title")].map((e) => e.textContent);
const uploads = async () => (await devRequests(service)).filter((r) => r.path === "/transcribe").length;

describe("the delivered notice", () => {
  it("joins white space and cuts to 60 characters, always with the ellipsis", () => {
    expect(deliveredNotice("две\nстроки  и\tтаб")).toBe("Готов отложенный текст: «две строки и таб…» — в буфере обмена.");
    expect(deliveredNotice("я".repeat(100))).toBe(`Готов отложенный текст: «${"я".repeat(60)}…» — в буфере обмена.`);
    expect(deliveredNotice("третий", 3)).toBe("Готово отложенных текстов: 3 — все в буфере обмена, по порядку. Последний: «третий…»");
    expect(heldNotice("один")).toBe("Готов отложенный текст: «один…» — скопируйте его в окне ДОРИМА.");
    expect(heldNotice("второй", 2)).toBe("Готово отложенных текстов: 2 — скопируйте их в окне ДОРИМА. Последний: «второй…»");
  });
});

describe("when an automatic pass tries an item", () => {
  it("backs off after the service failed, gives up on refusals, and always tries what cost nothing", () => {
    const now = 10_000_000;
    const minute = PENDING_TIMINGS.firstBackoffMs;
    const cases: [string, Parameters<typeof retryPlan>[0], ReturnType<typeof retryPlan>][] = [
      ["never tried", { id: "a", retry_count: 0 }, { kind: "due" }],
      ["no network", { id: "a", retry_count: 9, last_error: "Failed to fetch (Load failed)", last_tried_at: now }, { kind: "due" }],
      ["signed out", { id: "a", retry_count: 3, last_error: "not signed in", last_tried_at: now }, { kind: "due" }],
      ["text already obtained", { id: "a", retry_count: 2, last_error: "500: x", last_tried_at: now, text: "готово" }, { kind: "due" }],
      ["500 a minute ago", { id: "a", retry_count: 1, last_error: "500: x", last_tried_at: now - minute }, { kind: "due" }],
      ["500 just now", { id: "a", retry_count: 1, last_error: "500: x", last_tried_at: now - 1000 }, { kind: "later", at: now - 1000 + minute }],
      ["third 429", { id: "a", retry_count: 3, last_error: "429: busy", last_tried_at: now }, { kind: "later", at: now + 4 * minute }],
      ["the wait stops at an hour", { id: "a", retry_count: 40, last_error: "model crashed", last_tried_at: now }, { kind: "later", at: now + 3_600_000 }],
      ["quota", { id: "a", retry_count: 1, last_error: '402: {"error":"quota_exceeded"}', last_tried_at: 0 }, { kind: "refused", reason: "лимит месяца исчерпан" }],
      ["too large", { id: "a", retry_count: 1, last_error: "413: too big", last_tried_at: 0 }, { kind: "refused", reason: "запись слишком велика для сервиса" }],
      ["invalid", { id: "a", retry_count: 1, last_error: "400: bad wav", last_tried_at: 0 }, { kind: "refused", reason: "сервис не принял запись" }],
    ];
    for (const [name, item, plan] of cases) expect(retryPlan(item, now), name).toEqual(plan);
  });
});

describe("a retry pass", () => {
  it("delivers to the clipboard with a notice and a toast, and empties the queue", async () => {
    const page = await pageWithQueue([toneWav(2)]);
    await page.pending.retryPending();
    expect(page.native.queue).toEqual([]);
    expect(page.native.clipboard).not.toBeNull();
    expect(page.native.pasted).toEqual([]);
    const notice = page.native.overlayEvents().find((e) => e.payload?.text?.startsWith("Готов отложенный текст"));
    expect(notice).toMatchObject({ event: "overlay-message", payload: { tone: "notice" } });
    expect(toasts()).toEqual(["Отложенный текст готов"]);
    expect(document.querySelector(".toast__message")?.textContent).toBe("Скопирован в буфер обмена. Ctrl+V — вставить.");
    await until(() => document.getElementById("pending-row")!.hidden, "the row hidden");
  });

  it("discards an item in which the service heard nothing, without a toast", async () => {
    const page = await pageWithQueue([toneWav(2, 0)]);
    await page.pending.retryPending();
    expect(page.native.queue).toEqual([]);
    expect(page.native.clipboard).toBeNull();
    expect(toasts()).toEqual([]);
  });

  it("keeps every text of a pass on the clipboard, in recording order, and in the history", async () => {
    const page = await pageWithQueue([toneWav(1), toneWav(1.5), toneWav(2)]);
    await page.pending.retryPending();
    expect(page.native.queue).toEqual([]);
    const texts = page.native.history.map((h) => h.text).reverse();
    expect(new Set(texts).size).toBe(3);
    expect(page.native.clipboard).toBe(texts.join("\n\n"));
    expect(page.native.history.map((h) => [h.delivery, h.style])).toEqual(Array(3).fill(["clipboard", "brief"]));
    const notices = page.native.overlayEvents().filter((e) => /^Готов/.test(e.payload?.text ?? "")).map((e) => e.payload.text);
    expect(notices[2]).toMatch(/^Готово отложенных текстов: 3 — все в буфере обмена, по порядку\./);
  });

  it("stops at a network failure but goes on after any other", async () => {
    const cases = [
      { name: "no network", fault: { path: "/transcribe?stream=1", drop: true, times: 3 }, after: { p1: 1, p2: 0, p3: 0 } },
      // WebKit reads a dropped connection as a clean end: nothing arrived, which is not silence
      { name: "a stream cut before its text", fault: { path: "/transcribe?stream=1", lines: ['{"type":"delta","text":"Обрыв"}\n'] }, after: { p1: 1, p2: 0, p3: 0 } },
      { name: "a 500 first", fault: { path: "/transcribe?stream=1", status: 500, body: "boom" }, after: { p1: 1 } },
    ];
    for (const c of cases) {
      await clearDev(service);
      await fault(c.fault);
      const page = await pageWithQueue([toneWav(1), toneWav(1.5), toneWav(2)]);
      await page.pending.retryPending();
      expect(counts(page), c.name).toEqual(c.after);
      await until(() => document.getElementById("pending-badge")!.textContent === String(page.native.queue.length), c.name);
      expect(document.getElementById("pending-row")!.hidden, c.name).toBe(false);
    }
  });

  it("passes over refused and resting items until «Повторить сейчас», which tries them all; a refused one can be removed", async () => {
    const page = await pageWithQueue([toneWav(1), toneWav(1.5), toneWav(2), toneWav(2.5)]);
    const [refused, resting, fresh, tooLarge] = page.native.queue;
    Object.assign(refused, { retry_count: 2, last_error: '402: {"error":"quota_exceeded"}', last_tried_at: Date.now() });
    Object.assign(resting, { retry_count: 1, last_error: "500: boom", last_tried_at: Date.now() });
    Object.assign(tooLarge, { retry_count: 1, last_error: "413: too big", last_tried_at: Date.now() });
    await page.pending.retryPending();
    expect(await uploads()).toBe(1);
    expect(page.native.queue.map((i) => i.id)).toEqual([refused.id, resting.id, tooLarge.id]);
    expect(counts(page)).toEqual({ p1: 2, p2: 1, p4: 1 });
    expect(fresh.id).toBe("p3");

    const lines = () => [...document.querySelectorAll("#pending-items li")].map((li) => li.textContent);
    await until(() => lines().length === 3, "the items listed");
    expect(lines()[0]).toMatch(/— не отправится сама: лимит месяца исчерпанУдалить$/);
    expect(lines()[1]).toMatch(/— следующая попытка в \d\d:\d\d$/);
    const remove = () => document.querySelectorAll<HTMLButtonElement>("#pending-items .pending__remove")[1];
    remove().click();
    expect(remove().textContent).toBe("Удалить запись?");
    expect(page.native.queue).toHaveLength(3);
    remove().click();
    await until(() => page.native.queue.length === 2, "the removal");
    expect(page.native.queue.map((i) => i.id)).toEqual([refused.id, resting.id]);

    document.getElementById("pending-retry-btn")!.click();
    await until(() => page.native.queue.length === 0, "both delivered");
    expect(await uploads()).toBe(3);
  });

  it("delivers a text obtained earlier without transcribing it again", async () => {
    const page = await pageWithQueue([toneWav(2)]);
    Object.assign(page.native.queue[0], { text: "Текст, который уже распознан.", retry_count: 1, last_error: "paste: refused" });
    await page.pending.retryPending();
    expect(await uploads()).toBe(0);
    expect(page.native.clipboard).toBe("Текст, который уже распознан.");
    expect(page.native.queue).toEqual([]);
  });

  it("leaves an item untouched when a dictation starts during its upload", async () => {
    await fault({ path: "/transcribe?stream=1", delay_ms: 300 });
    const page = await pageWithQueue([toneWav(2), toneWav(2)]);
    const pass = page.pending.retryPending();
    await until(() => page.native.names().includes("pending_load"), "the upload");
    await page.dictation.onHotkeyPressed();
    await pass;
    expect(counts(page)).toEqual({ p1: 0, p2: 0 });
    expect(page.dictation.getDictationState()).toBe("recording");
    expect(page.logText()).toContain("retryPending got result but state=recording — leaving pending for next tick");
    // and a click during the dictation only logs the deferral
    document.getElementById("pending-retry-btn")!.click();
    await until(() => page.logText().includes("retryPending deferred — state=recording"), "the deferral");
  });

  it("yields the overlay to a dictation started during the notice", async () => {
    const page = await pageWithQueue([toneWav(2)]);
    page.pending.PENDING_TIMINGS.noticeMs = 60_000;
    const pass = page.pending.retryPending();
    await until(() => page.native.overlayEvents().some((e) => e.payload?.text?.startsWith?.("Готов")), "the notice");
    await page.press();
    await pass;
    // the notice neither hid the overlay nor sent anything after the dictation took it over
    const afterStart = page.native.names().slice(page.native.names().indexOf("start_recording"));
    expect(afterStart).not.toContain("window:hide");
    expect(page.native.overlayEvents().at(-1)).toEqual({ event: "overlay-visible", payload: true });
    expect(page.native.queue).toEqual([]);
  });

  it("keeps an item whose text reached no clipboard together with its text, and delivers it later without a new upload", async () => {
    const page = await pageWithQueue([toneWav(2)]);
    page.native.failing.clipboard_set = "clipboard set: refused";
    await page.pending.retryPending();
    expect(counts(page)).toEqual({ p1: 1 });
    expect(page.native.queue[0].last_error).toBe("clipboard: the text could not be copied");
    const text = page.native.queue[0].text!;
    expect(text.length).toBeGreaterThan(10);
    expect(page.native.history.map((h) => [h.delivery, h.text])).toEqual([["none", text]]);
    expect(toasts()).toEqual([]);

    delete page.native.failing.clipboard_set;
    await page.pending.retryPending();
    expect(await uploads()).toBe(1);
    expect(page.native.clipboard).toBe(text);
    expect(page.native.history.map((h) => [h.delivery, h.text])).toEqual([["clipboard", text]]);
  });

  it("leaves the overlay shown for a dictation started during the notice's fade", async () => {
    const page = await pageWithQueue([toneWav(2)]);
    let pressed = false;
    const sleep = page.dictation.dictationHooks.sleep;
    page.dictation.dictationHooks.sleep = async (ms) => {
      await sleep(ms);
      if (ms === 220 && !pressed && page.dictation.getDictationState() === "idle") {
        pressed = true;
        await page.dictation.onHotkeyPressed();
      }
    };
    await page.pending.retryPending();
    expect(pressed).toBe(true);
    expect(page.dictation.getDictationState()).toBe("recording");
    const names = page.native.names();
    expect(names.slice(names.indexOf("start_recording"))).not.toContain("window:hide");
    expect(names.lastIndexOf("window:show")).toBeGreaterThan(names.lastIndexOf("window:hide"));
  });

  it("does nothing while signed out, and runs on the online event once signed in", async () => {
    const signedOut = await pageWithQueue([toneWav(2)], null);
    await signedOut.pending.retryPending();
    expect(signedOut.native.names()).not.toContain("pending_list");

    const page = await pageWithQueue([toneWav(2)]);
    window.dispatchEvent(new Event("online"));
    await until(() => page.native.queue.length === 0, "the queue emptied");
    expect(page.logText()).toContain("network online — triggering pending retry");
  });
});

describe("a retry pass and the user's clipboard", () => {
  const notices = (page: Awaited<ReturnType<typeof pageWithQueue>>) =>
    page.native.overlayEvents().filter((e) => e.event === "overlay-message").map((e) => e.payload.text as string);
  const copyButton = () => document.querySelector<HTMLButtonElement>(".toast__action");

  it("copies only onto a clipboard that holds our last text or nothing", async () => {
    const cases = [
      { name: "nothing on the clipboard", before: (_: Awaited<ReturnType<typeof pageWithQueue>>) => {}, copied: true },
      { name: "our last text", before: (p: Awaited<ReturnType<typeof pageWithQueue>>) => void p.native.call("clipboard_set", { text: "наш прошлый текст" }), copied: true },
      { name: "the user's copy", before: (p: Awaited<ReturnType<typeof pageWithQueue>>) => p.native.userCopies("мой пароль из формы"), copied: false },
    ];
    for (const c of cases) {
      await clearDev(service);
      document.getElementById("toast-container")?.replaceChildren();
      const page = await pageWithQueue([toneWav(2)]);
      c.before(page);
      const before = page.native.clipboard;
      await page.pending.retryPending();
      const [entry] = page.native.history;
      expect(page.native.queue, c.name).toEqual([]);
      expect(page.native.clipboard, c.name).toBe(c.copied ? entry.text : before);
      expect(entry.delivery, c.name).toBe(c.copied ? "clipboard" : "none");
      expect(notices(page), c.name).toEqual([c.copied ? deliveredNotice(entry.text) : heldNotice(entry.text)]);
      expect(copyButton() !== null, c.name).toBe(!c.copied);
    }
  });

  it("keeps the texts of a pass off the user's clipboard until the toast's button copies them together", async () => {
    const page = await pageWithQueue([toneWav(1), toneWav(2)]);
    page.native.userCopies("скопировано пользователем");
    await page.pending.retryPending();
    expect(page.native.clipboard).toBe("скопировано пользователем");
    const texts = page.native.history.map((h) => h.text).reverse();
    expect(page.native.history.map((h) => h.delivery)).toEqual(["none", "none"]);
    expect(notices(page).at(-1)).toBe(heldNotice(texts[1], 2));
    // One toast for the pass, naming both.
    await until(() => toasts().length === 1, "the earlier toast replaced");
    expect(toasts()).toEqual(["Готово отложенных текстов: 2"]);
    expect(page.logText()).not.toContain(texts[0]);

    copyButton()!.click();
    await until(() => page.native.clipboard === texts.join("\n\n"), "copied on request");
    await until(() => page.native.history.every((h) => h.delivery === "clipboard"), "the history updated");
    expect(page.native.history).toHaveLength(2);
  });
});

describe("«Повторить сейчас»", () => {
  it("is busy while its pass runs and says so when the network is down", async () => {
    await fault({ path: "/transcribe?stream=1", drop: true, times: 2 });
    const page = await pageWithQueue([toneWav(1), toneWav(2)]);
    const button = document.getElementById("pending-retry-btn") as HTMLButtonElement;
    const release = page.native.hold("pending_load");
    button.click();
    await until(() => page.native.names().includes("pending_load"), "the pass started");
    expect([button.disabled, button.getAttribute("aria-busy"), button.textContent]).toEqual([true, "true", "Отправляем…"]);
    release();
    await until(() => toasts().includes(OFFLINE_MESSAGE), "the offline notice");
    expect([button.disabled, button.getAttribute("aria-busy"), button.textContent]).toEqual([false, "false", "Повторить сейчас"]);
    expect(page.native.queue).toHaveLength(2);
  });
});
