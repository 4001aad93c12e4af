// @vitest-environment node
// What the dictation loop reads from outside: the core's answer to a paste and the failure text
// of a final upload (a status and whatever body the service or a proxy sent).
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { classifyFinalFailure, firstChars, readPasteReply } from "../src/main/dictation";
import { isWellFormed, outsideJsonText, outsideText, outsideValue } from "./outside_text";

// Everything the overlay may say about a failed final upload.
const FAILURE_MESSAGES = [
  "Нет связи. Запись сохранена — отправим автоматически.",
  "Нет связи с сервером. Проверьте интернет.",
  "Сессия истекла. Войдите ещё раз.",
  "Вы не вошли в аккаунт. Запись сохранена — отправим после входа.",
  "Сервер перегружен. Запись сохранена — повторим автоматически.",
  "Закончилась бесплатная квота на месяц. Перейдите на Pro в настройках.",
  "Сервис временно недоступен. Запись сохранена — повторим автоматически.",
  "Не удалось обработать запись. Попробуйте ещё раз.",
];

const markup = fc.constantFrom("<html><body><h1>502 Bad Gateway</h1></body></html>", '<?xml version="1.0"?><error/>', "<script>alert(1)</script>");

describe("the failure of a final upload", () => {
  it("is told in one of the product's own texts, never with the body, and kept only when staged", () => {
    const failure = fc.oneof(
      fc.tuple(fc.integer({ min: 100, max: 599 }), fc.oneof(outsideJsonText, markup)).map(([status, body]) => `${status}: ${body}`),
      outsideText(60),
    );
    fc.assert(
      fc.property(failure, fc.boolean(), fc.boolean(), (text, staged, serviceFailed) => {
        const row = classifyFinalFailure(text, staged, serviceFailed);
        expect(FAILURE_MESSAGES).toContain(row.message);
        if (row.keep) expect(staged).toBe(true);
        if (row.quota) expect(row.keep).toBe(false);
      }),
      { numRuns: 300 },
    );
  });
});

describe("the core's answer to a paste", () => {
  it("reads any value as keys sent, watched and an id, and only an answer that says so is watched", () => {
    fc.assert(
      fc.property(fc.oneof(outsideValue, fc.record({ keys: outsideValue, watching: outsideValue, id: outsideValue }, { requiredKeys: [] })), (value) => {
        const reply = readPasteReply(value);
        expect(Object.keys(reply).sort()).toEqual(["id", "keys", "watching"]);
        expect(typeof reply.keys).toBe("boolean");
        expect(typeof reply.watching).toBe("boolean");
        expect(reply.id === null || typeof reply.id === "number").toBe(true);
        const said = value && typeof value === "object" ? (value as Record<string, unknown>) : {};
        if (reply.watching) expect(said.watching).toBe(true);
        if (value === false) expect(reply.keys).toBe(false);
      }),
      { numRuns: 300 },
    );
  });
});

describe("cutting a text", () => {
  it("keeps whole characters from the start, as many as asked", () => {
    fc.assert(
      fc.property(outsideText(80), fc.integer({ min: 0, max: 100 }), (text, count) => {
        const cut = firstChars(text, count);
        expect(text.startsWith(cut)).toBe(true);
        expect(Array.from(cut)).toEqual(Array.from(text).slice(0, count));
        if (isWellFormed(text)) expect(isWellFormed(cut)).toBe(true);
      }),
      { numRuns: 300 },
    );
  });
});
