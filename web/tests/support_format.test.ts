import { describe, expect, it } from "vitest";
import {
  authorName,
  bodyLimit,
  charCount,
  checkNewRequest,
  lengthCounter,
  sessionFromHotkeyRoute,
  systemFromUserAgent,
  systemLine,
  BODY_MAX,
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
  const long = (n: number) => "ж".repeat(n);
  it.each<[string, string, string, boolean, string | null, ReturnType<typeof checkNewRequest>]>([
    ["both filled", "  Тема ", "\n Текст \n", true, null, { ok: true, subject: "Тема", body: "Текст" }],
    ["a subject of blanks", "   ", "Текст", true, null, { ok: false, subject: "Введите тему", body: null, error: null }],
    ["an empty text", "Тема", "", true, null, { ok: false, subject: null, body: "Опишите, что случилось", error: null }],
    ["empty while signed out", "", "", false, null, { ok: false, subject: "Введите тему", body: "Опишите, что случилось", error: null }],
    ["signed out", "Тема", "Текст", false, null, { ok: false, subject: null, body: null, error: "Сначала войдите в аккаунт" }],
    ["a subject at its limit, in characters", "😀".repeat(200), "Текст", true, null, { ok: true, subject: "😀".repeat(200), body: "Текст" }],
    ["a subject past it", long(201), "Текст", true, null,
      { ok: false, subject: "Тема — не длиннее 200 символов, сейчас 201", body: null, error: null }],
    ["a text past its limit", "Тема", long(10_250), true, null,
      { ok: false, subject: null, body: "Текст — не длиннее 10\u00a0000 символов, сейчас 10\u00a0250", error: null }],
    ["the version line added under the text", "Тема", " Текст ", true, "Версия: 2.0.0, система: Linux x86_64",
      { ok: true, subject: "Тема", body: "Текст\n\nВерсия: 2.0.0, система: Linux x86_64" }],
    ["a text that fits alone but not with the line", "Тема", long(9_990), true, "Версия: 2.0.0",
      { ok: false, subject: null, body: "Текст — не длиннее 9\u00a0985 символов, сейчас 9\u00a0990", error: null }],
  ])("%s", (_name, subject, body, signedIn, attachment, result) => {
    expect(checkNewRequest(subject, body, signedIn, attachment)).toEqual(result);
  });

  it("the whole text sent never passes the service's limit", () => {
    const line = systemLine("2.0.0-45", "Linux x86_64");
    const fits = "ж".repeat(bodyLimit(line));
    const check = checkNewRequest("Тема", fits, true, line);
    expect(check.ok && charCount(check.body)).toBe(BODY_MAX);
  });
});

describe("lengthCounter", () => {
  it.each<[string, number, number, ReturnType<typeof lengthCounter>]>([
    ["below 80 %", 7_999, 10_000, null],
    ["at 80 %", 8_000, 10_000, { text: "8\u00a0000 / 10\u00a0000", over: false }],
    ["near the limit", 9_850, 10_000, { text: "9\u00a0850 / 10\u00a0000", over: false }],
    ["at the limit", 200, 200, { text: "200 / 200", over: false }],
    ["past it", 230, 200, { text: "230 / 200 — на 30 больше, чем можно отправить", over: true }],
  ])("%s", (_name, length, max, expected) => {
    expect(lengthCounter("ё".repeat(length), max)).toEqual(expected);
  });

  it("counts characters, not UTF-16 units", () => {
    expect(lengthCounter("😀".repeat(160), 200)?.text).toBe("160 / 200");
  });
});

describe("sessionFromHotkeyRoute", () => {
  it.each([
    ["x11", "X11"],
    ["portal", "Wayland"],
    ["binding", "Wayland"],
    ["", null],
    [undefined, null],
  ])("%s → %s", (route, session) => expect(sessionFromHotkeyRoute(route)).toBe(session));
});

describe("systemFromUserAgent", () => {
  it.each([
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)", "Linux x86_64"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15", "Intel Mac OS X 10_15_7"],
    ["curl/8.0", null],
  ])("%s → %s", (agent, system) => expect(systemFromUserAgent(agent)).toBe(system));
});
