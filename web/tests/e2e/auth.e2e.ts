import { describe, expect, it } from "vitest";
import {
  createAccount,
  dev,
  lastCode,
  openMainPage,
  SERVICE_URL,
  signInWithCode,
  type MainPage,
  useBrowser,
} from "./harness";

let main: MainPage;
const browser = useBrowser();

const visible = (selector: string) => main.page.locator(selector).isVisible();
const text = (selector: string) => main.page.locator(selector).innerText();

describe("sign-in by code", () => {
  it("sends the typed address trimmed and lower-cased, and signs in with the mailed code", async () => {
    main = await openMainPage(browser());
    const { page } = main;
    await page.locator("#auth-step-email").waitFor();
    expect(await visible("#app-main")).toBe(false);
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("auth-email");
    await main.shot("01-sign-in-email");

    await page.locator("#auth-email").fill("  New.User@Example.COM ");
    await page.locator("#auth-email-submit").click();
    await page.locator("#auth-step-code").waitFor();
    expect(await text("#auth-code-hint")).toBe("Код отправлен на new.user@example.com. Действует 10 минут.");
    expect(await visible("#auth-step-email")).toBe(false);
    expect(main.requests.map((r) => [r.path, r.body])).toEqual([
      ["/auth/check-email", '{"email":"new.user@example.com"}'],
      ["/auth/request", '{"email":"new.user@example.com"}'],
    ]);
    await main.shot("02-sign-in-code");

    await page.locator("#auth-code").fill(await lastCode("new.user@example.com"));
    await page.locator("#auth-code-submit").click();
    await page.locator("#app-main").waitFor();
    await page.locator("#app-version").filter({ hasText: "v2.0.0-45" }).waitFor();

    expect(await visible("#auth-gate")).toBe(false);
    expect(await text("#account-email")).toBe("new.user@example.com");
    const [stored] = await main.calls("set_auth_session");
    expect(stored.args.email).toBe("new.user@example.com");
    expect(String(stored.args.token).length).toBeGreaterThan(10);
    // The stored token really is the service's session.
    const status = await fetch(`${SERVICE_URL}/billing/status`, { headers: { Authorization: `Bearer ${stored.args.token}` } });
    expect(status.status).toBe(200);

    expect(await visible("#set-password-banner")).toBe(true);
    expect(await text("#set-password-btn")).toBe("Установить пароль");
    expect(await text("#hotkey-hint")).toBe("F5");
    expect(await text("#hotkey-picker-label")).toBe("F5");
    expect(await page.locator("#style-picker").inputValue()).toBe("clean");
    expect(await text("#style-hint")).toBe("Снять «эээ», расставить пунктуацию, разбить на абзацы");
    expect(await visible("#accessibility-row")).toBe(false);
    expect(await main.logText()).toContain("accessibility: OK");
    await page.evaluate(() => window.scrollTo(0, 0));
    await main.shot("03-signed-in");
  });

  it("shows the service's error for a wrong code and keeps the step; the form refuses five digits and letters", async () => {
    main = await openMainPage(browser());
    const { page } = main;
    await page.locator("#auth-email").fill("wrong@example.com");
    await page.locator("#auth-email-submit").click();
    await page.locator("#auth-step-code").waitFor();
    const good = await lastCode("wrong@example.com");
    const bad = good === "000000" ? "111111" : "000000";

    await page.locator("#auth-code").fill(bad);
    await page.locator("#auth-code-submit").click();
    await page.locator("#auth-code-error").waitFor();
    expect(await text("#auth-code-error")).toBe("Неверный код. Осталось попыток: 4");
    expect(await page.locator("#auth-code-submit").innerText()).toBe("Войти");
    expect(await page.locator("#auth-code").inputValue()).toBe(bad);
    await main.shot("04-sign-in-code-error");

    const verifies = () => main.requests.filter((r) => r.path === "/auth/verify").length;
    for (const [refused, why] of [["12345", "Код состоит из 6 цифр"], ["12a456", "Код состоит из 6 цифр"], ["", "Введите код из письма"]]) {
      await page.locator("#auth-code").fill(refused);
      await page.locator("#auth-code-submit").click();
      expect(await text("#auth-code + .field-check")).toBe(why);
    }
    expect(verifies()).toBe(1);
    // Editing the code takes the line away.
    await page.locator("#auth-code").pressSequentially("1");
    expect(await visible("#auth-code + .field-check")).toBe(false);
  });

  it("resends the code within the service's limits: a wait counted down, open at once once the code is spent", async () => {
    main = await openMainPage(browser());
    const { page } = main;
    const email = "resend@example.com";
    const resend = page.locator("#auth-resend");
    const mailed = () => dev(`/dev/last-code?email=${email}`);
    await page.locator("#auth-email").fill(email);
    await page.locator("#auth-email-submit").click();
    await page.locator("#auth-step-code").waitFor();
    const first = await mailed();
    expect(await resend.isEnabled()).toBe(true);
    expect(await resend.innerText()).toBe("Отправить код ещё раз");

    // The code just mailed is good: the service refuses another and says how long to wait.
    await resend.click();
    await page.locator("#auth-code-error").waitFor();
    expect(await text("#auth-code-error")).toMatch(/^Код уже отправлен\. Новый можно запросить через \d+ с$/);
    expect(await resend.innerText()).toMatch(/^Отправить код ещё раз через \d+ с$/);
    expect(await resend.isDisabled()).toBe(true);
    await main.shot("16-resend-wait");

    // Back and forth with the same address: the code step again, the good code still counts.
    await page.locator("#auth-back").click();
    await page.locator("#auth-email").fill(email);
    await page.locator("#auth-email-submit").click();
    await page.locator("#auth-step-code").waitFor();
    expect(await text("#auth-code-hint")).toBe(`Код уже отправлен на ${email}. Действует 10 минут.`);
    expect(await resend.isDisabled()).toBe(true);
    expect(await mailed()).toEqual(first);

    const wrong = first.code === "000000" ? "111111" : "000000";
    for (let i = 0; i < 5; i++) {
      await page.locator("#auth-code").fill(wrong);
      await page.locator("#auth-code-submit").click();
      await page.locator("#auth-code-submit:not([disabled])").waitFor();
    }
    expect(await text("#auth-code-error")).toBe("Слишком много попыток. Запросите новый код.");
    expect(await resend.isEnabled()).toBe(true);
    expect(await resend.innerText()).toBe("Отправить код ещё раз");

    await resend.click();
    await page.locator("#auth-code-hint").filter({ hasText: "Новый код" }).waitFor();
    expect(await text("#auth-code-hint")).toBe(`Новый код отправлен на ${email}. Действует 10 минут.`);
    expect(await visible("#auth-code-error")).toBe(false);
    expect(await page.locator("#auth-code").inputValue()).toBe("");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("auth-code");
    const second = await mailed();
    expect(second).toMatchObject({ tries_left: 5, used: false });
    expect(second.sent_at).not.toBe(first.sent_at);
    expect(main.requests.filter((r) => r.path === "/auth/request")).toHaveLength(4);

    await page.locator("#auth-code").fill(second.code);
    await page.locator("#auth-code-submit").click();
    await page.locator("#app-main").waitFor();
  });

  it("counts a 200 answer without user as a failure", async () => {
    await dev("/dev/faults", { method: "POST", path: "/auth/verify", status: 200, body: { token: "t-without-user" } });
    main = await openMainPage(browser());
    const { page } = main;
    await page.locator("#auth-email").fill("nouser@example.com");
    await page.locator("#auth-email-submit").click();
    await page.locator("#auth-step-code").waitFor();
    await page.locator("#auth-code").fill(await lastCode("nouser@example.com"));
    await page.locator("#auth-code-submit").click();
    await page.locator("#auth-code-error").waitFor();
    expect(await text("#auth-code-error")).toBe("HTTP 200");
    expect(await visible("#app-main")).toBe(false);
    expect(await main.calls("set_auth_session")).toEqual([]);
  });

  it("keeps the service's spelling of the address", async () => {
    // A token the service knows (the plan refresh after sign-in would sign out an unknown one).
    const canned = await dev("/dev/session", { email: "ivan.petrov@example.com" });
    await dev("/dev/faults", {
      method: "POST",
      path: "/auth/verify",
      status: 200,
      body: { token: canned.token, user: { email: "Ivan.Petrov@Example.com" } },
    });
    main = await openMainPage(browser());
    const { page } = main;
    await page.locator("#auth-email").fill("ivan.petrov@example.com");
    await page.locator("#auth-email-submit").click();
    await page.locator("#auth-code").fill("123456");
    await page.locator("#auth-code-submit").click();
    await page.locator("#app-main").waitFor();
    expect(await text("#account-email")).toBe("Ivan.Petrov@Example.com");
    expect((await main.calls("set_auth_session"))[0].args).toEqual({ token: canned.token, email: "Ivan.Petrov@Example.com" });
  });
});

describe("field checks", () => {
  it("every form is checked in the product's words, never by the web view's own hints", async () => {
    main = await openMainPage(browser());
    const { page } = main;
    // With novalidate nowhere missing, the web view has no form of its own to hint at.
    const formsLeftToTheWebView = () =>
      page.evaluate(() => [...document.querySelectorAll("form")].filter((f) => !f.noValidate).map((f) => f.id || f.className));
    const lineUnder = (id: string) => text(`#${id} + .field-check`);
    const focused = () => page.evaluate(() => document.activeElement?.id);

    for (const [typed, why] of [["", "Введите адрес электронной почты"], ["name@example", "Адрес выглядит неполным — проверьте его"]]) {
      await page.locator("#auth-email").fill(typed);
      await page.locator("#auth-email-submit").click();
      expect(await lineUnder("auth-email")).toBe(why);
      expect(await focused()).toBe("auth-email");
    }
    expect(main.requests).toEqual([]);

    await createAccount("checks@example.com", "password1");
    await page.locator("#auth-email").fill("checks@example.com");
    expect(await visible("#auth-email + .field-check")).toBe(false);
    await page.locator("#auth-email-submit").click();
    await page.locator("#auth-step-password").waitFor();
    await page.locator("#auth-password-submit").click();
    expect(await lineUnder("auth-password")).toBe("Введите пароль");
    await page.locator("#auth-password").fill("password1");
    await page.locator("#auth-password-submit").click();
    await page.locator("#app-main").waitFor();

    await page.locator("#set-password-btn").click();
    await page.locator("#set-password-save").click();
    expect(await lineUnder("set-password-new")).toBe("Введите пароль");
    expect(await focused()).toBe("set-password-new");

    await page.locator("#support-btn").click();
    await page.locator("#support-submit").click();
    expect(await lineUnder("support-subject")).toBe("Введите тему");
    expect(await lineUnder("support-body")).toBe("Опишите, что случилось");
    expect(await focused()).toBe("support-subject");
    await main.shot("15-field-checks");

    expect(await formsLeftToTheWebView()).toEqual([]);
  });
});

describe("sign-in links", () => {
  const LINK_REFUSED = "Ссылка для входа недействительна или устарела.";
  const toast = (title: string) => main.page.locator("#toast-container .toast__title", { hasText: title });

  it("signed out, even on the code step: signs in as the account the service names, not the link's", async () => {
    main = await openMainPage(browser());
    const { page } = main;
    await page.locator("#auth-email").fill("typed@example.com");
    await page.locator("#auth-email-submit").click();
    await page.locator("#auth-step-code").waitFor();
    const link = await dev("/dev/session", { email: "link@example.com" });
    await main.emit("auth-deep-link", { token: link.token, email: "someone.else@example.com" });
    await page.locator("#app-main").waitFor();
    expect(await text("#account-email")).toBe("link@example.com");
    expect(await main.native()).toMatchObject({ token: link.token, email: "link@example.com" });
    expect(main.requests.filter((r) => r.path === "/auth/me")).toHaveLength(1);
    expect(await visible("#link-sign-in")).toBe(false);
    expect(await main.logText()).not.toContain(link.token);
  });

  it("signed in: a link of another session asks, naming the service's account; Отмена changes nothing, Войти switches", async () => {
    const mine = await dev("/dev/session", { email: "me@example.com" });
    main = await openMainPage(browser(), { token: mine.token, email: "me@example.com" });
    const { page } = main;
    await page.locator("#app-version").filter({ hasText: "v2.0.0-45" }).waitFor();
    // Another account's token under this account's address: the window must not believe the address.
    const other = await dev("/dev/session", { email: "other@example.com" });
    const link = { token: other.token, email: "me@example.com" };

    await main.emit("auth-deep-link", link);
    await page.locator("#link-sign-in").waitFor();
    expect(await text("#link-sign-in-text")).toBe("Войти как other@example.com?");
    expect(await text("#account-email")).toBe("me@example.com");
    await main.shot("11-link-offer");
    await page.locator("#link-sign-in-cancel").click();
    expect(await visible("#link-sign-in")).toBe(false);
    expect(await text("#account-email")).toBe("me@example.com");
    expect(await main.native()).toMatchObject({ token: mine.token, email: "me@example.com" });
    expect(await main.calls("set_auth_session")).toEqual([]);
    expect(await main.calls("history_clear")).toEqual([]);

    await main.emit("auth-deep-link", link);
    await page.locator("#link-sign-in").waitFor();
    await page.locator("#link-sign-in-accept").click();
    await page.locator("#account-email").filter({ hasText: "other@example.com" }).waitFor();
    expect(await visible("#link-sign-in")).toBe(false);
    // the first account's recent texts are not shown to the second
    expect(await main.calls("history_clear")).toHaveLength(1);
    expect(await main.native()).toMatchObject({ token: other.token, email: "other@example.com" });
    expect((await main.calls("set_auth_session")).map((c) => c.args)).toEqual([{ token: other.token, email: "other@example.com" }]);
  });

  it("a token the service refuses stores nothing and signs nobody out; the window says the link is not valid", async () => {
    const mine = await dev("/dev/session", { email: "stays@example.com" });
    for (const signedIn of [true, false]) {
      main = await openMainPage(browser(), signedIn ? { token: mine.token, email: "stays@example.com" } : {});
      const { page } = main;
      await page.locator(signedIn ? "#app-main" : "#auth-step-email").waitFor();
      const refusals = async () => (await main.logText()).split("sign-in link refused by the service").length - 1;
      for (const [i, junk] of ["junk-token", "f".repeat(64)].entries()) {
        await main.emit("auth-deep-link", { token: junk, email: "stays@example.com" });
        await toast(LINK_REFUSED).first().waitFor();
        // The first link's toast is still up: the count says this link's answer has come back,
        // so the fault below cannot meet it.
        await expect.poll(refusals).toBe(i + 1);
      }
      // A 200 that names no account is no session either, whatever the token.
      await dev("/dev/faults", { method: "GET", path: "/auth/me", status: 200, body: { user: {} } });
      await main.emit("auth-deep-link", { token: (await dev("/dev/session", { email: "real@example.com" })).token, email: "" });
      await expect.poll(refusals).toBe(3);
      if (signedIn) await main.shot("12-link-refused");
      expect(await visible(signedIn ? "#app-main" : "#auth-gate")).toBe(true);
      expect(await visible("#link-sign-in")).toBe(false);
      expect(await main.native()).toMatchObject(signedIn ? { token: mine.token, email: "stays@example.com" } : { token: null, email: null });
      expect(await main.calls("set_auth_session")).toEqual([]);
      expect(await main.calls("clear_auth_session")).toEqual([]);
      expect(main.requests.filter((r) => r.path === "/auth/logout")).toEqual([]);
      if (signedIn) await main.close();
    }
    // The session itself is untouched at the service too.
    const status = await fetch(`${SERVICE_URL}/billing/status`, { headers: { Authorization: `Bearer ${mine.token}` } });
    expect(status.status).toBe(200);
  });

  it("the link of the session already in use asks nothing and sends nothing", async () => {
    const mine = await dev("/dev/session", { email: "same@example.com" });
    main = await openMainPage(browser(), { token: mine.token, email: "same@example.com" });
    const { page } = main;
    await page.locator("#app-version").filter({ hasText: "v2.0.0-45" }).waitFor();
    await main.emit("auth-deep-link", { token: mine.token, email: "same@example.com" });
    // A refused link queued behind it proves the first was taken and finished.
    await main.emit("auth-deep-link", { token: "junk-token", email: "" });
    await toast(LINK_REFUSED).waitFor();
    expect(main.requests.filter((r) => r.path === "/auth/me")).toHaveLength(1);
    expect(await visible("#link-sign-in")).toBe(false);
    expect(await main.calls("set_auth_session")).toEqual([]);
  });
});

describe("sign-in by password", () => {
  it("asks for the password of an account that has one, shows a wrong one's error, then signs in", async () => {
    await createAccount("pass@example.com", "correct horse");
    main = await openMainPage(browser());
    const { page } = main;
    await page.locator("#auth-email").fill("Pass@Example.com");
    await page.locator("#auth-email-submit").click();
    await page.locator("#auth-step-password").waitFor();
    expect(await text("#auth-password-hint")).toBe("Аккаунт pass@example.com.");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("auth-password");
    await main.shot("05-sign-in-password");

    await page.locator("#auth-password").fill("wrong password");
    await page.locator("#auth-password-submit").click();
    await page.locator("#auth-password-error").waitFor();
    expect(await text("#auth-password-error")).toBe("Неверный email или пароль");
    await main.shot("06-sign-in-password-error");

    await page.locator("#auth-password").fill("correct horse");
    await page.locator("#auth-password-submit").click();
    await page.locator("#app-main").waitFor();
    await page.locator("#app-version").filter({ hasText: "v2.0.0-45" }).waitFor();
    expect(await page.locator("#auth-password").inputValue()).toBe("");
    expect(await text("#set-password-btn")).toBe("Сменить пароль");
    expect(await page.locator("#set-password-btn").getAttribute("data-has")).toBe("1");
    expect(await visible("#set-password-banner")).toBe(false);
  });

  it("switches to a code from the password step, and back to the e-mail step", async () => {
    await createAccount("both@example.com", "password1");
    main = await openMainPage(browser());
    const { page } = main;
    await page.locator("#auth-email").fill("both@example.com");
    await page.locator("#auth-email-submit").click();
    await page.locator("#auth-step-password").waitFor();
    await page.locator("#auth-password").fill("partial");
    await page.locator("#auth-back-from-password").click();
    await page.locator("#auth-step-email").waitFor();
    expect(await page.locator("#auth-email").inputValue()).toBe("both@example.com");

    await page.locator("#auth-email-submit").click();
    await page.locator("#auth-step-password").waitFor();
    expect(await page.locator("#auth-password").inputValue()).toBe("");
    await page.locator("#auth-use-code").click();
    await page.locator("#auth-step-code").waitFor();
    expect(await text("#auth-code-hint")).toBe("Код отправлен на both@example.com. Действует 10 минут.");
    await page.locator("#auth-code").fill(await lastCode("both@example.com"));
    await page.locator("#auth-code-submit").click();
    await page.locator("#app-main").waitFor();
  });
});

describe("session", () => {
  it("adopts the stored session at start-up and signs out back to the e-mail step", async () => {
    const session = await dev("/dev/session", { email: "stored@example.com" });
    main = await openMainPage(browser(), { token: session.token, email: "stored@example.com" });
    const { page } = main;
    await page.locator("#app-main").waitFor();
    await page.locator("#app-version").filter({ hasText: "v2.0.0-45" }).waitFor();
    expect(await text("#account-email")).toBe("stored@example.com");
    expect(await main.calls("set_auth_session")).toEqual([]);

    await page.locator("#logout-btn").click();
    await page.locator("#auth-step-email").waitFor();
    expect(await visible("#app-main")).toBe(false);
    expect(await main.native()).toMatchObject({ token: null, email: null });
    expect(main.requests.some((r) => r.path === "/auth/logout")).toBe(true);
    // The service forgot the token.
    const after = await fetch(`${SERVICE_URL}/billing/status`, { headers: { Authorization: `Bearer ${session.token}` } });
    expect(after.status).toBe(401);
  });

  it("signs out even when the service is unreachable for the logout and the store refuses to clear", async () => {
    const session = await dev("/dev/session", { email: "x@example.com" });
    main = await openMainPage(browser(), {
      token: session.token,
      email: "x@example.com",
      failing: { clear_auth_session: "delete: locked" },
    });
    const { page } = main;
    await page.locator("#app-main").waitFor();
    await dev("/dev/faults", { method: "POST", path: "/auth/logout", drop: true });
    await page.locator("#logout-btn").click();
    await page.locator("#auth-step-email").waitFor();
    expect(await main.logText()).toContain("clear_auth_session failed: delete: locked");
  });

  it("keeps the banner hidden after \"Позже\" across sign-out and sign-in", async () => {
    main = await openMainPage(browser());
    const { page } = main;
    await signInWithCode(main, "later@example.com");
    await page.locator("#set-password-banner").waitFor();
    await page.locator("#banner-dismiss").click();
    expect(await visible("#set-password-banner")).toBe(false);
    expect(await page.evaluate(() => sessionStorage.getItem("setPasswordBannerDismissed"))).toBe("1");

    await page.locator("#logout-btn").click();
    await page.locator("#auth-step-email").waitFor();
    await page.locator("#auth-step-email").waitFor();
    await signInWithCode(main, "later@example.com");
    await page.locator("#set-password-btn").filter({ hasText: "Установить пароль" }).waitFor();
    expect(await visible("#set-password-banner")).toBe(false);
  });
});

describe("password panel", () => {
  it("refuses 7 characters without a request, saves exactly 8 once after sign-out and sign-in", async () => {
    main = await openMainPage(browser());
    const { page } = main;
    await signInWithCode(main, "setpw@example.com");
    await page.locator("#logout-btn").click();
    await signInWithCode(main, "setpw@example.com");

    await page.locator("#banner-set-password").click();
    await page.locator("#set-password-panel").waitFor();
    expect(await visible("#set-password-banner")).toBe(false);
    expect(await text("#set-password-title")).toBe("Установить пароль");
    expect(await visible("#set-password-current")).toBe(false);
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("set-password-new");
    await main.shot("07-password-panel");

    const saves = () => main.requests.filter((r) => r.path === "/auth/set-password");
    await page.locator("#set-password-new").fill("1234567");
    await page.locator("#set-password-repeat").fill("1234567");
    await page.locator("#set-password-save").click();
    expect(await text("#set-password-new + .field-check")).toBe("Пароль — не короче 8 символов");

    await page.locator("#set-password-new").fill("12345678");
    await page.locator("#set-password-repeat").fill("12345679");
    await page.locator("#set-password-save").click();
    expect(await visible("#set-password-new + .field-check")).toBe(false);
    expect(await text("#set-password-repeat + .field-check")).toBe("Пароли не совпадают");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("set-password-repeat");
    await main.shot("08-password-mismatch");
    expect(saves()).toEqual([]);

    await page.locator("#set-password-repeat").fill("12345678");
    await page.locator("#set-password-save").click();
    // Saved: the panel closes with a toast, and the account now has a password to change.
    await page.locator(".toast--success .toast__title").filter({ hasText: "Пароль сохранён" }).waitFor();
    expect(await visible("#set-password-panel")).toBe(false);
    await page.locator("#set-password-btn").filter({ hasText: "Сменить пароль" }).waitFor();
    expect(await page.locator("#set-password-new").inputValue()).toBe("");
    await page.locator("#set-password-btn").click();
    expect(await text("#set-password-title")).toBe("Сменить пароль");
    expect(await visible("#set-password-current")).toBe(true);
    await main.shot("09-password-saved");
    expect(saves()).toHaveLength(1);
    expect(JSON.parse(saves()[0].body!)).toEqual({ newPassword: "12345678" });

    const login = await fetch(`${SERVICE_URL}/auth/login`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email: "setpw@example.com", password: "12345678" }),
    });
    expect(login.status).toBe(200);
  });

  it("for an account with a password: an empty current field sends only the new one, a wrong one shows the error", async () => {
    await createAccount("change@example.com", "old-password");
    main = await openMainPage(browser());
    const { page } = main;
    await page.locator("#auth-email").fill("change@example.com");
    await page.locator("#auth-email-submit").click();
    await page.locator("#auth-password").fill("old-password");
    await page.locator("#auth-password-submit").click();
    await page.locator("#set-password-btn").filter({ hasText: "Сменить пароль" }).waitFor();
    await page.locator("#set-password-btn").click();
    expect(await text("#set-password-title")).toBe("Сменить пароль");
    await page.locator("#set-password-new").fill("new-password");
    await page.locator("#set-password-repeat").fill("new-password");
    await page.locator("#set-password-save").click();
    await page.locator("#set-password-error").waitFor();
    expect(await text("#set-password-error")).toBe("Укажите текущий пароль");
    expect(JSON.parse(main.requests.filter((r) => r.path === "/auth/set-password")[0].body!)).toEqual({ newPassword: "new-password" });

    await page.locator("#set-password-current").fill("not-it-at-all");
    await page.locator("#set-password-save").click();
    await page.locator("#set-password-error").filter({ hasText: "Неверный текущий пароль" }).waitFor();
    // A 403/401 here is an ordinary error: still signed in.
    expect(await visible("#app-main")).toBe(true);
    await main.shot("10-password-wrong-current");

    await page.locator("#set-password-cancel").click();
    expect(await visible("#set-password-panel")).toBe(false);
    await page.locator("#set-password-btn").click();
    expect(await page.locator("#set-password-current").inputValue()).toBe("");
    expect(await visible("#set-password-error")).toBe(false);
  });
});
