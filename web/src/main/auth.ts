// Sign-in screen, session adoption, sign-in links, sign-out and the account area of the signed-in
// window.
import { invoke, listen } from "../shared/bridge";
import { clearHistory } from "./history";
import { resendLabel, retryAfterSeconds } from "./auth_format";
import { checkFields, clearFieldProblems, codeProblem, emailProblem, newPasswordProblem, CHECK_TEXTS } from "./form_check";
import { errorText, log } from "./log";
import { stopHotkeyListening } from "./settings";
import { showToast } from "./toast";
import {
  callJson,
  createTimeLimit,
  getSessionToken,
  httpFetch,
  jsonErrorText,
  onSessionExpired,
  plainRequest,
  PLAIN_REQUEST_LIMIT_MS,
  readJsonLenient,
  SERVICE_URL,
  setSessionToken,
  type JsonAnswer,
  type JsonObject,
} from "./service";

export type AuthStep = "email" | "password" | "code";

const STEPS: Record<AuthStep, { section: string; input: string; error: string }> = {
  email: { section: "auth-step-email", input: "auth-email", error: "auth-email-error" },
  password: { section: "auth-step-password", input: "auth-password", error: "auth-password-error" },
  code: { section: "auth-step-code", input: "auth-code", error: "auth-code-error" },
};

export const BANNER_DISMISSED_KEY = "setPasswordBannerDismissed";
// A sign-out never waits long for the service to forget the token.
const LOGOUT_WAIT_MS = 3000;

let rememberedEmail: string | null = null;
let runSignedInStartup: () => Promise<void> = async () => {};
let forgetOtherViews: () => void = () => {};

// The signed-in start-up lives with the page start-up; it is handed in once, with what the other
// parts of the window forget when an account leaves it.
export function configureAuth(options: { initSignedIn: () => Promise<void>; forgetAccount?: () => void }): void {
  runSignedInStartup = options.initSignedIn;
  forgetOtherViews = options.forgetAccount ?? (() => {});
}

function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const element = document.getElementById(id);
  if (!element) throw new Error(`missing element #${id}`);
  return element as T;
}

function setBox(id: string, text: string): void {
  const box = document.getElementById(id);
  if (!box) return;
  box.textContent = text;
  box.hidden = text === "";
}

function clearAuthErrors(): void {
  for (const step of Object.values(STEPS)) setBox(step.error, "");
}

function setBusy(button: HTMLButtonElement, busy: boolean, text: string): void {
  button.disabled = busy;
  button.textContent = text;
}

// ---------------------------------------------------------------------------------------------
// Screens

export function showStep(step: AuthStep): void {
  clearFieldProblems(byId("auth-gate"));
  for (const [name, ids] of Object.entries(STEPS)) byId(ids.section).hidden = name !== step;
  byId<HTMLInputElement>(STEPS[step].input).focus();
}

export function showSignInScreen(): void {
  byId("app-main").hidden = true;
  byId("auth-gate").hidden = false;
  showStep("email");
}

// The account this page life last showed: the recent texts of one account are not shown to
// another that signs in after it (through a link, or after its session expired).
let shownAccount: string | null = null;

export function showSignedInWindow(email: string): void {
  if (shownAccount !== null && email !== shownAccount) void clearHistory();
  shownAccount = email;
  byId("account-email").textContent = email || "—";
  byId("auth-gate").hidden = true;
  byId("app-main").hidden = false;
}

// ---------------------------------------------------------------------------------------------
// Sessions

// `errorBox`: where a failure to store the session is shown (the step that submitted).
export async function completeSignIn(token: string, email: string, errorBox = STEPS.email.error): Promise<void> {
  setSessionToken(token);
  try {
    await invoke("set_auth_session", { token, email });
  } catch (error) {
    // Not stored on the device: stay on the sign-in screen rather than run on a session that
    // the next start would not know.
    setSessionToken(null);
    setBox(errorBox, errorText(error));
    return;
  }
  showSignedInWindow(email);
  await runSignedInStartup();
}

// "asked": the user's own "Выйти"; "expired": the service no longer knows the session, and the
// same person is likely to sign in again, so the sign-in screen keeps the typed address.
export type SignOutCause = "asked" | "expired";

export async function signOut(cause: SignOutCause = "expired"): Promise<void> {
  const token = getSessionToken();
  if (token !== null) {
    const logout = httpFetch(`${SERVICE_URL}/auth/logout`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}` },
    }).then(
      () => undefined,
      () => undefined,
    );
    await Promise.race([logout, new Promise((resolve) => setTimeout(resolve, LOGOUT_WAIT_MS))]);
  }
  setSessionToken(null);
  try {
    await invoke("clear_auth_session");
  } catch (error) {
    log(`clear_auth_session failed: ${errorText(error)}`);
  }
  stopHotkeyListening();
  leaveAccount();
  resetSignInScreen(cause === "asked");
  showSignInScreen();
}

// Everything of the account the window showed leaves it; the next account starts clean.
function leaveAccount(): void {
  resetPasswordPanel();
  resetPasswordState();
  dismissLinkOffer();
  const account = document.getElementById("account-email");
  if (account) account.textContent = "—";
  try {
    forgetOtherViews();
  } catch (error) {
    log(`forgetting the account's views failed: ${errorText(error)}`);
  }
}

function resetSignInScreen(forgetAddress: boolean): void {
  clearAuthErrors();
  rememberedEmail = null;
  endResendWait();
  const fields = ["auth-password", "auth-code", ...(forgetAddress ? ["auth-email"] : [])];
  for (const id of fields) {
    const field = document.getElementById(id);
    if (field instanceof HTMLInputElement) field.value = "";
  }
  for (const id of ["auth-password-hint", "auth-code-hint"]) {
    const hint = document.getElementById(id);
    if (hint) hint.textContent = "";
  }
}

// Start-up: a stored session signs straight in, otherwise the sign-in screen.
export async function adoptStoredSession(): Promise<void> {
  try {
    await adoptStoredSessionOnce();
  } finally {
    settleSession();
  }
}

async function adoptStoredSessionOnce(): Promise<void> {
  let token: string | null = null;
  let email: string | null = null;
  try {
    token = await invoke<string | null>("get_auth_token");
    email = await invoke<string | null>("get_auth_email");
  } catch (error) {
    log(`stored session unavailable: ${errorText(error)}`);
  }
  if (token && email) {
    setSessionToken(token);
    showSignedInWindow(email);
    await runSignedInStartup();
  } else {
    showSignInScreen();
  }
}

// ---------------------------------------------------------------------------------------------
// Sign-in links
//
// Any program of the desktop can open a dorima://auth link, so its token proves nothing by
// itself: the service names the account it signs in as, a signed-in window asks before it
// switches, and a token the service refuses changes nothing.

export const LINK_REFUSED_TEXT = "Ссылка для входа недействительна или устарела.";

// Links wait until the stored session is known: before that, signed out cannot be told from
// not read yet.
let settleSession: () => void = () => {};
const sessionSettled = new Promise<void>((resolve) => (settleSession = resolve));
let linkQueue: Promise<void> = Promise.resolve();
let linkOffer: { token: string; email: string } | null = null;

// The account a token signs in as, by the service's answer to GET /auth/me; null for any
// answer but a 2xx naming one.
export function linkAccount(answer: JsonAnswer): string | null {
  const user = answer.data.user;
  if (!answer.ok || !user || typeof user !== "object") return null;
  const email = (user as JsonObject).email;
  return typeof email === "string" && email !== "" ? email : null;
}

// What a checked link does, given the session the window holds.
export function linkAction(current: string | null, token: string): "nothing" | "sign-in" | "ask" {
  if (current === null) return "sign-in";
  return current === token ? "nothing" : "ask";
}

// Sent with the link's own token, never the session's: a 401 here is the link's, not ours.
async function whoseToken(token: string): Promise<JsonAnswer> {
  const limit = createTimeLimit(PLAIN_REQUEST_LIMIT_MS);
  try {
    const response = await httpFetch(`${SERVICE_URL}/auth/me`, {
      headers: { Authorization: `Bearer ${token}` },
      signal: limit.signal,
    });
    return { ok: response.ok, status: response.status, data: await readJsonLenient(response) };
  } finally {
    limit.clear();
  }
}

async function takeSignInLink(token: string): Promise<void> {
  await sessionSettled;
  if (linkAction(getSessionToken(), token) === "nothing") return;
  let email: string | null;
  try {
    email = linkAccount(await whoseToken(token));
  } catch (error) {
    log(`sign-in link not checked: ${errorText(error)}`);
    showToast({ kind: "error", title: "Не удалось проверить ссылку для входа", message: errorText(error) });
    return;
  }
  if (email === null) {
    log("sign-in link refused by the service");
    showToast({ kind: "error", title: LINK_REFUSED_TEXT });
    return;
  }
  // Checked now: a sign-in may have happened meanwhile.
  const action = linkAction(getSessionToken(), token);
  if (action === "sign-in") {
    log("signed in from a link");
    clearAuthErrors();
    await completeSignIn(token, email);
  } else if (action === "ask") {
    offerLinkSession(token, email);
  }
}

function offerLinkSession(token: string, email: string): void {
  linkOffer = { token, email };
  byId("link-sign-in-text").textContent = `Войти как ${email}?`;
  const panel = byId("link-sign-in");
  panel.hidden = false;
  panel.scrollIntoView({ block: "nearest" });
  log("sign-in link for another session: asking");
}

function dismissLinkOffer(): void {
  linkOffer = null;
  const panel = document.getElementById("link-sign-in");
  if (panel) panel.hidden = true;
}

async function acceptLinkSession(): Promise<void> {
  const offer = linkOffer;
  dismissLinkOffer();
  if (!offer) return;
  try {
    await invoke("set_auth_session", { token: offer.token, email: offer.email });
  } catch (error) {
    // Not stored: the current session stays, on the device and in the window.
    showToast({ kind: "error", title: "Не удалось войти по ссылке", message: errorText(error) });
    return;
  }
  log("switched to the session of a link");
  setSessionToken(offer.token);
  leaveAccount();
  showSignedInWindow(offer.email);
  await runSignedInStartup();
}

export async function registerDeepLinkHandler(): Promise<void> {
  byId("link-sign-in-accept").addEventListener("click", () => void acceptLinkSession());
  byId("link-sign-in-cancel").addEventListener("click", () => {
    log("sign-in link declined");
    dismissLinkOffer();
  });
  await listen<{ token?: unknown }>("auth-deep-link", ({ payload }) => {
    const token = typeof payload?.token === "string" ? payload.token : "";
    if (!token) {
      log("auth-deep-link without a token ignored");
      return;
    }
    // One link at a time, in the order they came.
    linkQueue = linkQueue
      .then(() => takeSignInLink(token))
      .catch((error) => log(`sign-in link failed: ${errorText(error)}`));
  });
}

// ---------------------------------------------------------------------------------------------
// Sign-in screen, wired once at page start

function signedInAnswer(data: JsonObject): { token: string; email: string } | null {
  const token = data.token;
  const user = data.user;
  if (typeof token !== "string" || token === "" || !user || typeof user !== "object") return null;
  const email = (user as JsonObject).email;
  return { token, email: typeof email === "string" && email !== "" ? email : (rememberedEmail ?? "") };
}

// ---------------------------------------------------------------------------------------------
// Mailed codes and their resend

// The service says how long to wait before it mails another code; the resend button counts that
// down, from a deadline so that a throttled timer still ends on time.
let resendDeadline = 0;
let resendTimer: ReturnType<typeof setInterval> | null = null;
let resendSending = false;
// The refusal on screen that the end of the wait makes stale.
let waitRefusal: string | null = null;

function drawResend(): void {
  const button = document.getElementById("auth-resend");
  if (!(button instanceof HTMLButtonElement)) return;
  const left = (resendDeadline - Date.now()) / 1000;
  if (left <= 0 && resendTimer !== null) {
    clearInterval(resendTimer);
    resendTimer = null;
    const box = document.getElementById(STEPS.code.error);
    if (waitRefusal !== null && box?.textContent === waitRefusal) setBox(STEPS.code.error, "");
    waitRefusal = null;
  }
  button.disabled = resendSending || left > 0;
  button.textContent = resendSending ? "Отправляем…" : resendLabel(left);
}

function waitBeforeResend(seconds: number): void {
  resendDeadline = Date.now() + seconds * 1000;
  if (resendTimer === null) resendTimer = setInterval(drawResend, 1000);
  drawResend();
}

function endResendWait(): void {
  resendDeadline = 0;
  waitRefusal = null;
  if (resendTimer !== null) clearInterval(resendTimer);
  resendTimer = null;
  drawResend();
}

// Mails a code to the remembered address and shows the code step. A refusal that names a wait
// means a code mailed shortly before is still good: the code step shows, counting the wait down.
async function requestCode(): Promise<void> {
  const email = rememberedEmail!;
  const answer = await plainRequest("/auth/request", { body: { email } });
  const wait = answer.ok ? null : retryAfterSeconds(answer.data);
  if (!answer.ok && wait === null) throw new Error(jsonErrorText(answer.status, answer.data));
  byId("auth-code-hint").textContent = `Код ${answer.ok ? "отправлен" : "уже отправлен"} на ${email}. Действует 10 минут.`;
  showStep("code");
  if (wait === null) endResendWait();
  else waitBeforeResend(wait);
}

async function resendCode(): Promise<void> {
  if (rememberedEmail === null || resendSending || resendDeadline > Date.now()) return;
  clearAuthErrors();
  const email = rememberedEmail;
  resendSending = true;
  drawResend();
  let answer: JsonAnswer | null = null;
  try {
    answer = await plainRequest("/auth/request", { body: { email } });
  } catch (error) {
    setBox(STEPS.code.error, errorText(error));
  } finally {
    resendSending = false;
  }
  if (answer === null || email !== rememberedEmail) return drawResend();
  if (answer.ok) {
    log("sign-in code mailed again");
    byId("auth-code-hint").textContent = `Новый код отправлен на ${email}. Действует 10 минут.`;
    const field = byId<HTMLInputElement>("auth-code");
    field.value = "";
    field.focus();
    return endResendWait();
  }
  const refusal = jsonErrorText(answer.status, answer.data);
  setBox(STEPS.code.error, refusal);
  const wait = retryAfterSeconds(answer.data);
  if (wait === null) return drawResend();
  waitRefusal = refusal;
  waitBeforeResend(wait);
}

async function submitEmail(button: HTMLButtonElement): Promise<void> {
  clearAuthErrors();
  const field = byId<HTMLInputElement>("auth-email");
  if (!checkFields([[field, emailProblem(field.value)]])) return;
  const email = field.value.trim().toLowerCase();
  setBusy(button, true, "Проверяем…");
  try {
    const data = await callJson("/auth/check-email", { body: { email } });
    rememberedEmail = email;
    if (data.hasPassword === true) {
      byId("auth-password-hint").textContent = `Аккаунт ${email}.`;
      showStep("password");
    } else {
      await requestCode();
    }
  } catch (error) {
    setBox(STEPS.email.error, errorText(error));
  } finally {
    setBusy(button, false, "Продолжить");
  }
}

async function submitPassword(button: HTMLButtonElement): Promise<void> {
  clearAuthErrors();
  const field = byId<HTMLInputElement>("auth-password");
  const password = field.value;
  if (!checkFields([[field, password === "" ? CHECK_TEXTS.passwordEmpty : null]]) || rememberedEmail === null) return;
  setBusy(button, true, "Входим…");
  try {
    const data = await callJson("/auth/login", { body: { email: rememberedEmail, password } }, ["token", "user"]);
    const session = signedInAnswer(data);
    if (!session) throw new Error(jsonErrorText(200, data));
    field.value = "";
    await completeSignIn(session.token, session.email, STEPS.password.error);
  } catch (error) {
    setBox(STEPS.password.error, errorText(error));
  } finally {
    setBusy(button, false, "Войти");
  }
}

async function submitCode(button: HTMLButtonElement): Promise<void> {
  clearAuthErrors();
  const field = byId<HTMLInputElement>("auth-code");
  if (!checkFields([[field, codeProblem(field.value)]])) return;
  const code = field.value.trim();
  if (rememberedEmail === null) return;
  setBusy(button, true, "Проверяем…");
  try {
    const answer = await plainRequest("/auth/verify", { body: { email: rememberedEmail, code } });
    // Too many tries spend the code: the service mails a new one at once, so no wait stands.
    if (answer.status === 429) endResendWait();
    const session = answer.ok ? signedInAnswer(answer.data) : null;
    if (!session) throw new Error(jsonErrorText(answer.status, answer.data));
    field.value = "";
    await completeSignIn(session.token, session.email, STEPS.code.error);
  } catch (error) {
    setBox(STEPS.code.error, errorText(error));
  } finally {
    setBusy(button, false, "Войти");
  }
}

function onSubmit(formId: string, buttonId: string, action: (button: HTMLButtonElement) => Promise<void>): void {
  const button = byId<HTMLButtonElement>(buttonId);
  byId<HTMLFormElement>(formId).addEventListener("submit", (event) => {
    event.preventDefault();
    if (!button.disabled) void action(button);
  });
}

export function wireSignInScreen(): void {
  onSubmit("auth-email-form", "auth-email-submit", submitEmail);
  onSubmit("auth-password-form", "auth-password-submit", submitPassword);
  onSubmit("auth-code-form", "auth-code-submit", submitCode);
  byId("auth-resend").addEventListener("click", () => void resendCode());

  const useCode = byId<HTMLButtonElement>("auth-use-code");
  useCode.addEventListener("click", async () => {
    clearAuthErrors();
    if (rememberedEmail === null || useCode.disabled) return;
    useCode.disabled = true;
    try {
      await requestCode();
    } catch (error) {
      setBox(STEPS.password.error, errorText(error));
    } finally {
      useCode.disabled = false;
    }
  });

  const back = (fieldId: string) => () => {
    clearAuthErrors();
    rememberedEmail = null;
    endResendWait();
    byId<HTMLInputElement>(fieldId).value = "";
    showStep("email");
  };
  byId("auth-back-from-password").addEventListener("click", back("auth-password"));
  byId("auth-back").addEventListener("click", back("auth-code"));

  // An expired session seen by any authorised request signs out here.
  onSessionExpired(signOut);
}

// ---------------------------------------------------------------------------------------------
// Account area, wired once at the first signed-in start-up

function bannerDismissed(): boolean {
  try {
    return sessionStorage.getItem(BANNER_DISMISSED_KEY) === "1";
  } catch {
    return false;
  }
}

export async function refreshPasswordState(): Promise<void> {
  let email: string | null;
  try {
    email = await invoke<string | null>("get_auth_email");
  } catch {
    return;
  }
  if (!email) return;
  let hasPassword: boolean;
  const limit = createTimeLimit(PLAIN_REQUEST_LIMIT_MS);
  try {
    const response = await httpFetch(`${SERVICE_URL}/auth/check-email`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email }),
      signal: limit.signal,
    });
    // Here an answer that is not JSON changes nothing; an error answer means no password.
    const data: unknown = JSON.parse(await response.text());
    hasPassword = !!data && typeof data === "object" && (data as JsonObject).hasPassword === true;
  } catch {
    return;
  } finally {
    limit.clear();
  }
  showPasswordState(hasPassword);
}

function showPasswordState(hasPassword: boolean): void {
  const button = byId<HTMLButtonElement>("set-password-btn");
  button.textContent = hasPassword ? "Сменить пароль" : "Установить пароль";
  button.dataset.has = hasPassword ? "1" : "0";
  byId("set-password-title").textContent = button.textContent;
  byId("set-password-current").hidden = !hasPassword;
  byId("set-password-banner").hidden = hasPassword || bannerDismissed();
}

// Until the next account's state is known: the look of an account without a password, no banner.
function resetPasswordState(): void {
  const button = document.getElementById("set-password-btn");
  if (!button) return;
  button.textContent = "Установить пароль";
  button.dataset.has = "0";
  const current = document.getElementById("set-password-current");
  if (current) current.hidden = true;
  const banner = document.getElementById("set-password-banner");
  if (banner) banner.hidden = true;
}

function clearPasswordMessages(): void {
  setBox("set-password-error", "");
  setBox("set-password-success", "");
}

function clearPasswordFields(): void {
  for (const id of ["set-password-current", "set-password-new", "set-password-repeat"]) {
    byId<HTMLInputElement>(id).value = "";
  }
}

function resetPasswordPanel(): void {
  const panel = document.getElementById("set-password-panel");
  if (!panel) return;
  clearFieldProblems(panel);
  clearPasswordMessages();
  clearPasswordFields();
  panel.hidden = true;
}

function togglePasswordPanel(): void {
  const panel = byId("set-password-panel");
  if (!panel.hidden) {
    panel.hidden = true;
    return;
  }
  clearPasswordMessages();
  clearFieldProblems(panel);
  const has = byId("set-password-btn").dataset.has === "1";
  byId("set-password-title").textContent = has ? "Сменить пароль" : "Установить пароль";
  panel.hidden = false;
  byId<HTMLInputElement>("set-password-new").focus();
}

async function submitPasswordPanel(button: HTMLButtonElement): Promise<void> {
  clearPasswordMessages();
  const current = byId<HTMLInputElement>("set-password-current");
  const freshField = byId<HTMLInputElement>("set-password-new");
  const repeatField = byId<HTMLInputElement>("set-password-repeat");
  const fresh = freshField.value;
  const repeat = repeatField.value;
  const freshProblem = newPasswordProblem(fresh);
  // The repeat is judged once the new password itself is acceptable.
  const repeatProblem = freshProblem === null && fresh !== repeat ? CHECK_TEXTS.passwordsDiffer : null;
  if (!checkFields([[freshField, freshProblem], [repeatField, repeatProblem]])) return;
  if (getSessionToken() === null) return;
  setBusy(button, true, "Сохраняем…");
  try {
    const body: JsonObject = { newPassword: fresh };
    if (!current.hidden && current.value !== "") body.currentPassword = current.value;
    await callJson("/auth/set-password", { body, bearer: true });
    // Done: the panel closes, and from now on the account has a password to change.
    showPasswordState(true);
    resetPasswordPanel();
    showToast({ kind: "success", title: "Пароль сохранён", message: "Теперь можно входить по паролю.", duration: 4000 });
  } catch (error) {
    setBox("set-password-error", errorText(error));
  } finally {
    setBusy(button, false, "Сохранить");
  }
}

export function wireAccount(): void {
  // Signing out on purpose takes the texts of this account off the machine; an expired session
  // signs out too, but keeps them for the same person's next sign-in.
  byId("logout-btn").addEventListener("click", () => {
    void clearHistory().then(() => signOut("asked"));
  });

  const accountButton = byId<HTMLButtonElement>("set-password-btn");
  accountButton.addEventListener("click", togglePasswordPanel);

  byId("banner-set-password").addEventListener("click", () => {
    byId("set-password-banner").hidden = true;
    accountButton.click();
    byId("set-password-panel").scrollIntoView({ behavior: "smooth", block: "center" });
  });
  byId("banner-dismiss").addEventListener("click", () => {
    try {
      sessionStorage.setItem(BANNER_DISMISSED_KEY, "1");
    } catch {
      // Without per-session storage the banner simply comes back at the next sign-in.
    }
    byId("set-password-banner").hidden = true;
  });

  onSubmit("set-password-form", "set-password-save", submitPasswordPanel);
  byId("set-password-cancel").addEventListener("click", resetPasswordPanel);
}
