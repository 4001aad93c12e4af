import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../src/shared/bridge";
import { setSessionToken } from "../src/main/service";
import { checkForUpdates, firstChars, INSTALLING_TITLE, RESTART_DELAY_MS, RESTART_FAILED_MESSAGE, RESTART_FAILED_TITLE } from "../src/main/updates";

type Answer = { ok: true; value: unknown } | { ok: false; error: string };
// An answer, or one the test gives later.
let answers: Record<string, Answer | (() => Promise<Answer>)>;
let calls: { cmd: string; args: Record<string, unknown> }[];

function useShell(): void {
  calls = [];
  setTransport({
    post: async (text) => {
      const { cmd, args } = JSON.parse(text);
      calls.push({ cmd, args });
      const answer = answers[cmd] ?? { ok: false, error: `unexpected ${cmd}` };
      return JSON.stringify(typeof answer === "function" ? await answer() : answer);
    },
    fetchBlob: async () => new Uint8Array(),
    uploadBlob: async () => "",
  });
}

const release = { rid: 7, version: "2.1.0", currentVersion: "2.0.0-45", date: null, body: null, rawJson: {} };

function toasts(): { kind: string; title: string; message: string | null }[] {
  return [...document.querySelectorAll<HTMLElement>("#toast-container .toast")]
    .filter((t) => !t.classList.contains("toast--leaving"))
    .map((t) => ({
      kind: [...t.classList].find((c) => c.startsWith("toast--"))!.slice(7),
      title: t.querySelector(".toast__title")!.textContent!,
      message: t.querySelector(".toast__message")?.textContent ?? null,
    }));
}
function logLines(): string[] {
  return document.getElementById("log")!.textContent!.split("\n").filter(Boolean).map((l) => l.slice(11)).reverse();
}
const commands = () => calls.map((c) => c.cmd);

async function settle(ms = 0): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
}

describe("checkForUpdates", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    document.body.innerHTML = '<pre id="log"></pre><div id="toast-container"></div>';
    vi.spyOn(console, "log").mockImplementation(() => {});
    answers = {
      "updater:check": { ok: true, value: release },
      "updater:download_and_install": { ok: true, value: null },
      "process:restart": { ok: true, value: null },
      get_auth_email: { ok: true, value: "user@dorima.app" },
      set_auth_session: { ok: true, value: null },
    };
    useShell();
    setSessionToken(null);
  });
  afterEach(async () => {
    await vi.runAllTimersAsync();
    setTransport(null);
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  const long = "x".repeat(139) + "яё" + "z".repeat(50);
  it.each([
    { origin: "asked", check: { ok: true, value: null }, shown: [
      { kind: "info", title: "Проверка обновлений…", message: null },
      { kind: "info", title: "Обновлений нет", message: "Вы на последней версии." },
    ], logged: "updater: already on latest", lasts: 3_000 },
    { origin: "asked", check: { ok: false, error: long }, shown: [
      { kind: "info", title: "Проверка обновлений…", message: null },
      { kind: "error", title: "Ошибка проверки обновлений", message: "x".repeat(139) + "я" },
    ], logged: `updater check failed: ${long}`, lasts: 8_000 },
    { origin: "automatic", check: { ok: true, value: null }, shown: [], logged: "updater: already on latest", lasts: 0 },
    { origin: "automatic", check: { ok: false, error: long }, shown: [], logged: `updater check failed: ${long}`, lasts: 0 },
  ] as const)("$origin, check answering ok=$check.ok: shows what was asked for, logs the outcome", async ({ origin, check, shown, logged, lasts }) => {
    answers["updater:check"] = check;
    await checkForUpdates(origin);
    expect(toasts()).toEqual(shown);
    expect(logLines()).toEqual([logged]);
    if (lasts === 0) return;
    await settle(lasts - 1);
    expect(toasts().map((t) => t.title)).toEqual([shown[1].title]);
    await settle(1);
    expect(toasts()).toEqual([]);
  });

  it("offers a newer release for 15 s, even unasked; unclicked, nothing is installed", async () => {
    await checkForUpdates();
    expect(toasts()).toEqual([{ kind: "info", title: "Доступна версия 2.1.0", message: "Нажмите, чтобы скачать и установить." }]);
    expect(logLines()).toEqual(["updater: 2.1.0 available (current 2.0.0-45)"]);
    await settle(14_999);
    expect(toasts().map((t) => t.title)).toEqual(["Доступна версия 2.1.0"]);
    await settle(1);
    expect(toasts()).toEqual([]);
    expect(commands()).toEqual(["updater:check"]);
  });

  it("signed in: a click stores the session again, installs, and relaunches 1.2 s later", async () => {
    setSessionToken("tok-1");
    await checkForUpdates();
    const offer = document.getElementById("toast-container")!.lastElementChild as HTMLElement;
    offer.click();
    offer.click(); // one install per offer
    await settle(0);
    expect(commands()).toEqual(["updater:check", "get_auth_email", "set_auth_session", "updater:download_and_install"]);
    expect(calls[2].args).toEqual({ token: "tok-1", email: "user@dorima.app" });
    expect(calls[3].args).toEqual({ rid: 7 });
    expect(toasts().slice(-2)).toEqual([
      { kind: "info", title: "Скачиваем обновление…", message: null },
      { kind: "success", title: "Обновление установлено", message: "Перезапускаем приложение…" },
    ]);
    expect(logLines()).toEqual(["updater: 2.1.0 available (current 2.0.0-45)", "updater: pre-install session cache refreshed"]);
    await settle(1_199);
    expect(commands()).not.toContain("process:restart");
    await settle(1);
    expect(commands().at(-1)).toBe("process:restart");
  });

  it("signed out: no session calls; a failed install is told, cut to 120 characters, and nothing relaunches", async () => {
    const long = "signature: " + "e".repeat(200);
    answers["updater:download_and_install"] = { ok: false, error: long };
    await checkForUpdates();
    (document.getElementById("toast-container")!.lastElementChild as HTMLElement).click();
    await settle(2_000);
    expect(commands()).toEqual(["updater:check", "updater:download_and_install"]);
    expect(toasts().at(-1)).toEqual({ kind: "error", title: "Не удалось обновиться", message: long.slice(0, 120) });
    expect(logLines().at(-1)).toBe(`updater: install failed: ${long}`);
    await settle(6_000);
    expect(toasts().map((t) => t.title)).toEqual(["Скачиваем обновление…"]);
  });

  it("a second offer clicked during an install says so and starts nothing", async () => {
    let finish: (answer: Answer) => void = () => {};
    answers["updater:download_and_install"] = () => new Promise<Answer>((resolve) => (finish = resolve));
    await checkForUpdates();
    await checkForUpdates();
    const offers = () => [...document.querySelectorAll<HTMLElement>("#toast-container [data-update-offer]")];
    expect(offers().map((o) => o.getAttribute("aria-disabled"))).toEqual([null, null]);
    const [first, second] = offers();
    first.click();
    await settle(0);
    expect(second.getAttribute("aria-disabled")).toBe("true");
    expect(second.classList.contains("toast--disabled")).toBe(true);
    second.click();
    await settle(0);
    expect(commands().filter((c) => c === "updater:download_and_install")).toHaveLength(1);
    expect(toasts().at(-1)).toEqual({ kind: "info", title: INSTALLING_TITLE, message: null });
    expect(logLines().at(-1)).toBe("updater: 2.1.0 not started, an install is under way");
    // Once it ends (here: failed), an offer installs again.
    finish({ ok: false, error: "update archive: HTTP status 503" });
    await settle(0);
    expect(toasts().at(-1)!.title).toBe("Не удалось обновиться");
    await checkForUpdates();
    expect(offers().at(-1)!.getAttribute("aria-disabled")).toBe(null);
    answers["updater:download_and_install"] = { ok: true, value: null };
    offers().at(-1)!.click();
    await settle(0);
    expect(commands().filter((c) => c === "updater:download_and_install")).toHaveLength(2);
  });

  it("a restart that fails leaves this version running and tells the user", async () => {
    answers["process:restart"] = { ok: false, error: "restart: cannot run /opt/dorima/current/bin/dorima: Exec format error" };
    await checkForUpdates();
    (document.getElementById("toast-container")!.lastElementChild as HTMLElement).click();
    await settle(RESTART_DELAY_MS);
    expect(commands().at(-1)).toBe("process:restart");
    expect(toasts().at(-1)).toEqual({ kind: "error", title: RESTART_FAILED_TITLE, message: RESTART_FAILED_MESSAGE });
    expect(RESTART_FAILED_TITLE + ". " + RESTART_FAILED_MESSAGE).toBe(
      "Не удалось перезапустить ДОРИМА. Закройте и откройте приложение вручную.",
    );
    expect(logLines().at(-1)).toBe("updater: restart failed: restart: cannot run /opt/dorima/current/bin/dorima: Exec format error");
  });

  it("a failed session refresh is only logged and the install goes on", async () => {
    setSessionToken("tok-1");
    answers.set_auth_session = { ok: false, error: "write settings: disk full" };
    await checkForUpdates();
    (document.getElementById("toast-container")!.lastElementChild as HTMLElement).click();
    await settle(0);
    expect(logLines()).toContain("updater: pre-install cache write failed: write settings: disk full");
    expect(commands()).toContain("updater:download_and_install");
    expect(toasts().at(-1)!.title).toBe("Обновление установлено");
  });
});

describe("firstChars", () => {
  it.each([
    ["abc", 5, "abc"],
    ["abcdef", 3, "abc"],
    ["😀😀😀", 2, "😀😀"],
    ["", 3, ""],
  ])("%s, %i → %s", (text, count, expected) => expect(firstChars(text as string, count as number)).toBe(expected));
});
