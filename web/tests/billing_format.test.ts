import { describe, expect, it } from "vitest";
import {
  billingView,
  formatLimit,
  formatLongDate,
  formatMoney,
  formatPrice,
  formatUsedTime,
  monthPercent,
  parseBillingStatus,
  planLabel,
  quotaChip,
  quotaRefusal,
  type BillingStatus,
} from "../src/main/billing_format";

// The locale's grouping separator is a no-break space.
const NB = "\u00a0";

interface Shape {
  plan?: string;
  legacy_unlimited?: boolean;
  active_until?: string | null;
  used?: number;
  monthly?: number;
  dayUsed?: number;
  daily?: number | null;
  payg?: Partial<BillingStatus["payg"]>;
}

function status(s: Shape = {}): BillingStatus {
  return parseBillingStatus({
    plan: s.plan ?? "free",
    legacy_unlimited: s.legacy_unlimited ?? false,
    active_until: s.active_until ?? null,
    quota: {
      used_audio_seconds: s.used ?? 0,
      monthly_audio_seconds: s.monthly ?? 1200,
      daily_used_audio_seconds: s.dayUsed ?? 0,
      daily_audio_seconds: s.daily ?? null,
    },
    payg: {
      available: false,
      enabled: false,
      kopeks_per_minute: 250,
      used_kopeks_this_month: 0,
      monthly_cap_kopeks: 100000,
      ...s.payg,
    },
  });
}

describe("formats", () => {
  it.each([
    [0, "0:00"],
    [-5, "0:00"],
    [28, "0:28"],
    [59.4, "0:59"],
    [59.5, "1:00"],
    [59.6, "1:00"],
    [60, "1:00"],
    [61, "1:01"],
    [754, "12:34"],
    [3600, "60:00"],
    [5999.7, "100:00"],
  ])("used time %s s reads %s", (seconds, text) => {
    expect(formatUsedTime(seconds)).toBe(text);
  });

  it.each([
    [1200, "20:00"],
    [1199, "19:59"],
    [59.9, "0:59"],
    [0, "0:00"],
    [-60, "0:00"],
    [360000, "6000:00"],
  ])("limit %s s reads %s", (seconds, text) => {
    expect(formatLimit(seconds)).toBe(text);
  });

  it.each([
    [0, "0 ₽"],
    [149, "1 ₽"],
    [150, "2 ₽"],
    [99_900, "999 ₽"],
    [100_000, `1${NB}000 ₽`],
    [1_234_567_89, `1${NB}234${NB}568 ₽`],
    // a sum that rounds to nothing has no sign
    [-20, "0 ₽"],
    [-0, "0 ₽"],
    [-260, "-3 ₽"],
  ])("money %s kopeks reads %s", (kopeks, text) => {
    expect(formatMoney(kopeks)).toBe(text);
  });

  it.each([
    [250, "2,5"],
    [200, "2"],
    [199, "1,99"],
    [12345, "123,45"],
    [1, "0,01"],
    [0, "0"],
    [-0.3, "0"],
    [-250, "-2,5"],
  ])("price %s kopeks per minute reads %s", (kopeks, text) => {
    expect(formatPrice(kopeks)).toBe(text);
  });

  it("writes dates in the Russian long form, and a text that is no date unchanged", () => {
    const utc = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "long", year: "numeric", timeZone: "UTC" });
    expect(formatLongDate("2027-01-16T12:00:00Z", utc)).toBe("16 января 2027 г.");
    expect(formatLongDate("2026-05-01T00:00:00.000Z", utc)).toBe("1 мая 2026 г.");
    expect(formatLongDate("soon", utc)).toBe("soon");
  });

  it.each([
    ["free", "Free"],
    ["pro", "Pro"],
    ["ultra", "Ultra"],
    ["enterprise", "Enterprise"],
    ["team_plus", "team_plus"],
    ["toString", "toString"],
  ])("plan %s is labelled %s", (plan, label) => {
    expect(planLabel(plan)).toBe(label);
  });

  it.each([
    [0, 1200, 0],
    [960, 1200, 80],
    [955.2, 1200, 80], // 79.6 % rounds up
    [954, 1200, 80], // 79.5 %
    [953.9, 1200, 79],
    [1500, 1200, 100],
    [600, 0, 0],
    [600, -10, 0],
  ])("%s of %s s is %s %% of the month", (used, monthly, percent) => {
    expect(monthPercent(status({ used, monthly }).quota)).toBe(percent);
  });
});

describe("the plan block", () => {
  const untilUtc = "2027-01-16T12:00:00Z";
  const until = formatLongDate(untilUtc);

  it.each<[string, Shape, string, { percent: number; warn: boolean } | null]>([
    ["free", { used: 754, monthly: 1200 }, "Использовано 12:34 из 20:00 в этом месяце", { percent: 63, warn: false }],
    ["free under a minute", { used: 59.4 }, "Использовано 0:59 из 20:00 в этом месяце", { percent: 5, warn: false }],
    ["free at exactly 80 %", { used: 960 }, "Использовано 16:00 из 20:00 в этом месяце", { percent: 80, warn: true }],
    ["free at 79.6 %", { used: 955.2 }, "Использовано 15:55 из 20:00 в этом месяце", { percent: 80, warn: true }],
    ["free over the limit", { used: 1500 }, "Использовано 25:00 из 20:00 в этом месяце", { percent: 100, warn: true }],
    ["free without a limit", { used: 59.6, monthly: 0 }, "Использовано 1:00", null],
    [
      "pro with a date",
      { plan: "pro", used: 270000, monthly: 360000, active_until: untilUtc },
      `Месяц: 4500:00 / 6000:00 · до ${until}`,
      { percent: 75, warn: false },
    ],
    ["pro, null daily limit", { plan: "pro", used: 30, monthly: 360000 }, "Месяц: 0:30 / 6000:00", { percent: 0, warn: false }],
    [
      "ultra with a daily limit",
      { plan: "ultra", used: 754, monthly: 1000, dayUsed: 59.6, daily: 600 },
      "Месяц: 12:34 / 16:40 · Сегодня: 1:00 / 10:00",
      { percent: 75, warn: false },
    ],
    ["an unknown plan", { plan: "team_plus", used: 900, monthly: 1000 }, "Месяц: 15:00 / 16:40", { percent: 90, warn: true }],
    ["a paid plan without a monthly limit", { plan: "enterprise", used: 754, monthly: 0 }, "Месяц: 12:34", null],
    ["legacy unlimited", { plan: "pro", legacy_unlimited: true, used: 754 }, "Без ограничений", null],
    [
      "legacy unlimited with a date",
      { plan: "pro", legacy_unlimited: true, active_until: untilUtc, used: 754 },
      `Без ограничений · до ${until}`,
      null,
    ],
  ])("%s", (_name, shape, line, progress) => {
    const view = billingView(status(shape));
    expect(view.quotaLine).toBe(line);
    expect(view.progress).toEqual(progress);
  });

  it("offers the upgrade on the free plan and the badge on any other", () => {
    expect(billingView(status({ plan: "free" }))).toMatchObject({ planLabel: "Free", showUpgrade: true, showBadge: false });
    expect(billingView(status({ plan: "pro" }))).toMatchObject({ planLabel: "Pro", showUpgrade: false, showBadge: true });
    expect(billingView(status({ plan: "team_plus" }))).toMatchObject({
      planLabel: "team_plus",
      showUpgrade: false,
      showBadge: true,
    });
  });

  it.each<[string, Partial<BillingStatus["payg"]>, { enabled: boolean; meta: string } | null]>([
    ["not offered", { available: false, enabled: true }, null],
    ["off", { available: true, enabled: false }, { enabled: false, meta: `Когда включено: 2,5 ₽/мин, до 1${NB}000 ₽ в месяц` }],
    [
      "on",
      { available: true, enabled: true, used_kopeks_this_month: 12_345_00, kopeks_per_minute: 199 },
      { enabled: true, meta: `1,99 ₽/мин · потрачено 12${NB}345 ₽ из 1${NB}000 ₽ в этом месяце` },
    ],
  ])("pay-as-you-go %s", (_name, payg, expected) => {
    expect(billingView(status({ payg })).payg).toEqual(expected);
  });
});

describe("the quota chip", () => {
  it.each<[string, Shape, string, string]>([
    ["free", { used: 1100, monthly: 1200 }, "Free 18:20/20:00", "warn"],
    ["free below 80 %", { used: 600, monthly: 1200 }, "Free 10:00/20:00", "ok"],
    ["free at exactly 80 %", { used: 960, monthly: 1200 }, "Free 16:00/20:00", "warn"],
    // The bar shows 80 % here, but the chip uses the unrounded share.
    ["free at 79.6 %", { used: 955.2, monthly: 1200 }, "Free 15:55/20:00", "ok"],
    ["free over the limit", { used: 1500, monthly: 1200 }, "Free 25:00/20:00", "warn"],
    ["free without a limit", { used: 1500, monthly: 0 }, "Free 25:00/0:00", "ok"],
    ["pro at three quarters", { plan: "pro", used: 750, monthly: 1000 }, "Pro 75%", "ok"],
    ["pro at 79.6 % (rounded to 80)", { plan: "pro", used: 796, monthly: 1000 }, "Pro 80%", "warn"],
    ["ultra over the limit", { plan: "ultra", used: 5000, monthly: 1000 }, "Ultra 100%", "warn"],
    ["an unknown plan", { plan: "team_plus", used: 100, monthly: 1000 }, "team_plus 10%", "ok"],
    ["legacy unlimited", { plan: "pro", legacy_unlimited: true, used: 999999, monthly: 1000 }, "", "ok"],
    ["PAYG spending on free", { used: 5000, payg: { used_kopeks_this_month: 1 } }, "PAYG +0 ₽", "payg"],
    ["PAYG spending on pro", { plan: "pro", payg: { used_kopeks_this_month: 12_350 } }, "PAYG +124 ₽", "payg"],
    [
      "PAYG spending beats legacy unlimited",
      { plan: "pro", legacy_unlimited: true, payg: { used_kopeks_this_month: 250 } },
      "PAYG +3 ₽",
      "payg",
    ],
  ])("%s", (_name, shape, label, tone) => {
    expect(quotaChip(status(shape))).toEqual({ label, tone });
  });
});

describe("reading the status", () => {
  it("fills what is missing or mistyped with zero, false and null", () => {
    expect(parseBillingStatus({ plan: "pro", quota: { used_audio_seconds: "12", daily_audio_seconds: 0 } })).toEqual({
      plan: "pro",
      legacy_unlimited: false,
      active_until: null,
      quota: { used_audio_seconds: 0, monthly_audio_seconds: 0, daily_used_audio_seconds: 0, daily_audio_seconds: 0 },
      payg: { available: false, enabled: false, kopeks_per_minute: 0, used_kopeks_this_month: 0, monthly_cap_kopeks: 0 },
    });
    expect(parseBillingStatus(null).plan).toBe("");
  });
});

describe("a press with the plan's time spent", () => {
  const FREE = "Закончилась бесплатная квота на месяц. Перейдите на Pro в настройках.";
  it.each<[string, Shape, string | null]>([
    ["free, time left", { used: 1199 }, null],
    ["free, month spent", { used: 1200 }, FREE],
    ["free, no monthly limit", { used: 5000, monthly: 0 }, null],
    ["pro, month spent, pay-as-you-go on", { plan: "pro", used: 1200, payg: { available: true, enabled: true } }, null],
    ["pro, month spent, pay-as-you-go at its cap", { plan: "pro", used: 1200, payg: { available: true, enabled: true, used_kopeks_this_month: 100000 } }, "Лимит месяца и предел поминутной оплаты исчерпаны."],
    ["pro, month spent, pay-as-you-go off", { plan: "pro", used: 1200, payg: { available: true } }, "Лимит месяца исчерпан. Включите поминутную оплату в настройках."],
    ["pro, month spent, no pay-as-you-go", { plan: "pro", used: 1200 }, "Лимит месяца исчерпан."],
    ["pro, day spent", { plan: "pro", used: 100, dayUsed: 600, daily: 600 }, "Лимит на сегодня исчерпан. Продолжим завтра."],
    ["old unlimited subscription", { plan: "pro", legacy_unlimited: true, used: 99999 }, null],
  ])("%s", (_, shape, refusal) => {
    expect(quotaRefusal(status(shape))).toBe(refusal);
  });
});
