// The update offer: each signed-in start-up asks the shell for a newer release, quietly unless one
// exists; the footer's button asks on purpose and tells every outcome. A click on the offer
// downloads, verifies and installs it, then relaunches into the new version.
import type { UpdateInfo } from "../shared/bridge";
import { invoke } from "../shared/bridge";
import { errorText, log } from "./log";
import { getSessionToken } from "./service";
import { showToast } from "./toast";

export const OFFER_DURATION_MS = 15_000;
export const RESTART_DELAY_MS = 1_200;

// The first `count` characters (code points, so a pair of surrogates is never split).
export function firstChars(text: string, count: number): string {
  return Array.from(text).slice(0, count).join("");
}

// The update and process parts of the bridge load only when first needed.
async function updaterBridge() {
  return (await import("../shared/bridge")).updater;
}

// Stores the session once more (secret store and settings mirror) before the program is replaced.
async function refreshSessionBeforeInstall(): Promise<void> {
  const token = getSessionToken();
  if (token === null) return;
  try {
    const email = await invoke<string | null>("get_auth_email");
    if (!email) return;
    await invoke("set_auth_session", { token, email });
    log("updater: pre-install session cache refreshed");
  } catch (error) {
    log(`updater: pre-install cache write failed: ${errorText(error)}`);
  }
}

export const INSTALLING_TITLE = "Обновление уже устанавливается…";
export const RESTART_FAILED_TITLE = "Не удалось перезапустить ДОРИМА";
export const RESTART_FAILED_MESSAGE = "Закройте и откройте приложение вручную.";

// One install at a time: every offer on screen is disabled while one runs.
let installing = false;

function markOffers(disabled: boolean): void {
  for (const offer of document.querySelectorAll<HTMLElement>("#toast-container [data-update-offer]")) {
    offer.classList.toggle("toast--disabled", disabled);
    offer.setAttribute("aria-disabled", String(disabled));
  }
}

function settled(): void {
  installing = false;
  markOffers(false);
}

async function relaunch(): Promise<void> {
  try {
    await (await updaterBridge()).relaunch();
  } catch (error) {
    // The old version keeps running; the user is told how to get to the new one.
    log(`updater: restart failed: ${errorText(error)}`);
    showToast({ kind: "error", title: RESTART_FAILED_TITLE, message: RESTART_FAILED_MESSAGE, duration: 10_000 });
  }
  settled();
}

async function installUpdate(update: UpdateInfo): Promise<void> {
  if (installing) {
    log(`updater: ${update.version} not started, an install is under way`);
    showToast({ kind: "info", title: INSTALLING_TITLE, duration: 3_000 });
    return;
  }
  installing = true;
  markOffers(true);
  showToast({ kind: "info", title: "Скачиваем обновление…", duration: 60_000 });
  await refreshSessionBeforeInstall();
  try {
    await (await updaterBridge()).downloadAndInstall(update.rid);
  } catch (error) {
    const text = errorText(error);
    log(`updater: install failed: ${text}`);
    showToast({ kind: "error", title: "Не удалось обновиться", message: firstChars(text, 120), duration: 6_000 });
    settled();
    return;
  }
  showToast({ kind: "success", title: "Обновление установлено", message: "Перезапускаем приложение…", duration: 4_000 });
  setTimeout(() => void relaunch(), RESTART_DELAY_MS);
}

// An automatic check interrupts nobody: only a found release is worth a notice.
export type CheckOrigin = "automatic" | "asked";

export async function checkForUpdates(origin: CheckOrigin = "automatic"): Promise<void> {
  const told = origin === "asked";
  try {
    if (told) showToast({ kind: "info", title: "Проверка обновлений…", duration: 2_500 });
    let update: UpdateInfo | null;
    try {
      update = await (await updaterBridge()).check();
    } catch (error) {
      const text = errorText(error);
      log(`updater check failed: ${text}`);
      if (told) showToast({ kind: "error", title: "Ошибка проверки обновлений", message: firstChars(text, 140), duration: 8_000 });
      return;
    }
    if (!update) {
      log("updater: already on latest");
      if (told) showToast({ kind: "info", title: "Обновлений нет", message: "Вы на последней версии.", duration: 3_000 });
      return;
    }
    const found = update;
    log(`updater: ${found.version} available (current ${found.currentVersion})`);
    showToast({
      kind: "info",
      title: `Доступна версия ${found.version}`,
      message: "Нажмите, чтобы скачать и установить.",
      duration: OFFER_DURATION_MS,
    });
    const offer = document.getElementById("toast-container")?.lastElementChild as HTMLElement | null | undefined;
    if (offer) {
      offer.dataset.updateOffer = found.version;
      if (installing) markOffers(true);
      offer.addEventListener("click", () => void installUpdate(found), { once: true });
    }
  } catch (error) {
    // Never fails its caller.
    log(`updater check failed: ${errorText(error)}`);
  }
}

// The footer's button: one asked check at a time.
export function wireUpdateButton(): void {
  const button = document.getElementById("check-updates-btn") as HTMLButtonElement | null;
  button?.addEventListener("click", async () => {
    if (button.disabled) return;
    button.disabled = true;
    try {
      await checkForUpdates("asked");
    } finally {
      button.disabled = false;
    }
  });
}
