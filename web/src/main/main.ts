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
import { dictationHooks, setStatus, wireDictation } from "./dictation";
import { errorText, log } from "./log";
import { refreshPendingBadge, retryPending, wirePending } from "./pending";
import { createTimeLimit, httpFetch, isNetworkError, networkFailureText, readTranscriptStream } from "./service";
import {
  fillStylePicker,
  loadHotkey,
  loadStyle,
  loadVersion,
  refreshAccessibility,
  wireAccessibility,
  wireHotkeyPicker,
  wireStylePicker,
} from "./settings";
import { showToast } from "./toast";

// Handlers of the signed-in window are wired at the first sign-in and serve every later one.
let signedInWired = false;

export async function initSignedIn(): Promise<void> {
  await refreshAccessibility();

  if (!signedInWired) {
    signedInWired = true;
    wireAccessibility();
    await wireDictation();
    await wirePending();
    // Billing (upgrade, pay-as-you-go, focus refresh) wires here.
    wireAccount();
    // Support (form, ticket list) wires here.
    wireHotkeyPicker();
    wireStylePicker();
    void retryPending();
    void refreshPendingBadge();
    // First sign-in only: a plan refresh starts here.
  }

  await refreshPasswordState();
  await loadHotkey();
  await loadStyle();
  await loadVersion();
  // The update check starts here, not awaited.
}

async function start(): Promise<void> {
  dictationHooks.refreshPendingBadge = () => void refreshPendingBadge();
  setStatus("idle");
  configureAuth({ initSignedIn });
  wireSignInScreen();
  const stylePicker = document.getElementById("style-picker");
  if (stylePicker instanceof HTMLSelectElement) fillStylePicker(stylePicker);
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
