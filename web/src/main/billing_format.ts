// Plan and quota: reading the billing status and every text, share and rule drawn from it.
// No DOM here; billing.ts puts the results on the page.

export interface Quota {
  used_audio_seconds: number;
  monthly_audio_seconds: number;
  daily_used_audio_seconds: number;
  daily_audio_seconds: number | null;
}

export interface Payg {
  available: boolean;
  enabled: boolean;
  kopeks_per_minute: number;
  used_kopeks_this_month: number;
  monthly_cap_kopeks: number;
}

export interface BillingStatus {
  plan: string;
  legacy_unlimited: boolean;
  active_until: string | null;
  quota: Quota;
  payg: Payg;
}

export type ChipTone = "ok" | "warn" | "payg";

export interface QuotaChip {
  label: string;
  tone: ChipTone;
}

const LOCALE = "ru-RU";

const PLAN_LABELS: Record<string, string> = {
  free: "Free",
  pro: "Pro",
  ultra: "Ultra",
  enterprise: "Enterprise",
};

function objectOf(value: unknown): Record<string, unknown> {
  return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

function numberOf(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

// The status as the service sent it; missing or mistyped fields read as zero, false or null.
export function parseBillingStatus(value: unknown): BillingStatus {
  const data = objectOf(value);
  const quota = objectOf(data.quota);
  const payg = objectOf(data.payg);
  const daily = quota.daily_audio_seconds;
  return {
    plan: typeof data.plan === "string" ? data.plan : "",
    legacy_unlimited: data.legacy_unlimited === true,
    active_until: typeof data.active_until === "string" && data.active_until !== "" ? data.active_until : null,
    quota: {
      used_audio_seconds: numberOf(quota.used_audio_seconds),
      monthly_audio_seconds: numberOf(quota.monthly_audio_seconds),
      daily_used_audio_seconds: numberOf(quota.daily_used_audio_seconds),
      daily_audio_seconds: typeof daily === "number" && Number.isFinite(daily) ? daily : null,
    },
    payg: {
      available: payg.available === true,
      enabled: payg.enabled === true,
      kopeks_per_minute: numberOf(payg.kopeks_per_minute),
      used_kopeks_this_month: numberOf(payg.used_kopeks_this_month),
      monthly_cap_kopeks: numberOf(payg.monthly_cap_kopeks),
    },
  };
}

export function planLabel(plan: string): string {
  return Object.hasOwn(PLAN_LABELS, plan) ? PLAN_LABELS[plan] : plan;
}

// Every time the window and the overlay show is minutes and seconds, "M:SS": used and limit
// read alike ("0:28 из 20:00"), and minutes keep counting past an hour.
function clock(wholeSeconds: number): string {
  return `${Math.floor(wholeSeconds / 60)}:${String(wholeSeconds % 60).padStart(2, "0")}`;
}

// The seconds rounded, negatives as 0: 754 s read "12:34", 28 s "0:28".
export function formatUsedTime(seconds: number): string {
  return clock(Math.max(0, Math.round(seconds)));
}

// Whole seconds, rounded down: 1200 s read "20:00".
export function formatLimit(seconds: number): string {
  return clock(Math.max(0, Math.floor(seconds)));
}

// A sum that rounds to nothing reads "0", not "-0".
const roublesFormat = new Intl.NumberFormat(LOCALE, { maximumFractionDigits: 0, signDisplay: "negative" });
const priceFormat = new Intl.NumberFormat(LOCALE, { maximumFractionDigits: 2, signDisplay: "negative" });
const longDateFormat = new Intl.DateTimeFormat(LOCALE, { day: "numeric", month: "long", year: "numeric" });

// Whole roubles with the locale's digit grouping: "12 345 ₽".
export function formatMoney(kopeks: number): string {
  return `${roublesFormat.format(Math.round(kopeks / 100))} ₽`;
}

// Roubles per minute with a decimal comma and no sign: "2,5".
export function formatPrice(kopeksPerMinute: number): string {
  return priceFormat.format(kopeksPerMinute / 100);
}

// "16 января 2027 г."; a text that is no date is shown as it came.
export function formatLongDate(datetime: string, format: Intl.DateTimeFormat = longDateFormat): string {
  const date = new Date(datetime);
  return Number.isNaN(date.getTime()) ? datetime : format.format(date);
}

// The month's share in whole percent, 0 to 100 (0 without a monthly limit).
export function monthPercent(quota: Quota): number {
  if (!(quota.monthly_audio_seconds > 0)) return 0;
  const percent = Math.round((quota.used_audio_seconds / quota.monthly_audio_seconds) * 100);
  return Math.min(100, Math.max(0, percent));
}

export const WARN_PERCENT = 80;

export interface ProgressView {
  percent: number;
  warn: boolean;
}

export interface BillingView {
  planLabel: string;
  quotaLine: string;
  // Null when the bar is hidden.
  progress: ProgressView | null;
  showUpgrade: boolean;
  showBadge: boolean;
  // Null when pay-as-you-go is not offered.
  payg: { enabled: boolean; meta: string } | null;
}

function progressOf(quota: Quota): ProgressView {
  const percent = monthPercent(quota);
  return { percent, warn: percent >= WARN_PERCENT };
}

function untilPart(status: BillingStatus): string {
  return status.active_until ? ` · до ${formatLongDate(status.active_until)}` : "";
}

function paidQuota(status: BillingStatus): { line: string; progress: ProgressView | null } {
  const q = status.quota;
  if (status.legacy_unlimited) return { line: `Без ограничений${untilPart(status)}`, progress: null };
  // A plan without a monthly limit has no "of" to show and nothing to fill a bar with.
  const hasLimit = q.monthly_audio_seconds > 0;
  let line = `Месяц: ${formatUsedTime(q.used_audio_seconds)}`;
  if (hasLimit) line += ` / ${formatLimit(q.monthly_audio_seconds)}`;
  if (q.daily_audio_seconds !== null) {
    line += ` · Сегодня: ${formatUsedTime(q.daily_used_audio_seconds)} / ${formatLimit(q.daily_audio_seconds)}`;
  }
  return { line: line + untilPart(status), progress: hasLimit ? progressOf(q) : null };
}

function freeQuota(status: BillingStatus): { line: string; progress: ProgressView | null } {
  const q = status.quota;
  if (q.monthly_audio_seconds > 0) {
    return {
      line: `Использовано ${formatUsedTime(q.used_audio_seconds)} из ${formatLimit(q.monthly_audio_seconds)} в этом месяце`,
      progress: progressOf(q),
    };
  }
  return { line: `Использовано ${formatUsedTime(q.used_audio_seconds)}`, progress: null };
}

export function paygMeta(payg: Payg): string {
  const price = formatPrice(payg.kopeks_per_minute);
  const cap = formatMoney(payg.monthly_cap_kopeks);
  return payg.enabled
    ? `${price} ₽/мин · потрачено ${formatMoney(payg.used_kopeks_this_month)} из ${cap} в этом месяце`
    : `Когда включено: ${price} ₽/мин, до ${cap} в месяц`;
}

// Everything the plan block shows for one status.
export function billingView(status: BillingStatus): BillingView {
  const free = status.plan === "free";
  const quota = free ? freeQuota(status) : paidQuota(status);
  return {
    planLabel: planLabel(status.plan),
    quotaLine: quota.line,
    progress: quota.progress,
    showUpgrade: free,
    showBadge: !free,
    payg: status.payg.available ? { enabled: status.payg.enabled, meta: paygMeta(status.payg) } : null,
  };
}

// The overlay's chip; the first matching rule wins. The free plan's warning uses the exact share,
// so 79.6 % stays "ok" here although the bar (rounded to 80 %) turns to the warning colour.
export function quotaChip(status: BillingStatus): QuotaChip {
  const q = status.quota;
  const spent = status.payg.used_kopeks_this_month;
  if (spent > 0) return { label: `PAYG +${Math.round(spent / 100)} ₽`, tone: "payg" };
  if (status.legacy_unlimited) return { label: "", tone: "ok" };
  if (status.plan === "free") {
    const warn = q.monthly_audio_seconds > 0 && q.used_audio_seconds / q.monthly_audio_seconds >= 0.8;
    return { label: `Free ${formatUsedTime(q.used_audio_seconds)}/${formatLimit(q.monthly_audio_seconds)}`, tone: warn ? "warn" : "ok" };
  }
  const percent = monthPercent(q);
  return { label: `${planLabel(status.plan)} ${percent}%`, tone: percent >= WARN_PERCENT ? "warn" : "ok" };
}

// Why a press should not record, when the status shows the plan's time spent and nothing to go
// on with (pay-as-you-go off, unavailable or at its cap); null when a take may be charged.
export function quotaRefusal(status: BillingStatus): string | null {
  if (status.legacy_unlimited) return null;
  const { quota: q, payg } = status;
  const paygRuns = payg.available && payg.enabled && !(payg.monthly_cap_kopeks > 0 && payg.used_kopeks_this_month >= payg.monthly_cap_kopeks);
  if (paygRuns) return null;
  const monthSpent = q.monthly_audio_seconds > 0 && q.used_audio_seconds >= q.monthly_audio_seconds;
  const daySpent = q.daily_audio_seconds !== null && q.daily_audio_seconds > 0 && q.daily_used_audio_seconds >= q.daily_audio_seconds;
  if (monthSpent) {
    if (status.plan === "free") return "Закончилась бесплатная квота на месяц. Перейдите на Pro в настройках.";
    if (payg.available && payg.enabled) return "Лимит месяца и предел поминутной оплаты исчерпаны.";
    if (payg.available) return "Лимит месяца исчерпан. Включите поминутную оплату в настройках.";
    return "Лимит месяца исчерпан.";
  }
  if (daySpent) return "Лимит на сегодня исчерпан. Продолжим завтра.";
  return null;
}
