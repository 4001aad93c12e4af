import { describe, expect, it } from "vitest";
import { openMainPage, signInWithCode, type MainPage, useBrowser } from "./harness";

let main: MainPage;
const browser = useBrowser();

const toastTitles = () => main.page.locator("#toast-container .toast__title").allInnerTexts();

describe("update check", () => {
  it.each<{ outcome: string; failing: Record<string, string>; logged: string; told: string }>([
    { outcome: "nothing newer", failing: {}, logged: "updater: already on latest", told: "Обновлений нет" },
    { outcome: "a failed check", failing: { "updater:check": "manifest: HTTP status 503" }, logged: "updater check failed: manifest: HTTP status 503", told: "Ошибка проверки обновлений" },
  ])("at sign-in, $outcome shows nothing and goes to the log; the footer's button tells it", async ({ failing, logged, told }) => {
    main = await openMainPage(browser(), { failing });
    await signInWithCode(main, "updates@example.com");
    await expect.poll(() => main.logText()).toContain(logged);
    expect(await toastTitles()).toEqual([]);

    await main.page.locator("#check-updates-btn").click();
    await main.page.locator("#toast-container .toast__title", { hasText: told }).waitFor();
    expect(await main.calls("updater:check")).toHaveLength(2);
  });
});
