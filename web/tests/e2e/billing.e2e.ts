import { describe, expect, it } from "vitest";
import { formatLongDate } from "../../src/main/billing_format";
import { dev, openMainPage, SERVICE_URL, signInWithCode, type MainPage, useBrowser } from "./harness";

let main: MainPage;
const browser = useBrowser();

const NB = "\u00a0";
const EMAIL = "billing@example.com";

// Sets the account's plan and figures on the stand-in; answers its billing status.
const account = async (fields: Record<string, unknown>) => (await dev("/dev/account", { email: EMAIL, ...fields })).billing;

// Opens the page on a stored session of the account.
async function signedIn(): Promise<void> {
  const session = await dev("/dev/session", { email: EMAIL });
  main = await openMainPage(browser(), { token: session.token, email: EMAIL });
  await main.page.locator("#billing-row").waitFor();
}

const text = (selector: string) => main.page.locator(selector).innerText();
const visible = (selector: string) => main.page.locator(selector).isVisible();
const barWidth = () => main.page.locator("#billing-progress-bar").evaluate((el) => (el as HTMLElement).style.width);
const barWarn = () => main.page.locator("#billing-progress-bar").getAttribute("data-warn");
const statusRequests = () => main.requests.filter((r) => r.path === "/billing/status").length;

async function chips(): Promise<unknown[]> {
  return (await main.calls("event:emit_to"))
    .filter((c) => c.args.label === "overlay" && c.args.event === "overlay-quota")
    .map((c) => c.args.payload);
}

// A focus of the window refreshes the block; waits until the answer is drawn.
async function focusRefresh(): Promise<void> {
  const before = statusRequests();
  const chipsBefore = (await chips()).length;
  await main.page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await expect.poll(() => statusRequests()).toBe(before + 1);
  await expect.poll(async () => (await chips()).length).toBe(chipsBefore + 1);
}

async function showBlock(): Promise<void> {
  await main.page.locator("#billing-row").scrollIntoViewIfNeeded();
}

describe("plan block", () => {
  it("draws free, pro, legacy and unknown plans, with the chip for each, on focus refreshes", async () => {
    await account({ plan: "free", used_audio_seconds: 1100, payg_available: false });
    await signedIn();
    expect(await text("#billing-plan")).toBe("Free");
    expect(await main.page.locator("#billing-plan").getAttribute("data-plan")).toBe("free");
    expect(await text("#billing-quota")).toBe("Использовано 18:20 из 20:00 в этом месяце");
    expect(await barWidth()).toBe("92%");
    expect(await barWarn()).toBe("1");
    expect(await visible("#billing-upgrade-btn")).toBe(true);
    expect(await visible("#billing-pro-badge")).toBe(false);
    expect(await visible("#billing-payg")).toBe(false);
    await expect.poll(chips).toEqual([{ label: "Free 18:20/20:00", tone: "warn" }]);
    expect(await main.logText()).toContain("billing UI: plan=free used=1100s/1200s");
    await showBlock();
    await main.shot("21-billing-free");

    // 79.6 %: the bar rounds to 80 and warns, the chip's exact share does not.
    await account({ used_audio_seconds: 955.2 });
    await focusRefresh();
    expect(await barWidth()).toBe("80%");
    expect(await barWarn()).toBe("1");
    expect((await chips()).at(-1)).toEqual({ label: "Free 15:55/20:00", tone: "ok" });

    await account({ monthly_audio_seconds: 0, used_audio_seconds: 59.4 });
    await focusRefresh();
    expect(await text("#billing-quota")).toBe("Использовано 0:59");
    expect(await visible("#billing-progress")).toBe(false);

    const pro = await account({ plan: "pro", used_audio_seconds: 270000 });
    await focusRefresh();
    expect(await text("#billing-plan")).toBe("Pro");
    expect(await main.page.locator("#billing-plan").getAttribute("data-plan")).toBe("pro");
    expect(await text("#billing-quota")).toBe(`Месяц: 4500:00 / 6000:00 · до ${formatLongDate(pro.active_until)}`);
    expect(await visible("#billing-progress")).toBe(true);
    expect(await barWidth()).toBe("75%");
    expect(await barWarn()).toBe("0");
    expect(await visible("#billing-upgrade-btn")).toBe(false);
    expect(await visible("#billing-pro-badge")).toBe(true);
    expect((await chips()).at(-1)).toEqual({ label: "Pro 75%", tone: "ok" });
    await showBlock();
    await main.shot("22-billing-pro");

    await account({ daily_audio_seconds: 600, daily_used_audio_seconds: 59.6, used_audio_seconds: 400000 });
    await focusRefresh();
    expect(await text("#billing-quota")).toBe(
      `Месяц: 6666:40 / 6000:00 · Сегодня: 1:00 / 10:00 · до ${formatLongDate(pro.active_until)}`,
    );
    expect(await barWidth()).toBe("100%");
    expect(await barWarn()).toBe("1");
    expect((await chips()).at(-1)).toEqual({ label: "Pro 100%", tone: "warn" });

    const legacy = await account({ legacy_unlimited: true, daily_audio_seconds: null });
    await focusRefresh();
    expect(await text("#billing-quota")).toBe(`Без ограничений · до ${formatLongDate(legacy.active_until)}`);
    expect(await visible("#billing-progress")).toBe(false);
    expect((await chips()).at(-1)).toEqual({ label: "", tone: "ok" });

    await account({ plan: "team_plus", legacy_unlimited: false, monthly_audio_seconds: 1000, used_audio_seconds: 900 });
    await focusRefresh();
    expect(await text("#billing-plan")).toBe("team_plus");
    expect((await chips()).at(-1)).toEqual({ label: "team_plus 90%", tone: "warn" });
  });

  it("toggles pay-as-you-go once per change after sign-out and sign-in, and ends on what the service holds", async () => {
    await account({
      plan: "free",
      payg_available: true,
      payg_enabled: false,
      kopeks_per_minute: 250,
      monthly_cap_kopeks: 100000,
      used_kopeks_this_month: 0,
    });
    main = await openMainPage(browser());
    await signInWithCode(main, EMAIL);
    await main.page.locator("#logout-btn").click();
    await main.page.locator("#auth-step-email").waitFor();
    await signInWithCode(main, EMAIL);
    const { page } = main;
    const checkbox = page.locator("#billing-payg-checkbox");
    await page.locator("#billing-payg").waitFor();
    expect(await checkbox.isChecked()).toBe(false);
    expect(await text("#billing-payg-meta")).toBe(`Когда включено: 2,5 ₽/мин, до 1${NB}000 ₽ в месяц`);

    await checkbox.click();
    await page.locator("#billing-payg-meta").filter({ hasText: "потрачено" }).waitFor();
    expect(await text("#billing-payg-meta")).toBe(`2,5 ₽/мин · потрачено 0 ₽ из 1${NB}000 ₽ в этом месяце`);
    expect(await checkbox.isChecked()).toBe(true);
    const toggles = main.requests.filter((r) => r.path === "/billing/payg/toggle");
    expect(toggles.map((r) => JSON.parse(r.body ?? ""))).toEqual([{ enabled: true }]);
    expect(await main.logText()).toContain("payg toggle: now ON");
    expect((await dev("/dev/account", { email: EMAIL })).billing.payg.enabled).toBe(true);

    // Money spent turns the chip into the PAYG form, on any plan.
    await account({ used_kopeks_this_month: 12_345_67 });
    await focusRefresh();
    expect(await text("#billing-payg-meta")).toBe(`2,5 ₽/мин · потрачено 12${NB}346 ₽ из 1${NB}000 ₽ в этом месяце`);
    expect((await chips()).at(-1)).toEqual({ label: "PAYG +12346 ₽", tone: "payg" });
    await page.locator("#billing-row").scrollIntoViewIfNeeded();
    await main.shot("23-billing-payg");

    // A refused change is undone by the refresh that follows.
    await dev("/dev/faults", { path: "/billing/payg/toggle", status: 500, body: "storage down", content_type: "text/plain" });
    const before = statusRequests();
    await checkbox.click();
    await expect.poll(() => statusRequests()).toBe(before + 1);
    await expect.poll(() => checkbox.isChecked()).toBe(true);
    expect(await main.logText()).toContain("payg toggle: HTTP 500 storage down");
    expect((await dev("/dev/account", { email: EMAIL })).billing.payg.enabled).toBe(true);
  });
});

describe("upgrade", () => {
  it("opens the checkout page, and the watch turns the block into Pro with its toast once the page is visited", async () => {
    await account({ plan: "free", used_audio_seconds: 300 });
    await signedIn();
    const { page } = main;
    await page.locator("#billing-upgrade-btn").click();

    await expect.poll(async () => (await main.calls("opener:open_url")).length).toBe(1);
    const url = String((await main.calls("opener:open_url"))[0].args.url);
    expect(url.startsWith(`${SERVICE_URL}/checkout/`)).toBe(true);
    const checkout = main.requests.filter((r) => r.path === "/billing/checkout");
    expect(checkout.map((r) => JSON.parse(r.body ?? ""))).toEqual([{ plan: "pro_monthly" }]);
    // The start-up update check has toasts of its own: this one is the checkout's.
    const info = page.locator(".toast--info", { hasText: "Открыли страницу оплаты" });
    await info.waitFor();
    expect(await info.innerText()).toContain("Открыли страницу оплаты");
    expect(await info.innerText()).toContain("Вернитесь сюда после оплаты — статус обновится автоматически.");
    expect(await main.logText()).toContain("opened checkout page in system browser");

    // Still free on the first poll: the watch goes on.
    const polled = statusRequests();
    await expect.poll(() => statusRequests(), { timeout: 8000 }).toBeGreaterThan(polled);
    expect(await text("#billing-plan")).toBe("Free");

    // The user pays in the browser.
    const visit = await fetch(url);
    expect(visit.status).toBe(200);

    const success = page.locator(".toast--success");
    await success.waitFor({ timeout: 8000 });
    expect(await success.innerText()).toContain("Тариф Pro активирован");
    expect(await success.innerText()).toContain("Безлимит на распознавание включён.");
    await page.locator("#billing-plan").filter({ hasText: "Pro" }).waitFor();
    expect(await visible("#billing-pro-badge")).toBe(true);
    expect(await visible("#billing-upgrade-btn")).toBe(false);
    expect(await main.logText()).toContain("Pro plan activated");
    await main.shot("24-billing-upgraded");

    // The watch has stopped: no more polls.
    const after = statusRequests();
    await page.waitForTimeout(3500);
    expect(statusRequests()).toBe(after);
  });

  it("shows the error toast when the service refuses the checkout", async () => {
    await account({ plan: "free" });
    await signedIn();
    await dev("/dev/faults", { path: "/billing/checkout", status: 503, body: "оплата недоступна", content_type: "text/plain" });
    await main.page.locator("#billing-upgrade-btn").click();
    const toast = main.page.locator(".toast--error");
    await toast.waitFor();
    expect(await toast.locator(".toast__title").innerText()).toBe("Не удалось открыть оплату");
    expect(await toast.locator(".toast__message").innerText()).toBe("503: оплата недоступна");
    expect(await main.logText()).toContain("upgrade failed: 503: оплата недоступна");
    expect(await main.page.locator(".toast--info", { hasText: "Открыли страницу оплаты" }).count()).toBe(0);
    expect(await visible("#billing-checkout-link")).toBe(false);
  });

  it("offers the checkout link to copy when no browser opens it", async () => {
    await account({ plan: "free" });
    await signedIn();
    await main.setNative({ failing: { "opener:open_url": "open https://x: Operation not supported" } });
    await main.page.locator("#billing-upgrade-btn").click();
    const toast = main.page.locator(".toast--error");
    await toast.waitFor();
    expect(await toast.locator(".toast__title").innerText()).toBe("Не удалось открыть браузер");
    expect(await toast.innerText()).not.toContain("Operation not supported");
    expect(await main.logText()).toContain("upgrade failed: open https://x: Operation not supported");
    const [{ args }] = await main.calls("opener:open_url");
    expect(await visible("#billing-checkout-link")).toBe(true);
    expect(await main.page.locator("#billing-checkout-url").inputValue()).toBe(args.url);
    await main.shot("25-billing-no-browser");
    await main.page.locator("#billing-checkout-copy").click();
    await main.page.locator("#billing-checkout-copy", { hasText: "Скопировано" }).waitFor();
    expect((await main.calls("clipboard_set")).map((c) => c.args.text)).toEqual([args.url]);
  });

  it("asks 40 times over two minutes and ends silently when the plan becomes another paid one", async () => {
    await account({ plan: "free" });
    await signedIn();
    const { page } = main;
    await page.clock.install();
    await page.locator("#billing-upgrade-btn").click();
    await expect.poll(async () => (await main.calls("opener:open_url")).length).toBe(1);
    await account({ plan: "ultra" });

    const before = statusRequests();
    await page.clock.runFor(121_000);
    await expect.poll(() => statusRequests()).toBe(before + 40);
    await page.clock.runFor(30_000);
    await page.waitForTimeout(500);
    expect(statusRequests()).toBe(before + 40);
    expect(await page.locator(".toast--success").count()).toBe(0);
    expect(await text("#billing-plan")).toBe("Free");
    expect(await main.logText()).not.toContain("Pro plan activated");
  });
});
