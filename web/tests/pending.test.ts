import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { deliveredNotice } from "../src/main/pending";
import { clearDev, devPost, loadPage, startStandIn, toneWav, until, type StandIn } from "./page_fixture";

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

describe("the delivered notice", () => {
  it("joins white space and cuts to 60 characters, always with the ellipsis", () => {
    expect(deliveredNotice("две\nстроки  и\tтаб")).toBe("Готов отложенный текст: «две строки и таб…» — в буфере обмена.");
    expect(deliveredNotice("я".repeat(100))).toBe(`Готов отложенный текст: «${"я".repeat(60)}…» — в буфере обмена.`);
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
    expect(notice?.payload.state).toBe("transcribing");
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

  it("stops at a network failure but goes on after any other", async () => {
    const cases = [
      { name: "no network", fault: { path: "/transcribe?stream=1", drop: true, times: 3 }, after: { p1: 1, p2: 0, p3: 0 } },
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

  it("keeps an item whose text reached no clipboard", async () => {
    const page = await pageWithQueue([toneWav(2)]);
    page.native.failing.clipboard_set = "clipboard set: refused";
    await page.pending.retryPending();
    expect(counts(page)).toEqual({ p1: 1 });
    expect(page.native.queue[0].last_error).toBe("clipboard: the text could not be copied");
    expect(toasts()).toEqual([]);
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
