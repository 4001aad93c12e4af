import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { showToast } from "../src/main/toast";

function toasts(): HTMLElement[] {
  return [...document.querySelectorAll<HTMLElement>("#toast-container .toast")];
}

describe("showToast", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    document.body.innerHTML = '<pre id="log"></pre><div id="toast-container" aria-live="polite"></div>';
    vi.spyOn(console, "log").mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("stacks toasts; a click removes only that one, the other leaves after its own duration", () => {
    showToast({ kind: "success", title: "Первый", message: "Один", duration: 5000 });
    showToast({ kind: "error", title: "Второй", duration: 8000 });
    const [first, second] = toasts();
    expect(toasts()).toHaveLength(2);
    expect(document.getElementById("toast-container")!.lastElementChild).toBe(second);

    first.click();
    expect(first.classList.contains("toast--leaving")).toBe(true);
    first.dispatchEvent(new Event("animationend"));
    expect(toasts()).toEqual([second]);

    vi.advanceTimersByTime(7999);
    expect(second.classList.contains("toast--leaving")).toBe(false);
    vi.advanceTimersByTime(1);
    expect(second.classList.contains("toast--leaving")).toBe(true);
    // No animation end reported (hidden window): removed shortly after anyway.
    vi.advanceTimersByTime(400);
    expect(toasts()).toEqual([]);
  });

  it("uses the default duration of 3.5 s and ignores a second dismissal", () => {
    showToast({ title: "Короткий" });
    const [toast] = toasts();
    vi.advanceTimersByTime(3499);
    expect(toast.isConnected && !toast.classList.contains("toast--leaving")).toBe(true);
    vi.advanceTimersByTime(1);
    expect(toast.classList.contains("toast--leaving")).toBe(true);
    // Leaving: only the removal fallback is pending, and a click adds nothing to it.
    expect(vi.getTimerCount()).toBe(1);
    toast.click();
    expect(vi.getTimerCount()).toBe(1);
    toast.dispatchEvent(new Event("animationend"));
    expect(toast.isConnected).toBe(false);
    toast.click();
    expect(vi.getTimerCount()).toBe(1);
    expect(toast.isConnected).toBe(false);
    vi.advanceTimersByTime(400);
    expect(vi.getTimerCount()).toBe(0);
    expect(toasts()).toEqual([]);
  });

  it("shows icons by kind; no kind means the info look", () => {
    const cases: [Parameters<typeof showToast>[0]["kind"], string, string][] = [
      ["success", "✓", "toast--success"],
      ["info", "i", "toast--info"],
      ["warn", "!", "toast--warn"],
      ["error", "×", "toast--error"],
      [undefined, "i", "toast--info"],
    ];
    for (const [kind, icon, className] of cases) {
      document.getElementById("toast-container")!.replaceChildren();
      showToast({ kind, title: "t" });
      const [toast] = toasts();
      expect(toast.className, String(kind)).toBe(`toast ${className}`);
      const iconElement = toast.querySelector(".toast__icon")!;
      expect(iconElement.textContent).toBe(icon);
      expect(iconElement.getAttribute("aria-hidden")).toBe("true");
    }
  });

  it("shows the title alone without a message and never interprets markup", () => {
    showToast({ title: '<img src=x onerror="alert(1)">Заголовок' });
    const [toast] = toasts();
    expect(toast.querySelector(".toast__title")!.textContent).toBe('<img src=x onerror="alert(1)">Заголовок');
    expect(toast.querySelector("img")).toBeNull();
    expect(toast.querySelector(".toast__message")).toBeNull();
  });

  it("runs its action once on the button's click and leaves; a click elsewhere only dismisses", async () => {
    let runs = 0;
    const action = { label: "Скопировать", run: () => void runs++ };
    const first = showToast({ title: "С кнопкой", action })!;
    const second = showToast({ title: "Тоже с кнопкой", action })!;
    const button = first.querySelector<HTMLButtonElement>(".toast__action")!;
    expect([button.type, button.textContent]).toEqual(["button", "Скопировать"]);
    button.click();
    button.click();
    await Promise.resolve();
    await Promise.resolve();
    expect(runs).toBe(1);
    expect(first.classList.contains("toast--leaving")).toBe(true);

    second.querySelector<HTMLElement>(".toast__title")!.click();
    await Promise.resolve();
    expect(runs).toBe(1);
    expect(second.classList.contains("toast--leaving")).toBe(true);
  });

  it("writes a log line when there is no container", () => {
    document.getElementById("toast-container")!.remove();
    showToast({ title: "Отложенный текст готов", message: "Скопирован в буфер обмена. Ctrl+V — вставить." });
    showToast({ title: "Только заголовок" });
    expect(console.log).toHaveBeenCalledWith("[dorima] (toast) Отложенный текст готов: Скопирован в буфер обмена. Ctrl+V — вставить.");
    expect(console.log).toHaveBeenCalledWith("[dorima] (toast) Только заголовок");
  });
});
