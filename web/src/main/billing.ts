// The plan and quota block, the overlay's quota chip, the pay-as-you-go switch and the upgrade.
import { emitTo, openUrl } from "../shared/bridge";
import { billingView, parseBillingStatus, quotaChip, type BillingStatus } from "./billing_format";
import { copyToClipboard } from "./history";
import { errorText, log } from "./log";
import { getSessionToken, serviceFetch, statusBodyErrorText } from "./service";
import { showToast } from "./toast";
import { firstChars } from "./updates";

export const WATCH_INTERVAL_MS = 3000;
export const WATCH_LIMIT_SECONDS = 120;

async function bodyStart(response: Response): Promise<string> {
  const text = await response.text().catch(() => "");
  return firstChars(text, 80);
}

// GET the status; every failure is logged and gives null.
export async function fetchBillingStatus(): Promise<BillingStatus | null> {
  try {
    const response = await serviceFetch("/billing/status");
    if (!response.ok) {
      log(`billing status: HTTP ${response.status} ${await bodyStart(response)}`);
      return null;
    }
    return parseBillingStatus(await response.json());
  } catch (error) {
    log(`billing status fetch failed: ${errorText(error)}`);
    return null;
  }
}

// The last status the service gave, and the session it was given to: another account's status
// is never taken for this one's. The dictation asks it before recording.
let knownStatus: { token: string; status: BillingStatus } | null = null;

export function knownBillingStatus(): BillingStatus | null {
  const token = getSessionToken();
  return token !== null && knownStatus?.token === token ? knownStatus.status : null;
}

export function sendQuotaChip(status: BillingStatus): void {
  emitTo("overlay", "overlay-quota", quotaChip(status)).catch(() => undefined);
}

function element<T extends HTMLElement = HTMLElement>(id: string): T | null {
  return document.getElementById(id) as T | null;
}

function setHidden(id: string, hidden: boolean): void {
  const el = element(id);
  if (el) el.hidden = hidden;
}

function showStatus(status: BillingStatus): void {
  const view = billingView(status);
  setHidden("billing-row", false);
  const plan = element("billing-plan");
  if (plan) {
    plan.textContent = view.planLabel;
    plan.dataset.plan = status.plan;
  }
  const quota = element("billing-quota");
  if (quota) quota.textContent = view.quotaLine;

  setHidden("billing-progress", view.progress === null);
  const bar = element("billing-progress-bar");
  if (bar && view.progress) {
    bar.style.width = `${view.progress.percent}%`;
    bar.dataset.warn = view.progress.warn ? "1" : "0";
  }

  setHidden("billing-upgrade-btn", !view.showUpgrade);
  setHidden("billing-pro-badge", !view.showBadge);

  setHidden("billing-payg", view.payg === null);
  if (view.payg) {
    const checkbox = element<HTMLInputElement>("billing-payg-checkbox");
    if (checkbox) checkbox.checked = view.payg.enabled;
    const meta = element("billing-payg-meta");
    if (meta) meta.textContent = view.payg.meta;
  }
}

// Fetches the status and redraws the whole block from it; overlapping refreshes are harmless
// (the last answer wins). Never fails.
export async function refreshBilling(): Promise<void> {
  if (getSessionToken() === null) {
    knownStatus = null;
    log("billing UI: not signed in yet, skipping");
    return;
  }
  const token = getSessionToken();
  const status = await fetchBillingStatus();
  if (!status) return;
  if (token !== null) knownStatus = { token, status };
  const q = status.quota;
  log(`billing UI: plan=${status.plan} used=${q.used_audio_seconds}s/${q.monthly_audio_seconds}s`);
  try {
    showStatus(status);
  } catch (error) {
    log(`billing UI failed: ${errorText(error)}`);
  }
  sendQuotaChip(status);
}

async function togglePayg(enabled: boolean): Promise<void> {
  try {
    const response = await serviceFetch("/billing/payg/toggle", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ enabled }),
    });
    if (response.ok) log(`payg toggle: now ${enabled ? "ON" : "OFF"}`);
    else log(`payg toggle: HTTP ${response.status} ${await bodyStart(response)}`);
  } catch (error) {
    log(`payg toggle failed: ${errorText(error)}`);
  }
  // The box ends showing what the service holds, whatever happened.
  await refreshBilling();
}

// Only web pages are handed to the browser: the address comes from the network.
export function isWebAddress(text: string): boolean {
  try {
    const url = new URL(text);
    return url.protocol === "https:" || url.protocol === "http:";
  } catch {
    return false;
  }
}

async function checkoutUrl(): Promise<string> {
  const response = await serviceFetch("/billing/checkout", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ plan: "pro_monthly" }),
  });
  if (!response.ok) throw new Error(await statusBodyErrorText(response));
  const text = await response.text();
  let redirect: unknown;
  try {
    redirect = (JSON.parse(text) as { redirectUrl?: unknown }).redirectUrl;
  } catch {
    redirect = undefined;
  }
  if (typeof redirect !== "string" || redirect === "") throw new Error(`checkout: no redirectUrl in ${firstChars(text, 80)}`);
  if (!isWebAddress(redirect)) throw new Error(`checkout: not a web address: ${firstChars(redirect, 80)}`);
  return redirect;
}

// Shown when no browser took the address: the link to open by hand, with its copy button.
function showCheckoutLink(url: string | null): void {
  setHidden("billing-checkout-link", url === null);
  const field = element<HTMLInputElement>("billing-checkout-url");
  if (field) field.value = url ?? "";
  const copy = element("billing-checkout-copy");
  if (copy) copy.textContent = "Скопировать";
}

export const NO_BROWSER_TOAST = {
  kind: "error",
  title: "Не удалось открыть браузер",
  message: "Откройте страницу оплаты сами: ссылка — в блоке тарифа.",
  duration: 5000,
} as const;

export async function startCheckout(): Promise<void> {
  let url: string;
  try {
    url = await checkoutUrl();
  } catch (error) {
    const text = errorText(error);
    log(`upgrade failed: ${text}`);
    showToast({ kind: "error", title: "Не удалось открыть оплату", message: firstChars(text, 120), duration: 5000 });
    return;
  }
  try {
    await openUrl(url);
  } catch (error) {
    // The desktop's own words ("Operation not supported") tell the user nothing: the link does.
    log(`upgrade failed: ${errorText(error)}`);
    showCheckoutLink(url);
    showToast(NO_BROWSER_TOAST);
    pollForPro();
    return;
  }
  showCheckoutLink(null);
  log("opened checkout page in system browser");
  showToast({
    kind: "info",
    title: "Открыли страницу оплаты",
    message: "Вернитесь сюда после оплаты — статус обновится автоматически.",
    duration: 5000,
  });
  pollForPro();
}

interface Watch {
  timer: ReturnType<typeof setInterval>;
  elapsed: number;
  over: boolean;
}

let watch: Watch | null = null;

function endWatch(w: Watch): void {
  w.over = true;
  clearInterval(w.timer);
  if (watch === w) watch = null;
}

// After a checkout: ask every 3 s, for at most 120 s, whether the plan has become "pro".
export function pollForPro(): void {
  if (watch) endWatch(watch);
  const w: Watch = { timer: setInterval(() => void poll(w), WATCH_INTERVAL_MS), elapsed: 0, over: false };
  watch = w;
}

async function poll(w: Watch): Promise<void> {
  w.elapsed += WATCH_INTERVAL_MS / 1000;
  const last = w.elapsed >= WATCH_LIMIT_SECONDS;
  // No further poll starts after the last one, even if its answer is slow.
  if (last) clearInterval(w.timer);
  const status = await fetchBillingStatus();
  if (w.over) return;
  if (status?.plan === "pro") {
    endWatch(w);
    showCheckoutLink(null);
    void refreshBilling();
    log("Pro plan activated");
    showToast({ kind: "success", title: "Тариф Pro активирован", message: "Безлимит на распознавание включён." });
  } else if (last) {
    endWatch(w);
  }
}

// The upgrade button, the pay-as-you-go switch and the refresh on focus; once per page life.
export function wireBilling(): void {
  element("billing-upgrade-btn")?.addEventListener("click", () => void startCheckout());
  const copy = element("billing-checkout-copy");
  copy?.addEventListener("click", async () => {
    const url = element<HTMLInputElement>("billing-checkout-url")?.value ?? "";
    copy.textContent = (await copyToClipboard(url)) ? "Скопировано" : "Не скопировалось — выделите ссылку";
  });
  const checkbox = element<HTMLInputElement>("billing-payg-checkbox");
  checkbox?.addEventListener("change", () => void togglePayg(checkbox.checked));
  window.addEventListener("focus", () => void refreshBilling());
}

// An account that leaves the window takes its plan along: the block, the overlay's chip, a
// checkout link and the watch for a paid plan, which would otherwise ask as the next account.
export function forgetBilling(): void {
  knownStatus = null;
  if (watch) endWatch(watch);
  showCheckoutLink(null);
  setHidden("billing-row", true);
  emitTo("overlay", "overlay-quota", { label: "", tone: "ok" }).catch(() => undefined);
}
