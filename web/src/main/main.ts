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
import { errorText, log } from "./log";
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
import { checkForUpdates } from "./updates";

// Handlers of the signed-in window are wired at the first sign-in and serve every later one.
let signedInWired = false;

export async function initSignedIn(): Promise<void> {
  await refreshAccessibility();

  if (!signedInWired) {
    signedInWired = true;
    wireAccessibility();
    // Dictation ("hotkey-pressed", "snapshot-tick"), then the queue ("pending-tick", "online",
    // "Повторить сейчас"), then billing (upgrade, pay-as-you-go, focus refresh) wire here.
    wireAccount();
    // Support (form, ticket list) wires here.
    wireHotkeyPicker();
    wireStylePicker();
    // First sign-in only: one queue pass, a badge refresh and a plan refresh start here.
  }

  await refreshPasswordState();
  await loadHotkey();
  await loadStyle();
  await loadVersion();
  void checkForUpdates();
}

async function start(): Promise<void> {
  // The status pill starts idle in the markup; dictation's setStatus("idle") belongs first here.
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
