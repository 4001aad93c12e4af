import { describe, expect, it } from "vitest";
import { checkFields, clearFieldProblems, codeProblem, emailProblem, newPasswordProblem } from "../src/main/form_check";

describe("the checks in words", () => {
  it.each<[string, (text: string) => string | null, string, string | null]>([
    ["empty address", emailProblem, "  ", "Введите адрес электронной почты"],
    ["no domain", emailProblem, "name@", "Адрес выглядит неполным — проверьте его"],
    ["no dot in the domain", emailProblem, "name@example", "Адрес выглядит неполным — проверьте его"],
    ["no name", emailProblem, "@example.com", "Адрес выглядит неполным — проверьте его"],
    ["a blank inside", emailProblem, "na me@example.com", "Адрес выглядит неполным — проверьте его"],
    ["two at signs", emailProblem, "a@b@example.com", "Адрес выглядит неполным — проверьте его"],
    ["a domain ending in a dot", emailProblem, "name@example.", "Адрес выглядит неполным — проверьте его"],
    ["an address with blanks around", emailProblem, " New.User@Example.COM ", null],
    ["a Cyrillic domain", emailProblem, "иван@почта.рф", null],
    ["no code", codeProblem, " ", "Введите код из письма"],
    ["five digits", codeProblem, "12345", "Код состоит из 6 цифр"],
    ["a letter", codeProblem, "12a456", "Код состоит из 6 цифр"],
    ["six digits with blanks around", codeProblem, " 123456 ", null],
    ["no password", newPasswordProblem, "", "Введите пароль"],
    ["seven characters", newPasswordProblem, "1234567", "Пароль — не короче 8 символов"],
    ["seven characters, some outside the BMP", newPasswordProblem, "😀😀😀😀😀😀😀", "Пароль — не короче 8 символов"],
    ["eight", newPasswordProblem, "12345678", null],
  ])("%s", (_name, check, text, expected) => expect(check(text)).toBe(expected));
});

describe("lines under the fields", () => {
  const form = () => {
    document.body.innerHTML = '<form novalidate><input id="a" /><input id="b" /><input id="c" /></form>';
    return ["a", "b", "c"].map((id) => document.getElementById(id) as HTMLInputElement);
  };
  const lines = () => [...document.querySelectorAll<HTMLElement>(".field-check")].filter((l) => !l.hidden).map((l) => l.textContent);

  it("shows a line under each bad field, focuses the first one, and drops a line as its field is edited", () => {
    const [a, b, c] = form();
    expect(checkFields([[a, null], [b, "Первая"], [c, "Вторая"]])).toBe(false);
    expect(lines()).toEqual(["Первая", "Вторая"]);
    expect(document.activeElement).toBe(b);
    expect(b.nextElementSibling?.textContent).toBe("Первая");
    expect(b.getAttribute("aria-invalid")).toBe("true");
    expect(document.getElementById(b.getAttribute("aria-describedby")!)?.textContent).toBe("Первая");

    b.value = "x";
    b.dispatchEvent(new Event("input"));
    expect(lines()).toEqual(["Вторая"]);
    expect(b.hasAttribute("aria-invalid")).toBe(false);

    // Checked again: one line per field, never a second.
    expect(checkFields([[a, null], [b, "Снова"], [c, null]])).toBe(false);
    expect(lines()).toEqual(["Снова"]);
    expect(document.querySelectorAll(".field-check")).toHaveLength(2);

    clearFieldProblems(document);
    expect(lines()).toEqual([]);
    expect(checkFields([[a, null], [b, null], [c, null]])).toBe(true);
  });
});
