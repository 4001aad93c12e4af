// Transient notices in the bottom right corner of the main window.
import { log } from "./log";

export type ToastKind = "success" | "info" | "warn" | "error";

export interface Toast {
  kind?: ToastKind;
  title: string;
  message?: string;
  duration?: number;
}

export const DEFAULT_TOAST_DURATION_MS = 3500;
const ICONS: Record<ToastKind, string> = { success: "✓", info: "i", warn: "!", error: "×" };
// The exit animation lasts 0.2 s; if it never reports its end (hidden window, reduced motion),
// the toast is removed a little later anyway.
const LEAVE_FALLBACK_MS = 400;

function dismiss(element: HTMLElement): void {
  if (!element.isConnected || element.classList.contains("toast--leaving")) return;
  element.classList.add("toast--leaving");
  const remove = () => element.remove();
  element.addEventListener("animationend", remove, { once: true });
  setTimeout(remove, LEAVE_FALLBACK_MS);
}

export function showToast(toast: Toast): void {
  try {
    const container = document.getElementById("toast-container");
    if (!container) {
      log(`(toast) ${toast.title}${toast.message ? `: ${toast.message}` : ""}`);
      return;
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

    element.append(icon, body);
    container.append(element);
    element.addEventListener("click", () => dismiss(element));
    setTimeout(() => dismiss(element), toast.duration ?? DEFAULT_TOAST_DURATION_MS);
  } catch (error) {
    log(`(toast) failed: ${String(error)}`);
  }
}
