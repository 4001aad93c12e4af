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
import { forgetBilling, knownBillingStatus, refreshBilling, wireBilling } from "./billing";
import { quotaRefusal } from "./billing_format";
import { dictationHooks, setHotkeyMode, setStatus, wireDictation } from "./dictation";
import { errorText, log } from "./log";
import { windows } from "../shared/bridge";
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
import { resetSupport, wireSupport } from "./support";
import { showToast } from "./toast";
import { checkForUpdates, wireUpdateButton } from "./updates";

const BILLING_WAIT_MS = 3000;

// Handlers of the signed-in window are wired at the first sign-in and serve every later one.
let signedInWired = false;

export async function initSignedIn(): Promise<void> {
  await refreshAccessibility();

  if (!signedInWired) {
    signedInWired = true;
    wireAccessibility();
    await wirePending();
    wireHistory();
    wireBilling();
    wireAccount();
    wireSupport();
    wireHotkeyPicker();
    wireInputOptions();
    wireStylePicker();
    wireUpdateButton();
    // First sign-in only: one queue pass and a badge refresh.
    void retryPending();
    void refreshPendingBadge();
  }

  // First: the hotkey's mode decides what the next release means.
  await loadInputOptions();
  await refreshPasswordState();
  // Every sign-in shows this account's plan. Waited for, briefly: the block sits above the
  // settings, and appearing later it would move the rows from under the user's pointer.
  await Promise.race([refreshBilling(), new Promise((resolve) => setTimeout(resolve, BILLING_WAIT_MS))]);
  await loadHotkey();
  await loadStyle();
  await loadVersion();
  void renderHistory();
  void checkForUpdates();
  log("signed-in window ready");
}

// What the other parts show of an account that leaves the window.
function forgetAccount(): void {
  resetSupport();
  forgetBilling();
}

async function start(): Promise<void> {
  dictationHooks.refreshPendingBadge = () => void refreshPendingBadge();
  dictationHooks.refreshBilling = () => void refreshBilling();
  dictationHooks.quotaRefusal = () => {
    const status = knownBillingStatus();
    return status === null ? null : quotaRefusal(status);
  };
  dictationHooks.showSignIn = () => {
    void windows.show("main").catch(() => undefined);
    document.querySelector<HTMLInputElement>("#auth-gate section:not([hidden]) input")?.focus();
  };
  inputOptionsHooks.applied = (options) => setHotkeyMode(options.hotkey_mode);
  setStatus("idle");
  // A press before any sign-in is answered too: it brings up the sign-in and says why.
  await wireDictation();
  configureAuth({ initSignedIn, forgetAccount });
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
