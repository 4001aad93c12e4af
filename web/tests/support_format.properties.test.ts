// @vitest-environment node
// Ticket fields as the service may send them: labels, badge classes, times and request paths.
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { formatTicketTime, isFromSupport, replyPath, statusBadgeClass, statusLabel, ticketPath } from "../src/main/support_format";
import { isWellFormed, outsideText, outsideValue } from "./outside_text";

const isoDate = fc.date({ min: new Date("1900-01-01"), max: new Date("2200-01-01"), noInvalidDate: true }).map((d) => d.toISOString());
const DAY_MS = 24 * 3600 * 1000;

describe("ticket fields", () => {
  it("label a status it knows in Russian and any other by its key, in one class name", () => {
    fc.assert(
      fc.property(fc.oneof(fc.constantFrom("open", "in_progress", "closed", "toString", "__proto__"), outsideText(16)), (status) => {
        const label = statusLabel(status);
        expect(["Открыт", "В работе", "Закрыт", status]).toContain(label);
        expect(statusBadgeClass(status)).toMatch(/^support-ticket__badge--[A-Za-z0-9_-]*$/);
      }),
      { numRuns: 300 },
    );
  });

  it("show a time for today, a day and month for another day, and any other text as it came", () => {
    fc.assert(
      fc.property(fc.oneof(isoDate, outsideText(24)), fc.integer({ min: -400, max: 400 }), (datetime, daysAway) => {
        const date = new Date(datetime);
        if (Number.isNaN(date.getTime())) {
          expect(formatTicketTime(datetime)).toBe(datetime);
          return;
        }
        expect(formatTicketTime(datetime, date)).toMatch(/^\d\d:\d\d$/);
        if (daysAway !== 0) expect(formatTicketTime(datetime, new Date(date.getTime() + daysAway * DAY_MS))).toMatch(/^\d{1,2} \S+$/);
      }),
      { numRuns: 300 },
    );
  });

  it("put any identifier into one path segment that reads back as it", () => {
    // "." and ".." are path steps to a URL however they are written; the service never uses them.
    const id = fc.oneof(outsideText(24), fc.constantFrom("...", "a/b?c#d", "%2F", "..%2F", "\ud800")).filter((t) => t !== "." && t !== "..");
    fc.assert(
      fc.property(id, (id) => {
        const path = ticketPath(id);
        const url = new URL(`http://127.0.0.1:8787${path}`);
        expect(url.search + url.hash).toBe("");
        const segments = url.pathname.split("/");
        expect(segments.slice(0, 3)).toEqual(["", "api", "support"]);
        expect(segments).toHaveLength(4);
        // An identifier with a lone surrogate has no UTF-8 form; its replacement character is sent.
        expect(decodeURIComponent(segments[3])).toBe(isWellFormed(id) ? id : id.replace(/\p{Cs}/gu, "\ufffd"));
        expect(replyPath(id)).toBe(`${path}/reply`);
      }),
      { numRuns: 300 },
    );
  });

  it("take only the number 1 as a message from support", () => {
    fc.assert(
      fc.property(outsideValue, (isAdmin) => {
        expect(isFromSupport(isAdmin)).toBe(isAdmin === 1);
      }),
    );
  });
});
