import { describe, expect, it } from "vitest";
import {
  authorName,
  checkNewRequest,
  formatTicketTime,
  isFromSupport,
  replyPath,
  statusBadgeClass,
  statusLabel,
  ticketPath,
} from "../src/main/support_format";

// Local times, so the day boundary is the machine's own midnight whatever its time zone.
const at = (month: number, day: number, hours: number, minutes: number) => new Date(2026, month, day, hours, minutes);

describe("formatTicketTime", () => {
  const justAfterMidnight = at(11, 16, 0, 5);
  const lateEvening = at(11, 16, 23, 59);

  it.each<[string, Date, Date, string]>([
    ["earlier today", at(11, 16, 0, 0), justAfterMidnight, "00:00"],
    ["today, a minute ago", at(11, 16, 0, 4), justAfterMidnight, "00:04"],
    ["today, seen late", at(11, 16, 9, 7), lateEvening, "09:07"],
    ["yesterday, ten minutes ago", at(11, 15, 23, 55), justAfterMidnight, "15 дек."],
    ["last month", at(10, 3, 14, 30), justAfterMidnight, "3 нояб."],
    ["the same date a year ago", new Date(2025, 11, 16, 0, 1), justAfterMidnight, "16 дек."],
    ["May (a short name without a dot)", at(4, 9, 12, 0), justAfterMidnight, "9 мая"],
  ])("%s", (_name, moment, now, text) => {
    expect(formatTicketTime(moment.toISOString(), now)).toBe(text);
  });

  it("keeps a text that is no date", () => {
    expect(formatTicketTime("вчера", justAfterMidnight)).toBe("вчера");
  });
});

describe("status badges", () => {
  it.each([
    ["open", "Открыт", "support-ticket__badge--open"],
    ["in_progress", "В работе", "support-ticket__badge--in_progress"],
    ["closed", "Закрыт", "support-ticket__badge--closed"],
    ["waiting", "waiting", "support-ticket__badge--waiting"],
    ["on hold", "on hold", "support-ticket__badge--on_hold"],
  ])("%s reads %s with class %s", (status, label, badgeClass) => {
    expect(statusLabel(status)).toBe(label);
    expect(statusBadgeClass(status)).toBe(badgeClass);
  });
});

describe("ticket paths", () => {
  it.each([
    ["t-1", "/api/support/t-1"],
    ["a/b?c=1#d", "/api/support/a%2Fb%3Fc%3D1%23d"],
    ["тикет 5", "/api/support/%D1%82%D0%B8%D0%BA%D0%B5%D1%82%205"],
    ["..", "/api/support/.."],
    ["🦔", "/api/support/%F0%9F%A6%94"],
    // a lone surrogate from JSON has no UTF-8 form: the replacement character goes instead
    ["a\ud800b", "/api/support/a%EF%BF%BDb"],
  ])("%s goes to %s as one segment", (id, path) => {
    expect(ticketPath(id)).toBe(path);
    expect(replyPath(id)).toBe(`${path}/reply`);
  });
});

describe("authors", () => {
  it.each<[unknown, string]>([
    [1, "Поддержка"],
    [0, "Вы"],
    [true, "Вы"],
    ["1", "Вы"],
    [undefined, "Вы"],
  ])("is_admin %j is %s", (isAdmin, name) => {
    expect(authorName(isFromSupport(isAdmin))).toBe(name);
  });
});

describe("the new-request form", () => {
  it.each<[string, string, string, boolean, ReturnType<typeof checkNewRequest>]>([
    ["both filled", "  Тема ", "\n Текст \n", true, { ok: true, subject: "Тема", body: "Текст" }],
    ["a subject of blanks", "   ", "Текст", true, { ok: false, error: "Заполните оба поля" }],
    ["an empty text", "Тема", "", true, { ok: false, error: "Заполните оба поля" }],
    ["empty while signed out", "", "", false, { ok: false, error: "Заполните оба поля" }],
    ["signed out", "Тема", "Текст", false, { ok: false, error: "Сначала войдите в аккаунт" }],
  ])("%s", (_name, subject, body, signedIn, result) => {
    expect(checkNewRequest(subject, body, signedIn)).toEqual(result);
  });
});
