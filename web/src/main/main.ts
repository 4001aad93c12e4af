// Main window start-up and the signed-in start-up that every sign-in runs.
import "./main.css";
import {
  adoptStoredSession,
  configureAuth,
  refreshPasswordState,
  registerDeepLinkHandler,
  wireAccount,
  wireSignInScreen,
} from "./auth";
import { refreshBilling, wireBilling } from "./billing";
import { dictationHooks, setHotkeyMode, setStatus, wireDictation } from "./dictation";
import { errorText, log } from "./log";
import { renderHistory, wireHistory } from "./history";
import { refreshPendingBadge, retryPending, wirePending } from "./pending";
import { createTimeLimit, httpFetch, isNetworkError, networkFailureText, readTranscriptStream } from "./service";
import { useSelectMenu } from "./select_menu";
import {
  fillInputPickers,
  fillStylePicker,
  inputOptionsHooks,
  loadHotkey,
  loadInputOptions,
  loadStyle,
  loadVersion,
  refreshAccessibility,
  wireAccessibility,
  wireHotkeyPicker,
  wireInputOptions,
  wireStylePicker,
} from "./settings";
import { wireSupport } from "./support";
import { showToast } from "./toast";
import { checkForUpdates, wireUpdateButton } from "./updates";

// Handlers of the signed-in window are wired at the first sign-in and serve every later one.
let signedInWired = false;

export async function initSignedIn(): Promise<void> {
  await refreshAccessibility();

  if (!signedInWired) {
    signedInWired = true;
    wireAccessibility();
    await wireDictation();
    await wirePending();
    wireHistory();
    wireBilling();
    wireAccount();
    wireSupport();
    wireHotkeyPicker();
    wireInputOptions();
    wireStylePicker();
    wireUpdateButton();
    // First sign-in only: one queue pass, a badge refresh and a plan refresh.
    void retryPending();
    void refreshPendingBadge();
    void refreshBilling();
  }

  // First: the hotkey's mode decides what the next release means.
  await loadInputOptions();
  await refreshPasswordState();
  await loadHotkey();
  await loadStyle();
  await loadVersion();
  void renderHistory();
  void checkForUpdates();
  log("signed-in window ready");
}

async function start(): Promise<void> {
  dictationHooks.refreshPendingBadge = () => void refreshPendingBadge();
  dictationHooks.refreshBilling = () => void refreshBilling();
  inputOptionsHooks.applied = (options) => setHotkeyMode(options.hotkey_mode);
  setStatus("idle");
  configureAuth({ initSignedIn });
  wireSignInScreen();
  const stylePicker = document.getElementById("style-picker");
  if (stylePicker instanceof HTMLSelectElement) fillStylePicker(stylePicker);
  fillInputPickers();
  for (const select of document.querySelectorAll<HTMLSelectElement>("select.select")) useSelectMenu(select);
  await registerDeepLinkHandler();
  await adoptStoredSession();
}

// Kept reachable for diagnostics and the harness that drives the real web view (it proves there
// that the engine's own failure texts come out in the recognised forms).
(globalThis as { __dorimaMain?: unknown }).__dorimaMain = {
  log,
  showToast,
  service: { httpFetch, networkFailureText, isNetworkError, createTimeLimit, readTranscriptStream, errorText },
};

start().catch((error) => log(`start-up failed: ${errorText(error)}`));
