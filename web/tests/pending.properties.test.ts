// @vitest-environment node
// The queue's decisions over what the core keeps for each recording: its last failure text (a
// status and any body), its retry count and times; and the notice built from a delivered text.
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { deliveredNotice, PENDING_TIMINGS, refusalReason, retryPlan, type PendingItem } from "../src/main/pending";
import { isWellFormed, outsideJsonText, outsideText } from "./outside_text";

const failureText = fc.oneof(
  fc
    .tuple(fc.constantFrom(400, 401, 402, 413, 415, 422, 429, 500, 503), fc.oneof(outsideJsonText, fc.constant('{"error":"quota_exceeded"}')))
    .map(([status, body]) => `${status}: ${body}`),
  fc.constantFrom("Failed to fetch (Load failed)", "session expired", "not signed in", "transcribe error", ""),
  outsideText(40),
);

const now = 1_800_000_000_000;
const item = fc.record({
  id: fc.constant("p1"),
  retry_count: fc.nat({ max: 100 }),
  last_tried_at: fc.oneof(fc.constant(null), fc.integer({ min: now - 10 * 3_600_000, max: now })),
  last_error: fc.oneof(fc.constant(null), failureText),
  text: fc.oneof(fc.constant(null), fc.constant(""), outsideText(10)),
});

describe("the queue", () => {
  it("refuses for one of its own reasons only, whatever the failure text", () => {
    fc.assert(
      fc.property(failureText, (text) => {
        expect([null, "лимит месяца исчерпан", "запись слишком велика для сервиса", "сервис не принял запись"]).toContain(refusalReason(text));
      }),
      { numRuns: 300 },
    );
  });

  it("waits at most an hour after a try, and never less after more failures", () => {
    fc.assert(
      fc.property(item, fc.nat({ max: 100 }), (queued, more) => {
        const plan = retryPlan(queued, now);
        if (plan.kind === "later") {
          expect(plan.at).toBeGreaterThan(now);
          expect(plan.at - (queued.last_tried_at ?? 0)).toBeLessThanOrEqual(PENDING_TIMINGS.maxBackoffMs);
        }
        const after: PendingItem = { ...queued, retry_count: queued.retry_count + more };
        const planAfter = retryPlan(after, now);
        // Failing again never makes a recording due sooner nor lifts a refusal.
        if (plan.kind === "later") expect(planAfter.kind === "due").toBe(false);
        if (plan.kind === "later" && planAfter.kind === "later") expect(planAfter.at).toBeGreaterThanOrEqual(plan.at);
        if (plan.kind === "refused" && queued.retry_count > 0) expect(planAfter).toEqual(plan);
      }),
      { numRuns: 300 },
    );
  });

  it("announces a delivered text on one line, quoting its start in whole characters", () => {
    fc.assert(
      fc.property(outsideText(100), fc.integer({ min: 1, max: 20 }), (text, count) => {
        const notice = deliveredNotice(text, count);
        expect(notice).not.toMatch(/[\n\r\t\u2028]/);
        const quoted = /«(.*)…»/su.exec(notice)![1];
        expect(Array.from(quoted).length).toBeLessThanOrEqual(60);
        expect(text.replace(/\s+/g, " ").startsWith(quoted)).toBe(true);
        if (isWellFormed(text)) expect(isWellFormed(notice)).toBe(true);
      }),
      { numRuns: 300 },
    );
  });
});
