// @vitest-environment node
// The billing status as the service may send it, and every text drawn from it.
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import {
  billingView,
  formatLongDate,
  formatMoney,
  formatPrice,
  formatUsedTime,
  monthPercent,
  parseBillingStatus,
  quotaChip,
  type BillingStatus,
} from "../src/main/billing_format";
import { BROKEN_VALUE, outsideNumber, outsideText, outsideValue } from "./outside_text";

// Any value in any field, but mostly the fields and kinds the service means to send.
const field = <T>(meant: fc.Arbitrary<T>) => fc.oneof({ weight: 3, arbitrary: meant }, outsideValue);
const text = outsideText(16).filter((t) => !BROKEN_VALUE.test(t));
const isoDate = fc.date({ noInvalidDate: true }).map((d) => d.toISOString());

const statusValue = fc.oneof(
  { weight: 1, arbitrary: outsideValue },
  {
    weight: 5,
    arbitrary: fc.record(
      {
        plan: fc.oneof(fc.constantFrom("free", "pro", "ultra", "enterprise", "team", ""), text),
        legacy_unlimited: field(fc.boolean()),
        active_until: fc.oneof(isoDate, text, fc.constant(null)),
        quota: field(
          fc.record(
            {
              used_audio_seconds: field(outsideNumber),
              monthly_audio_seconds: field(outsideNumber),
              daily_used_audio_seconds: field(outsideNumber),
              daily_audio_seconds: field(fc.oneof(outsideNumber, fc.constant(null))),
            },
            { requiredKeys: [] },
          ),
        ),
        payg: field(
          fc.record(
            {
              available: field(fc.boolean()),
              enabled: field(fc.boolean()),
              kopeks_per_minute: field(outsideNumber),
              used_kopeks_this_month: field(outsideNumber),
              monthly_cap_kopeks: field(outsideNumber),
            },
            { requiredKeys: [] },
          ),
        ),
      },
      { requiredKeys: [] },
    ),
  },
);

const allNumbers = (s: BillingStatus) => [
  s.quota.used_audio_seconds,
  s.quota.monthly_audio_seconds,
  s.quota.daily_used_audio_seconds,
  s.payg.kopeks_per_minute,
  s.payg.used_kopeks_this_month,
  s.payg.monthly_cap_kopeks,
  ...(s.quota.daily_audio_seconds === null ? [] : [s.quota.daily_audio_seconds]),
];

// A number as shown: digits grouped by (no-break) spaces, a decimal comma, a sign in front.
function shownNumber(shown: string): number {
  return Number(shown.replace(/[\s\u00a0\u202f]/g, "").replace(",", "."));
}

// Amounts the service can mean, in kopeks or seconds, a little beyond any real one.
const amount = fc.double({ min: -1e12, max: 1e12, noNaN: true });

describe("the billing status", () => {
  it("reads any value into the declared shape, with finite numbers only", () => {
    fc.assert(
      fc.property(statusValue, (value) => {
        const s = parseBillingStatus(value);
        expect(typeof s.plan).toBe("string");
        expect(typeof s.legacy_unlimited).toBe("boolean");
        expect(s.active_until === null || (typeof s.active_until === "string" && s.active_until !== "")).toBe(true);
        expect(typeof s.payg.available).toBe("boolean");
        expect(typeof s.payg.enabled).toBe("boolean");
        for (const n of allNumbers(s)) expect(Number.isFinite(n)).toBe(true);
      }),
      { numRuns: 300 },
    );
  });

  it("draws every text of the plan block and the chip without a broken value", () => {
    fc.assert(
      fc.property(statusValue, (value) => {
        const s = parseBillingStatus(value);
        const view = billingView(s);
        const chip = quotaChip(s);
        for (const shown of [view.planLabel, view.quotaLine, view.payg?.meta ?? "", chip.label]) {
          expect(shown).not.toMatch(BROKEN_VALUE);
        }
        if (view.progress) {
          expect(Number.isInteger(view.progress.percent)).toBe(true);
          expect(view.progress.percent).toBeGreaterThanOrEqual(0);
          expect(view.progress.percent).toBeLessThanOrEqual(100);
          expect(view.progress.warn).toBe(view.progress.percent >= 80);
        }
        expect(["ok", "warn", "payg"]).toContain(chip.tone);
      }),
      { numRuns: 300 },
    );
  });
});

describe("the figures", () => {
  it("shows money as the rounded roubles, signed only when below zero", () => {
    fc.assert(
      fc.property(fc.oneof(amount, fc.constantFrom(-0, -1, -49, -50, -51, 49, 50)), (kopeks) => {
        const shown = formatMoney(kopeks);
        expect(shown).toMatch(/^-?\d{1,3}([\s\u00a0\u202f]\d{3})* ₽$/);
        const roubles = Math.round(kopeks / 100);
        expect(shownNumber(shown.slice(0, -2))).toBe(roubles === 0 ? 0 : roubles);
        expect(shown.startsWith("-")).toBe(roubles < 0);
      }),
      { numRuns: 300 },
    );
  });

  it("shows a price per minute to the kopek, signed only when below zero", () => {
    fc.assert(
      fc.property(fc.oneof(amount, fc.constantFrom(-0, -0.4, -0.5, 0.4, 250)), (kopeks) => {
        const shown = formatPrice(kopeks);
        expect(shown).toMatch(/^-?\d{1,3}([\s\u00a0\u202f]\d{3})*(,\d{1,2})?$/);
        const value = shownNumber(shown);
        expect(Math.abs(value - kopeks / 100)).toBeLessThanOrEqual(0.005 + 1e-9 * Math.abs(kopeks));
        expect(shown.startsWith("-")).toBe(value < 0);
      }),
      { numRuns: 300 },
    );
  });

  it("shows a duration within half a second as minutes and seconds, never going back as it grows", () => {
    const secondsOf = (shown: string): number => {
      const clock = /^(\d+):([0-5]\d)$/.exec(shown);
      expect(clock, shown).not.toBeNull();
      return Number(clock![1]) * 60 + Number(clock![2]);
    };
    const seconds = fc.double({ min: -1e9, max: 1e9, noNaN: true });
    fc.assert(
      fc.property(seconds, seconds, (a, b) => {
        const [low, high] = a <= b ? [a, b] : [b, a];
        const shownLow = secondsOf(formatUsedTime(low));
        expect(secondsOf(formatUsedTime(high))).toBeGreaterThanOrEqual(shownLow);
        expect(Math.abs(shownLow - Math.max(0, low))).toBeLessThanOrEqual(0.5);
      }),
      { numRuns: 300 },
    );
  });

  it("fills the month's share from 0 to 100 as the seconds grow", () => {
    const seconds = fc.double({ min: -1e9, max: 1e9, noNaN: true });
    fc.assert(
      fc.property(seconds, seconds, outsideNumber.filter(Number.isFinite), (a, b, monthly) => {
        const [low, high] = a <= b ? [a, b] : [b, a];
        const quota = (used: number) => ({ used_audio_seconds: used, monthly_audio_seconds: monthly, daily_used_audio_seconds: 0, daily_audio_seconds: null });
        const percentLow = monthPercent(quota(low));
        expect(Number.isInteger(percentLow)).toBe(true);
        expect(percentLow).toBeGreaterThanOrEqual(0);
        expect(monthPercent(quota(high))).toBeGreaterThanOrEqual(percentLow);
        expect(monthPercent(quota(high))).toBeLessThanOrEqual(100);
      }),
      { numRuns: 300 },
    );
  });

  it("shows a date as a long Russian date, and any other text as it came", () => {
    fc.assert(
      fc.property(fc.oneof(isoDate, outsideText(24), fc.constantFrom("2027-01-16", "0", "-1", "Invalid Date", "2027-13-45")), (datetime) => {
        const shown = formatLongDate(datetime);
        if (Number.isNaN(new Date(datetime).getTime())) expect(shown).toBe(datetime);
        else expect(shown).toMatch(/^\d{1,2} \S+ -?\d+ г\.$/);
      }),
      { numRuns: 300 },
    );
  });
});
