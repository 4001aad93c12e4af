// The overlay page in a real layout engine, at the window's own size.
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { launchBrowser, PAGE_URL, saveShot } from "./harness";

let browser: Browser;
let page: Page;
let errors: string[];
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});
afterEach(async () => {
  await page?.context().close();
  expect(errors).toEqual([]);
});

async function openOverlay(): Promise<void> {
  const context = await browser.newContext({ viewport: { width: 460, height: 122 }, locale: "ru-RU" });
  page = await context.newPage();
  errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  // The native side as the overlay meets it: it answers every call and records it.
  await page.addInitScript(() => {
    const calls: string[] = [];
    (window as unknown as { __calls: string[] }).__calls = calls;
    (window as unknown as { webkit: unknown }).webkit = {
      messageHandlers: {
        dorima: {
          postMessage: async (text: string) => {
            calls.push(JSON.parse(text).cmd);
            return JSON.stringify({ ok: true, value: null });
          },
        },
      },
    };
  });
  await page.goto(`${PAGE_URL}/overlay.html`);
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
}

const emit = (event: string, payload: unknown) =>
  page.evaluate(
    ([e, p]) => (window as unknown as { __dorimaEvent: (m: unknown) => void }).__dorimaEvent({ event: e, payload: p }),
    [event, payload] as const,
  );
const style = (selector: string, property: string, pseudo?: string) =>
  page.evaluate(
    ([s, p, ps]) => getComputedStyle(document.querySelector(s)!, ps ?? null).getPropertyValue(p),
    [selector, property, pseudo] as const,
  );
// Shown, with the fade-in finished.
async function show(): Promise<void> {
  await emit("overlay-visible", true);
  await page.waitForFunction(() => getComputedStyle(document.getElementById("panel")!).opacity === "1");
  await page.waitForFunction(() => document.getAnimations().every((a) => !(a instanceof CSSTransition)));
}
// Waits until the line stands still for ten frames.
function lineAtRest(): Promise<unknown> {
  return page.evaluate(
    () =>
      new Promise<void>((done) => {
        const text = document.getElementById("text")!;
        let last = "";
        let still = 0;
        const check = () => {
          still = text.style.transform === last ? still + 1 : 0;
          last = text.style.transform;
          if (still >= 10) done();
          else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      }),
  );
}
const edges = () =>
  page.evaluate(() => {
    const text = document.getElementById("text")!.getBoundingClientRect();
    const row = document.querySelector(".transcript")!.getBoundingClientRect();
    return { textLeft: text.left, textRight: text.right, rowLeft: row.left, rowRight: row.right };
  });

describe("overlay page", () => {
  it("draws only its rounded panel, hidden until shown, and calls nothing but the bridge's ready", async () => {
    await openOverlay();
    expect(await style("html", "background-color")).toBe("rgba(0, 0, 0, 0)");
    expect(await style("body", "background-color")).toBe("rgba(0, 0, 0, 0)");
    expect(await style("#panel", "background-color")).toBe("rgb(20, 21, 26)");
    expect(await style("#panel", "border-radius")).toBe("24px");
    expect(await style("#panel", "opacity")).toBe("0");
    expect(await style("#text", "font-family")).toContain("Inter");
    const box = await page.locator("#panel").evaluate((el) => [(el as HTMLElement).offsetWidth, (el as HTMLElement).offsetHeight]);
    expect(box).toEqual([460, 122]);

    await show();
    expect(await style("#state-indicator", "background-color")).toBe("rgb(92, 97, 110)");
    expect(await style(".waveform", "opacity")).toBe("0.35");
    // Idle: nothing moves.
    expect(await page.evaluate(() => document.getAnimations().length)).toBe(0);
    await saveShot(page, "overlay-idle", true);
    expect(await page.evaluate(() => (window as unknown as { __calls: string[] }).__calls)).toEqual(["shell:ready"]);

    // Hidden and shown again within the transition: the panel turns back from where it is.
    const opacities = await page.evaluate(async () => {
      const emit = (payload: boolean) =>
        (window as unknown as { __dorimaEvent: (m: unknown) => void }).__dorimaEvent({ event: "overlay-visible", payload });
      const panel = document.getElementById("panel")!;
      const seen: number[] = [];
      const opacity = () => Number(getComputedStyle(panel).opacity);
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      emit(false);
      while (opacity() > 0.8) await frame();
      emit(true);
      for (let i = 0; i < 300 && seen.at(-1) !== 1; i++) {
        seen.push(opacity());
        await frame();
      }
      return seen;
    });
    expect(opacities[0]).toBeGreaterThan(0);
    expect(opacities[0]).toBeLessThan(0.9);
    for (let i = 1; i < opacities.length; i++) expect(opacities[i]).toBeGreaterThanOrEqual(opacities[i - 1]);
    expect(opacities.at(-1)).toBe(1);
  });

  it("glides a long preview until its last character meets the row's right edge; a short one stays", async () => {
    await openOverlay();
    await emit("overlay-state", { state: "recording", text: "" });
    await show();
    await emit("overlay-state", { state: "recording", text: "Коротко" });
    await lineAtRest();
    expect(await page.locator("#text").evaluate((el) => el.style.transform)).toBe("");

    const long = "Договорились встретиться в понедельник в десять утра, чтобы обсудить план на квартал";
    await emit("overlay-state", { state: "recording", text: long });
    await lineAtRest();
    const at = await edges();
    expect(at.textLeft).toBeLessThan(at.rowLeft - 100);
    expect(Math.abs(at.textRight - at.rowRight)).toBeLessThan(1);
    expect(await style("#state-indicator", "background-color")).toBe("rgb(242, 42, 55)");
    expect(await style("#state-text", "color")).toBe("rgb(242, 42, 55)");
    expect(await style("#state-text", "text-transform")).toBe("uppercase");
    // The ring pulses; the bars stand flat until a level comes, then rise with it.
    const running = await page.evaluate(() =>
      document.getAnimations().filter((a) => a instanceof CSSAnimation).map((a) => [a.animationName, a.playState]),
    );
    expect(running).toEqual([["pulse", "running"]]);
    const bars = () => page.evaluate(() => [...document.querySelectorAll(".waveform > i")].map((b) => b.getBoundingClientRect().height));
    expect(new Set(await bars()).size).toBe(1);
    await emit("audio-level", 0.9);
    await page.waitForFunction(() => document.querySelector(".waveform > i:last-child")!.getBoundingClientRect().height > 14);
    await saveShot(page, "overlay-recording", true);

    // Hidden: every animation stands still and no frame is asked for.
    await emit("overlay-visible", false);
    await page.waitForFunction(() => getComputedStyle(document.getElementById("panel")!).opacity === "0");
    const states = await page.evaluate(() =>
      document.getAnimations().filter((a) => a instanceof CSSAnimation).map((a) => a.playState),
    );
    expect(new Set(states)).toEqual(new Set(["paused"]));
  });

  it("spins the ring while transcribing and shows a warn chip in amber", async () => {
    await openOverlay();
    await emit("overlay-quota", { label: "Pro 82%", tone: "warn" });
    await emit("overlay-state", { state: "recording", text: "" });
    await show();
    await emit("overlay-state", { state: "transcribing", text: "Привет! Это проверка расшифровки." });
    await lineAtRest();
    expect(await style("#state-indicator", "background-color")).toBe("rgb(110, 122, 171)");
    expect(await style("#quota", "color")).toBe("rgb(245, 165, 36)");
    expect(await page.locator("#quota").isVisible()).toBe(true);
    const animations = await page.evaluate(() =>
      document.getAnimations().map((a) => [(a as CSSAnimation).animationName, a.playState]),
    );
    expect(animations).toEqual([["spin", "running"]]);
    await saveShot(page, "overlay-transcribing-warn", true);

    await emit("overlay-quota", { label: "PAYG +150 ₽", tone: "payg" });
    expect(await style("#quota", "color")).toBe("rgb(229, 72, 77)");
    await saveShot(page, "overlay-payg", true);
    await emit("overlay-quota", { label: "", tone: "ok" });
    expect(await page.locator("#quota").isVisible()).toBe(false);
  });
});
