import { describe, expect, it } from "vitest";
import { resendLabel, retryAfterSeconds } from "../src/main/auth_format";

describe("retryAfterSeconds", () => {
  it.each<[string, Record<string, unknown>, number | null]>([
    ["the answer's seconds", { retry_after: 42 }, 42],
    ["a fraction, rounded up", { retry_after: 0.2 }, 1],
    ["digits in a text", { retry_after: " 30 " }, 30],
    ["no wait named", {}, null],
    ["a wait of nothing", { retry_after: 0 }, null],
    ["a negative one", { retry_after: -3 }, null],
    ["a date", { retry_after: "Wed, 21 Oct 2026 07:28:00 GMT" }, null],
    ["junk", { retry_after: "soon" }, null],
    ["an absurd wait, capped at an hour", { retry_after: 1e9 }, 3600],
  ])("%s", (_name, data, expected) => expect(retryAfterSeconds(data)).toBe(expected));
});

describe("resendLabel", () => {
  it.each([
    [0, "Отправить код ещё раз"],
    [-2, "Отправить код ещё раз"],
    [0.3, "Отправить код ещё раз через 1 с"],
    [42, "Отправить код ещё раз через 42 с"],
    [59.5, "Отправить код ещё раз через 60 с"],
    [60, "Отправить код ещё раз через 60 с"],
    [61, "Отправить код ещё раз через 1:01"],
    [65, "Отправить код ещё раз через 1:05"],
  ])("%s s → %s", (left, label) => expect(resendLabel(left)).toBe(label));
});
