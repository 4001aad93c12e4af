import { describe, expect, it } from "vitest";
import { dev, openMainPage, signInWithCode, type MainPage, useBrowser } from "./harness";

let main: MainPage;
const browser = useBrowser();

const text = (selector: string) => main.page.locator(selector).innerText();
const listening = () => main.page.locator("#hotkey-picker").evaluate((el) => el.classList.contains("hotkey-picker--listening"));

// Signs in, out and in again: every later check also proves the handlers were wired once.
async function signedInTwice(native: Parameters<typeof openMainPage>[1] = {}): Promise<void> {
  main = await openMainPage(browser(), native);
  await signInWithCode(main, "settings@example.com");
  await main.page.locator("#logout-btn").click();
  await main.page.locator("#auth-step-email").waitFor();
  await signInWithCode(main, "settings@example.com");
}

describe("hotkey picker", () => {
  it("keeps listening on Shift alone, takes Shift then F7, cancels on Ctrl+Escape, restores a refused combo", async () => {
    await signedInTwice({ refusedHotkeys: ["Ctrl+Alt+K"] });
    const { page } = main;
    const setHotkey = async () => (await main.calls("set_hotkey")).map((c) => c.args.combo);

    await page.locator("#hotkey-picker").click();
    expect(await listening()).toBe(true);
    expect(await text("#hotkey-picker-label")).toBe("Нажмите сочетание…");
    await page.locator("#hotkey-picker").scrollIntoViewIfNeeded();
    await main.shot("11-hotkey-listening");

    await page.keyboard.down("Shift");
    expect(await listening()).toBe(true);
    await page.keyboard.press("F7");
    await page.keyboard.up("Shift");
    await page.locator("#hotkey-picker-label").filter({ hasText: "Shift+F7" }).waitFor();
    expect(await listening()).toBe(false);
    expect(await text("#hotkey-hint")).toBe("Shift+F7");
    expect(await setHotkey()).toEqual(["Shift+F7"]);
    expect(await main.logText()).toContain("hotkey changed → Shift+F7");

    // Keys typed while listening reach nothing else on the page.
    await page.locator("#hotkey-picker").click();
    const reached = await page.evaluate(() => {
      let seen = 0;
      document.addEventListener("keydown", () => seen++, true);
      const event = new KeyboardEvent("keydown", { key: "Escape", code: "Escape", ctrlKey: true, bubbles: true, cancelable: true });
      document.body.dispatchEvent(event);
      return { seen, prevented: event.defaultPrevented };
    });
    expect(reached).toEqual({ seen: 0, prevented: true });
    await page.locator("#hotkey-picker-label").filter({ hasText: "Shift+F7" }).waitFor();
    expect(await listening()).toBe(false);

    await page.locator("#hotkey-picker").click();
    await page.keyboard.press("Control+Escape");
    await page.locator("#hotkey-picker-label").filter({ hasText: "Shift+F7" }).waitFor();
    expect(await setHotkey()).toEqual(["Shift+F7"]);

    await page.locator("#hotkey-picker").click();
    await page.keyboard.press("Control+Alt+KeyK");
    await page.locator("#hotkey-picker-label").filter({ hasText: "Shift+F7" }).waitFor();
    expect(await setHotkey()).toEqual(["Shift+F7", "Ctrl+Alt+K"]);
    expect(await text("#hotkey-hint")).toBe("Shift+F7");
    expect(await main.logText()).toContain("set_hotkey failed: set_hotkey: cannot register Ctrl+Alt+K");

    // The physical key counts, not the character the layout types.
    await page.locator("#hotkey-picker").click();
    await page.evaluate(() =>
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "л", code: "KeyK", ctrlKey: true, cancelable: true })),
    );
    await page.locator("#hotkey-picker-label").filter({ hasText: "Ctrl+K" }).waitFor();
    expect(await setHotkey()).toEqual(["Shift+F7", "Ctrl+Alt+K", "Ctrl+K"]);
  });
});

describe("style picker", () => {
  it("sends one set_style per change after sign-out and sign-in, and shows the core's style after a refusal", async () => {
    await signedInTwice({ style: "casual" });
    const { page } = main;
    const picker = page.locator("#style-picker");
    expect(await picker.inputValue()).toBe("casual");
    expect(await text("#style-hint")).toBe("Сохранить разговорный тон, мягкая чистка");
    expect(await picker.locator("option").allInnerTexts()).toEqual([
      "Чистка",
      "Деловой",
      "Неформальный",
      "Краткий",
      "Telegram",
      "Email",
      "Задача",
    ]);

    await picker.selectOption("business");
    await page.locator("#style-hint").filter({ hasText: "Формальный рабочий тон" }).waitFor();
    await picker.selectOption("task");
    await page.locator("#style-hint").filter({ hasText: "Action-item" }).waitFor();
    expect((await main.calls("set_style")).map((c) => c.args.style)).toEqual(["business", "task"]);
    expect(await main.logText()).toContain("style → task");

    await main.setNative({ failing: { set_style: "set_style: settings.json: read-only file system" } });
    await picker.selectOption("brief");
    await page.locator("#style-hint").filter({ hasText: "Action-item" }).waitFor();
    await expect.poll(() => picker.inputValue()).toBe("task");
    expect(await main.logText()).toContain("set_style failed: set_style: settings.json: read-only file system");
  });
});

describe("input option rows", () => {
  it("show the core's options, save one change each after sign-out and sign-in, and show the core's options after a refusal", async () => {
    await signedInTwice({ inputOptions: { hotkey_mode: "hold", paste_chord: "auto", restore_clipboard: true } });
    const { page } = main;
    const mode = page.locator("#hotkey-mode-picker");
    const chord = page.locator("#paste-chord-picker");
    const restore = page.locator("#restore-clipboard-switch");
    const saves = async () => (await main.calls("set_input_options")).map((c) => c.args.options);
    await expect.poll(() => mode.inputValue()).toBe("hold");
    expect(await chord.inputValue()).toBe("auto");
    expect(await restore.isChecked()).toBe(true);
    expect(await text("#paste-chord-hint")).toBe("Ctrl+V, в терминалах — Ctrl+Shift+V");
    // The check for updates at sign-in says nothing: no toast covers the rows.
    expect(await page.locator("#toast-container .toast").count()).toBe(0);
    await page.locator("#settings-caption").evaluate((el) => el.scrollIntoView({ block: "start" }));
    await main.shot("15-input-options");

    // The select's list is the page's own, in the window's colours.
    await chord.click();
    const menu = page.locator(".select-menu");
    await menu.waitFor();
    expect(await menu.locator(".select-menu__item").allInnerTexts()).toEqual(["Автоматически", "Ctrl+V", "Ctrl+Shift+V", "Shift+Insert"]);
    expect(await menu.evaluate((el) => getComputedStyle(el).backgroundColor)).toBe("rgb(31, 35, 44)");
    await page.waitForTimeout(200);
    await main.shot("16-paste-keys-list");
    await menu.locator(".select-menu__item", { hasText: "Ctrl+Shift+V" }).click();
    await page.locator("#paste-chord-hint").filter({ hasText: "Во всех приложениях" }).waitFor();
    expect(await menu.count()).toBe(0);

    await mode.selectOption("toggle");
    await page.locator("#hotkey-mode-hint").filter({ hasText: "Запись идёт до следующего нажатия" }).waitFor();
    await restore.click();
    await expect.poll(saves).toEqual([{ paste_chord: "ctrl+shift+v" }, { hotkey_mode: "toggle" }, { restore_clipboard: false }]);
    expect((await main.native()).inputOptions).toEqual({ hotkey_mode: "toggle", paste_chord: "ctrl+shift+v", restore_clipboard: false });
    expect(await main.logText()).toContain("input options → hotkey_mode=toggle, paste_chord=ctrl+shift+v, restore_clipboard=false");

    await main.setNative({ failing: { set_input_options: "settings save: settings.json: read-only file system" } });
    await restore.click();
    await expect.poll(() => main.logText()).toContain("set_input_options failed: settings save: settings.json: read-only file system");
    await expect.poll(() => restore.isChecked()).toBe(false);
    await chord.selectOption("shift+insert");
    await expect.poll(() => chord.inputValue()).toBe("ctrl+shift+v");
  });

  it("log a failed load and show the defaults", async () => {
    main = await openMainPage(browser(), { failing: { get_input_options: "settings unreadable" } });
    await signInWithCode(main, "options@example.com");
    await expect.poll(() => main.logText()).toContain("failed to load input options: settings unreadable");
    expect(await main.page.locator("#hotkey-mode-picker").inputValue()).toBe("toggle");
    expect(await main.page.locator("#restore-clipboard-switch").isChecked()).toBe(true);
  });
});

describe("accessibility row", () => {
  it("says texts stay on the clipboard without synthetic input, checks again on request, and goes on focus once available", async () => {
    main = await openMainPage(browser(), { accessibility: false });
    const { page } = main;
    await signInWithCode(main, "a11y@example.com");
    await page.locator("#accessibility-row").waitFor();
    expect(await text("#accessibility-row .row__title")).toBe("Автоматическая вставка недоступна");
    expect(await text("#accessibility-hint")).toBe(
      "В этом сеансе (Wayland или X-сервер без XTest) ДОРИМА не может нажать Ctrl+V за вас: готовый текст остаётся в буфере обмена — вставьте его сами.",
    );
    expect(await text("#accessibility-grant-btn")).toBe("Проверить снова");
    expect(await main.logText()).toContain("accessibility: synthetic input unavailable — texts stay on the clipboard");
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.locator("#accessibility-row").scrollIntoViewIfNeeded();
    await main.shot("12-accessibility-row");

    await page.locator("#accessibility-grant-btn").click();
    await expect.poll(() => main.calls("request_accessibility").then((c) => c.length)).toBe(1);
    await page.locator("#accessibility-grant-btn:not([disabled])").filter({ hasText: "Проверить снова" }).waitFor();
    // No system settings page exists to open on this platform.
    expect(await main.calls("opener:open_url")).toEqual([]);

    await main.setNative({ accessibility: true });
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.locator("#accessibility-row").waitFor({ state: "hidden" });
    expect(await main.logText()).toContain("accessibility: OK");
  });
});

describe("window", () => {
  it("logs failed loads and shows \"—\" for the version; keeps the previous display", async () => {
    main = await openMainPage(browser(), {
      failing: { "app:version": "no version", get_hotkey: "settings unreadable", get_style: "settings unreadable" },
    });
    const { page } = main;
    await signInWithCode(main, "fail@example.com").catch(() => undefined);
    await page.locator("#app-version").filter({ hasText: "—" }).waitFor();
    const log = await main.logText();
    expect(log).toContain("failed to load app version: no version");
    expect(log).toContain("failed to load hotkey: settings unreadable");
    expect(log).toContain("failed to load style: settings unreadable");
    expect(await text("#hotkey-hint")).toBe("F5");
    // Log lines carry the UTC time, newest first (the version loads after the hotkey; the update
    // check may have logged since), and never the token.
    const lines = log.split("\n");
    const versionLine = lines.findIndex((l) => l.includes("failed to load app version"));
    expect(lines[versionLine]).toMatch(/^\[\d\d:\d\d:\d\d\] failed to load app version: no version$/);
    expect(versionLine).toBeLessThan(lines.findIndex((l) => l.includes("failed to load hotkey")));
    const [stored] = await main.calls("set_auth_session");
    expect(log).not.toContain(String(stored.args.token));
    expect(await page.locator(".log-section").isVisible()).toBe(false);
  });

  it("switches an already signed-in window to a deep link's account", async () => {
    main = await openMainPage(browser());
    await signInWithCode(main, "first@example.com");
    const link = await dev("/dev/session", { email: "second@example.com" });
    await main.emit("auth-deep-link", { token: link.token, email: "second@example.com" });
    await main.page.locator("#link-sign-in-accept").click();
    await main.page.locator("#account-email").filter({ hasText: "second@example.com" }).waitFor();
    await main.page.locator("#style-picker").selectOption("email");
    await expect.poll(async () => (await main.calls("set_style")).length).toBe(1);
    await main.page.waitForTimeout(200);
    expect(await main.calls("set_style")).toHaveLength(1);
  });

  it("stacks toasts in the corner and shows the footer", async () => {
    main = await openMainPage(browser());
    const { page } = main;
    await signInWithCode(main, "toasts@example.com");
    expect(await page.locator("#toast-container .toast").count()).toBe(0);
    await page.evaluate(() => {
      const show = (window as unknown as { __dorimaMain: { showToast: (t: unknown) => void } }).__dorimaMain.showToast;
      show({ kind: "success", title: "Отложенный текст готов", message: "Скопирован в буфер обмена. Ctrl+V — вставить.", duration: 60000 });
      show({ kind: "warn", title: "Лимит месяца исчерпан", message: "Перейдите на Pro, чтобы продолжить без ограничений.", duration: 60000 });
      show({ kind: "error", title: "Не удалось открыть оплату", message: "Failed to fetch (TypeError: Load failed)", duration: 60000 });
      show({ title: "Обновлений нет", duration: 60000 });
      window.scrollTo(0, document.body.scrollHeight);
    });
    await page.waitForTimeout(400);
    expect(await page.locator("#toast-container .toast").count()).toBe(4);
    expect(await text("#app-version")).toBe("v2.0.0-45");
    await main.shot("13-toasts-and-footer");
    await page.locator("#toast-container .toast").first().click();
    await expect.poll(() => page.locator("#toast-container .toast").count()).toBe(3);
  });
});

describe("recent texts", () => {
  it("lists the kept texts newest first, copies one, clears them, and forgets them on sign-out", async () => {
    const now = Date.now();
    const history = [
      { at: now - 60_000, style: "business", delivery: "pasted", text: "Прошу перенести встречу на четверг." },
      { at: now - 3_600_000, style: "clean", delivery: "clipboard", text: "Вторая\nстрока с переносом" },
      { at: now - 7_200_000, style: "", delivery: "none", text: "Текст, который не удалось вставить" },
    ];
    main = await openMainPage(browser(), { history });
    const { page } = main;
    await signInWithCode(main, "history@example.com");
    const items = page.locator("#history-list .history__item");
    await expect.poll(() => items.count()).toBe(3);
    expect(await items.nth(0).locator(".history__text").innerText()).toBe("Прошу перенести встречу на четверг.");
    expect(await items.nth(0).locator(".history__meta").innerText()).toMatch(/^\d\d:\d\d · Деловой · вставлен$/);
    expect(await items.nth(2).locator(".history__meta").innerText()).toMatch(/не доставлен$/);
    expect(await page.locator("#history-empty").isVisible()).toBe(false);
    await page.locator("#history-row").scrollIntoViewIfNeeded();
    await main.shot("14-recent-texts");

    await items.nth(1).locator(".history__copy").click();
    await items.nth(1).locator(".history__copy").filter({ hasText: "Скопировано" }).waitFor();
    expect((await main.native()).clipboard).toBe("Вторая\nстрока с переносом");

    await page.locator("#history-clear-btn").click();
    await expect.poll(() => items.count()).toBe(0);
    expect(await page.locator("#history-empty").isVisible()).toBe(true);

    await main.setNative({ history });
    await page.locator("#logout-btn").click();
    await page.locator("#auth-step-email").waitFor();
    expect((await main.native()).history).toEqual([]);
  });
});
