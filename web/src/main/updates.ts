// The update offer: each signed-in start-up asks the shell for a newer release; a click on the
// offer downloads, verifies and installs it, then relaunches into the new version.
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

async function installUpdate(update: UpdateInfo): Promise<void> {
  showToast({ kind: "info", title: "Скачиваем обновление…", duration: 60_000 });
  await refreshSessionBeforeInstall();
  try {
    await (await updaterBridge()).downloadAndInstall(update.rid);
    showToast({ kind: "success", title: "Обновление установлено", message: "Перезапускаем приложение…", duration: 4_000 });
    const bridge = await updaterBridge();
    // A failed relaunch leaves the old version running; nothing more to tell.
    setTimeout(() => void bridge.relaunch().catch(() => {}), RESTART_DELAY_MS);
  } catch (error) {
    const text = errorText(error);
    log(`updater: install failed: ${text}`);
    showToast({ kind: "error", title: "Не удалось обновиться", message: firstChars(text, 120), duration: 6_000 });
  }
}

export async function checkForUpdates(): Promise<void> {
  try {
    showToast({ kind: "info", title: "Проверка обновлений…", duration: 2_500 });
    let update: UpdateInfo | null;
    try {
      update = await (await updaterBridge()).check();
    } catch (error) {
      const text = errorText(error);
      log(`updater check failed: ${text}`);
      showToast({ kind: "error", title: "Ошибка проверки обновлений", message: firstChars(text, 140), duration: 8_000 });
      return;
    }
    if (!update) {
      log("updater: already on latest");
      showToast({ kind: "info", title: "Обновлений нет", message: "Вы на последней версии.", duration: 3_000 });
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
    const offer = document.getElementById("toast-container")?.lastElementChild;
    offer?.addEventListener("click", () => void installUpdate(found), { once: true });
  } catch (error) {
    // Never fails its caller.
    log(`updater check failed: ${errorText(error)}`);
  }
}
