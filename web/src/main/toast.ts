// Transient notices in the bottom right corner of the main window.
import { log } from "./log";

export type ToastKind = "success" | "info" | "warn" | "error";

// A button in the toast: the click runs it and the toast leaves.
export interface ToastAction {
  label: string;
  run: () => void | Promise<void>;
}

export interface Toast {
  kind?: ToastKind;
  title: string;
  message?: string;
  duration?: number;
  action?: ToastAction;
}

export const DEFAULT_TOAST_DURATION_MS = 3500;
const ICONS: Record<ToastKind, string> = { success: "✓", info: "i", warn: "!", error: "×" };
// The exit animation lasts 0.2 s; if it never reports its end (hidden window, reduced motion),
// the toast is removed a little later anyway.
const LEAVE_FALLBACK_MS = 400;

export function dismissToast(element: HTMLElement): void {
  if (!element.isConnected || element.classList.contains("toast--leaving")) return;
  element.classList.add("toast--leaving");
  const remove = () => element.remove();
  element.addEventListener("animationend", remove, { once: true });
  setTimeout(remove, LEAVE_FALLBACK_MS);
}

// The toast's element, or null when there is no place to show it (then it is only logged).
export function showToast(toast: Toast): HTMLElement | null {
  try {
    const container = document.getElementById("toast-container");
    if (!container) {
      log(`(toast) ${toast.title}${toast.message ? `: ${toast.message}` : ""}`);
      return null;
    }
    const kind: ToastKind = toast.kind && toast.kind in ICONS ? toast.kind : "info";

    const element = document.createElement("div");
    element.className = `toast toast--${kind}`;

    const icon = document.createElement("span");
    icon.className = "toast__icon";
    icon.setAttribute("aria-hidden", "true");
    icon.textContent = ICONS[kind];

    const body = document.createElement("div");
    body.className = "toast__body";
    const title = document.createElement("div");
    title.className = "toast__title";
    title.textContent = toast.title;
    body.append(title);
    if (toast.message) {
      const message = document.createElement("div");
      message.className = "toast__message";
      message.textContent = toast.message;
      body.append(message);
    }

    const action = toast.action;
    if (action) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "btn btn--secondary btn--small toast__action";
      button.textContent = action.label;
      button.addEventListener("click", () => {
        // A click on the toast elsewhere only dismisses it; this one also acts, once.
        if (element.classList.contains("toast--leaving")) return;
        Promise.resolve()
          .then(action.run)
          .catch((error) => log(`(toast) action failed: ${String(error)}`));
      });
      body.append(button);
    }

    element.append(icon, body);
    container.append(element);
    element.addEventListener("click", () => dismissToast(element));
    setTimeout(() => dismissToast(element), toast.duration ?? DEFAULT_TOAST_DURATION_MS);
    return element;
  } catch (error) {
    log(`(toast) failed: ${String(error)}`);
    return null;
  }
}
