// Field checks in the product's own words. Every form is `novalidate`: the web view's own hints
// come in the system's language and look, so a bad field gets a line of ours under it instead,
// the first bad field takes the focus, and a line goes as soon as its field is edited.

type Field = HTMLInputElement | HTMLTextAreaElement;

export const MIN_PASSWORD_LENGTH = 8;

export const CHECK_TEXTS = {
  emailEmpty: "Введите адрес электронной почты",
  emailIncomplete: "Адрес выглядит неполным — проверьте его",
  passwordEmpty: "Введите пароль",
  passwordShort: `Пароль — не короче ${MIN_PASSWORD_LENGTH} символов`,
  passwordsDiffer: "Пароли не совпадают",
  codeEmpty: "Введите код из письма",
  codeShape: "Код состоит из 6 цифр",
} as const;

// ---------------------------------------------------------------------------------------------
// Pure checks: a problem in words, or null

// Something, "@", something, a dot, something; the service checks the rest.
export function emailProblem(text: string): string | null {
  const address = text.trim();
  if (address === "") return CHECK_TEXTS.emailEmpty;
  return /^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$/.test(address) ? null : CHECK_TEXTS.emailIncomplete;
}

export function codeProblem(text: string): string | null {
  const code = text.trim();
  if (code === "") return CHECK_TEXTS.codeEmpty;
  return /^[0-9]{6}$/.test(code) ? null : CHECK_TEXTS.codeShape;
}

// Length in characters, not UTF-16 units.
export function passwordLength(password: string): number {
  return Array.from(password).length;
}

export function newPasswordProblem(password: string): string | null {
  if (password === "") return CHECK_TEXTS.passwordEmpty;
  return passwordLength(password) < MIN_PASSWORD_LENGTH ? CHECK_TEXTS.passwordShort : null;
}

export function filledProblem(text: string, empty: string): string | null {
  return text.trim() === "" ? empty : null;
}

// ---------------------------------------------------------------------------------------------
// Lines under the fields

const lines = new WeakMap<Field, HTMLElement>();
let lineCount = 0;

export function clearFieldProblem(field: Field): void {
  field.removeAttribute("aria-invalid");
  const line = lines.get(field);
  if (!line) return;
  line.textContent = "";
  line.hidden = true;
}

export function showFieldProblem(field: Field, text: string): void {
  let line = lines.get(field);
  if (!line) {
    line = document.createElement("div");
    line.className = "field-check";
    line.id = `field-check-${++lineCount}`;
    line.setAttribute("role", "alert");
    field.after(line);
    lines.set(field, line);
    field.setAttribute("aria-describedby", line.id);
    field.addEventListener("input", () => clearFieldProblem(field));
  }
  line.textContent = text;
  line.hidden = false;
  field.setAttribute("aria-invalid", "true");
}

// Shows every problem, focuses the first bad field; true when all fields are fine.
export function checkFields(checks: [Field, string | null][]): boolean {
  let first: Field | null = null;
  for (const [field, problem] of checks) {
    if (problem === null) {
      clearFieldProblem(field);
      continue;
    }
    showFieldProblem(field, problem);
    first ??= field;
  }
  first?.focus();
  return first === null;
}

// Every line of a form (or any part of the page) goes.
export function clearFieldProblems(root: ParentNode): void {
  for (const field of root.querySelectorAll<Field>("[aria-invalid]")) clearFieldProblem(field);
}
