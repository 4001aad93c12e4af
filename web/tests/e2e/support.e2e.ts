import { describe, expect, it } from "vitest";
import { dev, openMainPage, signInWithCode, type MainPage, useBrowser } from "./harness";

let main: MainPage;
const browser = useBrowser(() => {
  testStartMinute = nowHhMm();
});

const EMAIL = "support@example.com";
const text = (selector: string) => main.page.locator(selector).innerText();
const visible = (selector: string) => main.page.locator(selector).isVisible();
const supportRequests = (path: string) => main.requests.filter((r) => r.path === path);
const nowHhMm = () => new Intl.DateTimeFormat("ru-RU", { hour: "2-digit", minute: "2-digit" }).format(new Date());
// The times something written during this test may show: the minute can turn between writing
// and looking, so the test's first minute or the present one.
let testStartMinute = "";
const justNow = (prefix = "") => [...new Set([testStartMinute, nowHhMm()])].map((t) => prefix + t);

async function signedIn(): Promise<void> {
  const session = await dev("/dev/session", { email: EMAIL });
  main = await openMainPage(browser(), { token: session.token, email: EMAIL });
  await main.page.locator("#app-version").filter({ hasNotText: "…" }).waitFor();
}

const row = (id: string) => main.page.locator(`.support-ticket[data-ticket-id="${id.replace(/["\\]/g, "\\$&")}"]`);

async function openTickets(): Promise<void> {
  await main.page.locator("#support-tickets-btn").click();
  await main.page.locator("#support-tickets-loading").waitFor({ state: "hidden" });
}

describe("new request", () => {
  it("refuses blanks, limits the fields, sends a request with markup, and lists it literally", async () => {
    main = await openMainPage(browser());
    // Signed out and in again: the buttons must still toggle once per click.
    await signInWithCode(main, EMAIL);
    await main.page.locator("#logout-btn").click();
    await main.page.locator("#auth-step-email").waitFor();
    await signInWithCode(main, EMAIL);
    const { page } = main;

    await page.locator("#support-btn").click();
    await page.locator("#support-panel").waitFor();
    expect(await text("#support-email-display")).toBe(EMAIL);
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("support-subject");

    await page.locator("#support-subject").fill("   ");
    await page.locator("#support-body").fill("Текст");
    await page.locator("#support-submit").click();
    expect(await text("#support-subject + .field-check")).toBe("Введите тему");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("support-subject");
    expect(supportRequests("/api/support")).toHaveLength(0);

    // A pasted text longer than the service takes is kept whole, counted, and refused with a reason.
    await page.locator("#support-subject").fill("x".repeat(250));
    expect(await page.locator("#support-subject").inputValue()).toBe("x".repeat(250));
    expect(await visible("#support-subject + .field-check")).toBe(false);
    await page.locator("#support-body").fill("y".repeat(10_050));
    expect(await page.locator("#support-body").inputValue()).toHaveLength(10_050);
    const counters = page.locator("#support-form .field-counter:visible");
    expect(await counters.allInnerTexts()).toEqual([
      "250 / 200 — на 50 больше, чем можно отправить",
      expect.stringMatching(/^10\s050 \/ 9\s\d{3} — на \d+ больше, чем можно отправить$/),
    ]);
    await page.locator("#support-submit").click();
    expect(await page.locator("#support-form .field-check:visible").allInnerTexts()).toEqual([
      "Тема — не длиннее 200 символов, сейчас 250",
      expect.stringMatching(/^Текст — не длиннее 9\s\d{3} символов, сейчас 10\s050$/),
    ]);
    expect(supportRequests("/api/support")).toHaveLength(0);

    const subject = '<b>Не вставляет</b> & <img src=x onerror="alert(1)">';
    await page.locator("#support-subject").fill(`  ${subject}  `);
    await page.locator("#support-body").fill("Строка один\nСтрока два");
    expect(await counters.count()).toBe(0);
    expect(await page.locator("#support-form .field-check:visible").count()).toBe(0);
    await page.locator("#support-panel").scrollIntoViewIfNeeded();
    await main.shot("31-support-new-request");
    await page.locator("#support-submit").click();
    await page.locator("#support-success").waitFor();
    expect(await text("#support-success")).toBe("Обращение отправлено. Ответ придёт на ваш email.");
    expect(await visible("#support-error")).toBe(false);
    expect(await page.locator("#support-subject").inputValue()).toBe("");
    expect(await page.locator("#support-body").inputValue()).toBe("");
    expect(await text("#support-submit")).toBe("Отправить");
    const systemLine = await text("#support-attach-line");
    expect(systemLine).toMatch(/^Версия: 2\.0\.0-45, система: Linux/);
    expect(supportRequests("/api/support").map((r) => JSON.parse(r.body ?? ""))).toEqual([
      { subject, body: `Строка один\nСтрока два\n\n${systemLine}` },
    ]);
    expect(await visible("#support-panel")).toBe(true);

    // The next request: the last one's line goes as it is typed; unticked, nothing is added.
    await page.locator("#support-subject").fill("Ещё");
    expect(await visible("#support-success")).toBe(false);
    await page.locator("#support-body").fill("Без версии");
    await page.locator("#support-attach").uncheck();
    await page.locator("#support-submit").click();
    await page.locator("#support-success").waitFor();
    expect(JSON.parse(supportRequests("/api/support")[1].body ?? "")).toEqual({ subject: "Ещё", body: "Без версии" });

    await openTickets();
    const rows = page.locator(".support-ticket").filter({ hasNotText: "Ещё" });
    expect(await rows.count()).toBe(1);
    expect(await rows.locator(".support-ticket__subject").innerText()).toBe(subject);
    expect(await rows.locator("b, img").count()).toBe(0);
    expect(await rows.locator(".support-ticket__badge").innerText()).toBe("Открыт");
    expect(await rows.locator(".support-ticket__badge").getAttribute("class")).toContain("support-ticket__badge--open");
    expect(justNow()).toContain(await rows.locator(".support-ticket__time").innerText());

    await page.locator("#support-cancel").click();
    expect(await visible("#support-panel")).toBe(false);
    await page.locator("#support-tickets-btn").click();
    expect(await visible("#support-tickets-panel")).toBe(false);
  });

  it("shows the service's error and keeps what was typed", async () => {
    await signedIn();
    await dev("/dev/faults", { path: "/api/support", method: "POST", status: 503, body: { error: "Поддержка недоступна" } });
    await main.page.locator("#support-btn").click();
    await main.page.locator("#support-subject").fill("Тема");
    await main.page.locator("#support-body").fill("Текст");
    await main.page.locator("#support-submit").click();
    await main.page.locator("#support-error").waitFor();
    expect(await text("#support-error")).toBe("Поддержка недоступна");
    expect(await main.page.locator("#support-subject").inputValue()).toBe("Тема");
    expect(await visible("#support-success")).toBe(false);
  });
});

describe("ticket list", () => {
  it("shows the empty view, and the error view on a failure", async () => {
    await signedIn();
    await openTickets();
    expect(await text("#support-tickets-empty")).toBe(
      "Обращений пока нет. Используйте кнопку «Написать» чтобы создать первое.",
    );
    expect(await visible("#support-tickets-list")).toBe(false);

    await dev("/dev/faults", { path: "/api/support/me", status: 500, body: "oops", content_type: "text/plain" });
    await main.page.locator("#support-tickets-btn").click();
    await main.page.locator("#support-tickets-btn").click();
    await main.page.locator("#support-tickets-error").waitFor();
    expect(await text("#support-tickets-error")).toBe("HTTP 500");
    expect(await visible("#support-tickets-empty")).toBe(false);
  });

  it("opens a conversation with one request for three clicks, shows support's reply, replies, and keeps line breaks", async () => {
    await dev("/dev/support/ticket", { email: EMAIL, id: "t-1", subject: "Вставка", body: "Первая строка\nВторая строка" });
    await dev("/dev/support/reply", { id: "t-1", body: "Здравствуйте!\nПопробуйте ещё раз." });
    await dev("/dev/support/ticket", {
      email: EMAIL,
      id: "t-closed",
      subject: "Старый вопрос",
      body: "Решено",
      status: "closed",
    });
    await signedIn();
    const { page } = main;
    await openTickets();
    expect(await page.locator(".support-ticket__subject").allInnerTexts()).toContain("Вставка");
    expect(await row("t-1").locator(".support-ticket__badge").innerText()).toBe("В работе");

    const head = row("t-1").locator(".support-ticket__head");
    const conversation = row("t-1").locator(".support-ticket__conversation");
    await head.click();
    await conversation.locator(".support-reply").waitFor();
    await head.click();
    expect(await conversation.isVisible()).toBe(false);
    await head.click();
    expect(await conversation.isVisible()).toBe(true);
    expect(supportRequests("/api/support/t-1")).toHaveLength(1);

    const messages = conversation.locator(".support-message");
    expect(await messages.count()).toBe(2);
    expect(justNow("Вы — ")).toContain(await messages.nth(0).locator(".support-message__author").innerText());
    expect(await messages.nth(0).locator(".support-message__body").innerText()).toBe("Первая строка\nВторая строка");
    expect(justNow("Поддержка — ")).toContain(await messages.nth(1).locator(".support-message__author").innerText());
    expect(await messages.nth(1).getAttribute("class")).toContain("support-message--admin");
    expect(await messages.nth(1).locator(".support-message__body").innerText()).toBe("Здравствуйте!\nПопробуйте ещё раз.");
    expect(await conversation.locator("textarea").getAttribute("placeholder")).toBe("Ваш ответ…");

    // An empty reply is not sent; the field says why.
    await conversation.locator("button", { hasText: "Ответить" }).click();
    expect(await conversation.locator("textarea + .field-check").innerText()).toBe("Напишите ответ");
    expect(supportRequests("/api/support/t-1/reply")).toHaveLength(0);

    await conversation.locator("textarea").fill("  Спасибо,\nполучилось  ");
    await conversation.locator("button", { hasText: "Ответить" }).click();
    await expect.poll(() => messages.count()).toBe(3);
    expect(justNow("Вы — ")).toContain(await messages.nth(2).locator(".support-message__author").innerText());
    expect(await messages.nth(2).locator(".support-message__body").innerText()).toBe("Спасибо,\nполучилось");
    expect(await conversation.locator("textarea").inputValue()).toBe("");
    expect(supportRequests("/api/support/t-1/reply").map((r) => JSON.parse(r.body ?? ""))).toEqual([
      { body: "Спасибо,\nполучилось" },
    ]);
    // The reply sits above the form.
    expect(await conversation.locator(".support-message + .support-reply").count()).toBe(1);

    const closed = row("t-closed");
    await closed.locator(".support-ticket__head").click();
    await closed.locator(".support-ticket__closed").waitFor();
    expect(await closed.locator(".support-ticket__closed").innerText()).toBe(
      "Тикет закрыт. Чтобы продолжить — создайте новый через «Написать».",
    );
    expect(await closed.locator("form, textarea").count()).toBe(0);
    expect(await closed.locator(".support-ticket__badge").innerText()).toBe("Закрыт");
    await page.locator("#support-tickets-panel").scrollIntoViewIfNeeded();
    await main.shot("32-support-tickets");
  });

  it("treats a 2xx reply answer without the reply as a failure, and round-trips an id with / and ?", async () => {
    const id = "a/b?c=1";
    await dev("/dev/support/ticket", { email: EMAIL, id, subject: "Странный номер", body: "Текст обращения" });
    await signedIn();
    await openTickets();
    const conversation = row(id).locator(".support-ticket__conversation");
    await row(id).locator(".support-ticket__head").click();
    await conversation.locator(".support-reply").waitFor();
    expect(await conversation.locator(".support-message__body").innerText()).toBe("Текст обращения");
    expect(supportRequests("/api/support/a%2Fb%3Fc%3D1")).toHaveLength(1);

    await dev("/dev/faults", { path: "/api/support/a%2Fb%3Fc%3D1/reply", status: 200, body: { ok: true } });
    await conversation.locator("textarea").fill("Первый ответ");
    await conversation.locator("button", { hasText: "Ответить" }).click();
    const error = conversation.locator(".support-reply .message--error");
    await error.waitFor();
    expect(await error.innerText()).toBe("HTTP 200");
    expect(await conversation.locator(".support-message").count()).toBe(1);
    expect(await conversation.locator("textarea").inputValue()).toBe("Первый ответ");

    await conversation.locator("button", { hasText: "Ответить" }).click();
    await expect.poll(() => conversation.locator(".support-message").count()).toBe(2);
    expect(await error.isVisible()).toBe(false);
    expect(supportRequests("/api/support/a%2Fb%3Fc%3D1/reply")).toHaveLength(2);
    expect(await conversation.locator(".support-message__body").nth(1).innerText()).toBe("Первый ответ");
  });
});

describe("another account", () => {
  it("signing out takes everything of the account off the window; the next one starts clean", async () => {
    const A = "first.account@example.com";
    const B = "second.account@example.com";
    await dev("/dev/support/ticket", { email: A, id: "t-a", subject: "Тема первого аккаунта", body: "Текст первого" });
    main = await openMainPage(browser());
    const { page } = main;
    await signInWithCode(main, A);

    // A leaves with everything open and half typed.
    await page.locator("#support-btn").click();
    await page.locator("#support-subject").fill("Черновик первого");
    await page.locator("#support-body").fill("Недописанный текст первого");
    await openTickets();
    await row("t-a").locator(".support-ticket__head").click();
    await row("t-a").locator(".support-reply textarea").fill("Ответ первого");
    await page.locator("#set-password-btn").click();
    await page.locator("#set-password-new").fill("secret-of-first");
    await page.locator("#billing-row").waitFor();
    await page.locator("#logout-btn").click();
    await page.locator("#auth-step-email").waitFor();
    expect(await page.locator("#auth-email").inputValue()).toBe("");
    // The overlay's chip goes with the plan block.
    const chips = (await main.calls("event:emit_to")).filter((c) => c.args.event === "overlay-quota");
    expect(chips.at(-1)?.args.payload).toEqual({ label: "", tone: "ok" });

    await signInWithCode(main, B);
    await page.locator("#billing-row").waitFor();
    const traces = await page.evaluate(() => ({
      text: document.body.textContent ?? "",
      values: [...document.querySelectorAll<HTMLInputElement | HTMLTextAreaElement>("input, textarea")].map((f) => f.value),
    }));
    for (const trace of [A, "первого", "secret-of-first"]) {
      expect(traces.text).not.toContain(trace);
      expect(traces.values.join("\n")).not.toContain(trace);
    }
    expect(await visible("#support-panel")).toBe(false);
    expect(await visible("#support-tickets-panel")).toBe(false);
    expect(await visible("#set-password-panel")).toBe(false);

    // B's own support works: its list, and a reply address of its own.
    await openTickets();
    expect(await visible("#support-tickets-empty")).toBe(true);
    await page.locator("#support-btn").click();
    expect(await text("#support-email-display")).toBe(B);
  });
});
