// Support requests: the new-request panel, the ticket list and each ticket's conversation.
// Every subject and message is set as plain text, never as markup.
import { app, invoke } from "../shared/bridge";
import { checkFields, clearFieldProblems } from "./form_check";
import { errorText, log } from "./log";
import { callJson, getSessionToken, type JsonObject } from "./service";
import {
  authorName,
  bodyLimit,
  bodyProblem,
  checkNewRequest,
  formatTicketTime,
  isFromSupport,
  lengthCounter,
  replyPath,
  sessionFromHotkeyRoute,
  statusBadgeClass,
  statusLabel,
  systemFromUserAgent,
  systemLine,
  ticketPath,
  BODY_MAX,
  REQUEST_TEXTS,
  SUBJECT_MAX,
} from "./support_format";

const NOT_SIGNED_IN = REQUEST_TEXTS.notSignedIn;
const CLOSED_HINT = "Тикет закрыт. Чтобы продолжить — создайте новый через «Написать».";
const SENT = "Обращение отправлено. Ответ придёт на ваш email.";
const LOADING = "Загружаем…";
const SENDING = "Отправляем…";

function byId<T extends HTMLElement = HTMLElement>(id: string): T | null {
  return document.getElementById(id) as T | null;
}

function make<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text?: string): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

function setBox(box: HTMLElement | null, text: string): void {
  if (!box) return;
  box.textContent = text;
  box.hidden = text === "";
}

function textOf(value: unknown): string {
  return typeof value === "string" ? value : value === undefined || value === null ? "" : String(value);
}

function objectOf(value: unknown): JsonObject | null {
  return value && typeof value === "object" && !Array.isArray(value) ? (value as JsonObject) : null;
}

function arrayOf(value: unknown): JsonObject[] {
  return Array.isArray(value) ? value.map((item) => objectOf(item) ?? {}) : [];
}

// Bumped when an account leaves the window: an answer to one of its requests that comes back
// later is dropped instead of being drawn for the next account.
let accountEpoch = 0;

// ---------------------------------------------------------------------------------------------
// New request

function clearRequestMessages(): void {
  setBox(byId("support-error"), "");
  setBox(byId("support-success"), "");
}

// A counter under a field that shows from 80 % of its limit on; nothing is ever cut, a text past
// the limit is said to be so here and refused at sending.
type Counted = HTMLInputElement | HTMLTextAreaElement;
const counters = new WeakMap<Counted, { limit: () => number; element: HTMLElement | null }>();

function updateCounter(field: Counted): void {
  const counter = counters.get(field);
  if (!counter) return;
  const shown = lengthCounter(field.value, counter.limit());
  if (!counter.element) {
    if (!shown) return;
    counter.element = make("div", "field-counter");
    field.after(counter.element);
  }
  counter.element.textContent = shown?.text ?? "";
  counter.element.hidden = shown === null;
  counter.element.classList.toggle("field-counter--over", shown?.over === true);
}

function countField(field: Counted, limit: () => number): void {
  counters.set(field, { limit, element: null });
  field.addEventListener("input", () => updateCounter(field));
  updateCounter(field);
}

// What is added under the text: null when the box is unticked or the line is not known yet.
let systemText: string | null = null;

function attachment(): string | null {
  const box = byId<HTMLInputElement>("support-attach");
  return box && box.checked && systemText !== null ? systemText : null;
}

async function fillSystemLine(): Promise<void> {
  if (systemText === null) {
    let version: string | null = null;
    try {
      version = await app.getVersion();
    } catch (error) {
      log(`support: no app version: ${errorText(error)}`);
    }
    let route: unknown = null;
    try {
      route = (await invoke<{ route?: unknown }>("get_hotkey_route"))?.route;
    } catch (error) {
      log(`support: no hotkey route: ${errorText(error)}`);
    }
    const system = [systemFromUserAgent(navigator.userAgent), sessionFromHotkeyRoute(route)].filter((part) => part !== null);
    systemText = systemLine(version, system.join(", "));
  }
  const line = byId("support-attach-line");
  if (line) line.textContent = systemText;
  const body = byId<HTMLTextAreaElement>("support-body");
  if (body) updateCounter(body);
}

function toggleRequestPanel(): void {
  const panel = byId("support-panel");
  if (!panel) return;
  clearRequestMessages();
  const email = byId("account-email")?.textContent?.trim() ?? "";
  const display = byId("support-email-display");
  if (display) display.textContent = email || "—";
  if (panel.hidden) {
    panel.hidden = false;
    void fillSystemLine();
    byId("support-subject")?.focus();
  } else {
    panel.hidden = true;
  }
}

function cancelRequest(): void {
  clearRequestMessages();
  const subject = byId<HTMLInputElement>("support-subject");
  const body = byId<HTMLTextAreaElement>("support-body");
  for (const field of [subject, body]) {
    if (!field) continue;
    field.value = "";
    updateCounter(field);
  }
  const panel = byId("support-panel");
  if (panel) {
    clearFieldProblems(panel);
    panel.hidden = true;
  }
}

async function submitRequest(): Promise<void> {
  const subject = byId<HTMLInputElement>("support-subject");
  const body = byId<HTMLTextAreaElement>("support-body");
  const button = byId<HTMLButtonElement>("support-submit");
  if (!subject || !body || !button || button.disabled) return;
  clearRequestMessages();
  const check = checkNewRequest(subject.value, body.value, getSessionToken() !== null, attachment());
  if (!check.ok) {
    checkFields([
      [subject, check.subject],
      [body, check.body],
    ]);
    if (check.error !== null) setBox(byId("support-error"), check.error);
    return;
  }
  button.disabled = true;
  button.textContent = SENDING;
  const epoch = accountEpoch;
  try {
    await callJson("/api/support", { body: { subject: check.subject, body: check.body }, bearer: true });
    if (epoch !== accountEpoch) return;
    subject.value = "";
    body.value = "";
    updateCounter(subject);
    updateCounter(body);
    setBox(byId("support-success"), SENT);
  } catch (error) {
    log(`support request failed: ${errorText(error)}`);
    if (epoch === accountEpoch) setBox(byId("support-error"), errorText(error));
  } finally {
    button.disabled = false;
    button.textContent = "Отправить";
  }
}

// ---------------------------------------------------------------------------------------------
// Ticket list

type ListView = "loading" | "empty" | "error" | "list";

function showListView(view: ListView, errorMessage = ""): void {
  const loading = byId("support-tickets-loading");
  const empty = byId("support-tickets-empty");
  const error = byId("support-tickets-error");
  const list = byId("support-tickets-list");
  if (loading) loading.hidden = view !== "loading";
  if (empty) empty.hidden = view !== "empty";
  if (error) {
    error.textContent = view === "error" ? errorMessage : "";
    error.hidden = view !== "error";
  }
  if (list) list.hidden = view !== "list";
}

// Each opening of the panel counts; an answer to an older opening is dropped.
let listGeneration = 0;

async function loadTickets(): Promise<void> {
  const generation = ++listGeneration;
  if (getSessionToken() === null) {
    showListView("error", NOT_SIGNED_IN);
    return;
  }
  showListView("loading");
  let tickets: JsonObject[];
  try {
    const data = await callJson("/api/support/me", { method: "GET", bearer: true });
    tickets = arrayOf(data.tickets);
  } catch (error) {
    if (generation !== listGeneration) return;
    log(`support tickets failed: ${errorText(error)}`);
    showListView("error", errorText(error));
    return;
  }
  if (generation !== listGeneration) return;
  const list = byId("support-tickets-list");
  if (!list) return;
  if (tickets.length === 0) {
    list.replaceChildren();
    showListView("empty");
    return;
  }
  list.replaceChildren(...tickets.map(ticketRow));
  showListView("list");
}

function toggleTicketsPanel(): void {
  const panel = byId("support-tickets-panel");
  if (!panel) return;
  if (panel.hidden) {
    panel.hidden = false;
    void loadTickets();
  } else {
    panel.hidden = true;
  }
}

function ticketRow(ticket: JsonObject): HTMLElement {
  const id = textOf(ticket.id);
  const status = textOf(ticket.status);
  const row = make("li", "support-ticket");
  row.dataset.ticketId = id;

  const head = make("button", "support-ticket__head");
  head.type = "button";
  head.setAttribute("aria-expanded", "false");
  const badge = make("span", `support-ticket__badge ${statusBadgeClass(status)}`, statusLabel(status));
  head.append(
    make("span", "support-ticket__subject", textOf(ticket.subject)),
    badge,
    make("span", "support-ticket__time", formatTicketTime(textOf(ticket.updated_at))),
  );

  const conversation = make("div", "support-ticket__conversation");
  conversation.hidden = true;
  row.append(head, conversation);

  // Not loaded, then loading or filled (the conversation or its error) until the list reloads.
  let loaded = false;
  head.addEventListener("click", () => {
    if (!conversation.hidden) {
      conversation.hidden = true;
      head.setAttribute("aria-expanded", "false");
      return;
    }
    conversation.hidden = false;
    head.setAttribute("aria-expanded", "true");
    if (loaded) return;
    loaded = true;
    void openTicket(id, ticket, conversation);
  });
  return row;
}

async function openTicket(id: string, listed: JsonObject, conversation: HTMLElement): Promise<void> {
  conversation.replaceChildren(make("p", "support-ticket__loading", LOADING));
  try {
    const data = await callJson(ticketPath(id), { method: "GET", bearer: true });
    const ticket = objectOf(data.ticket) ?? listed;
    drawConversation(id, ticket, arrayOf(data.replies), conversation);
  } catch (error) {
    log(`support ticket failed: ${errorText(error)}`);
    conversation.replaceChildren(make("div", "message message--error", errorText(error)));
  }
}

function message(fromSupport: boolean, createdAt: string, body: string): HTMLElement {
  const item = make("div", fromSupport ? "support-message support-message--admin" : "support-message");
  const author = make("div", "support-message__author");
  author.append(make("span", "support-message__who", authorName(fromSupport)), ` — ${formatTicketTime(createdAt)}`);
  item.append(author, make("div", "support-message__body", body));
  return item;
}

function drawConversation(id: string, ticket: JsonObject, replies: JsonObject[], conversation: HTMLElement): void {
  const parts: HTMLElement[] = [message(false, textOf(ticket.created_at ?? ticket.updated_at), textOf(ticket.body))];
  for (const reply of replies) parts.push(message(isFromSupport(reply.is_admin), textOf(reply.created_at), textOf(reply.body)));
  parts.push(textOf(ticket.status) === "closed" ? make("p", "support-ticket__closed", CLOSED_HINT) : replyForm(id));
  conversation.replaceChildren(...parts);
}

function replyForm(id: string): HTMLElement {
  const form = make("form", "support-reply");
  form.noValidate = true;
  const field = make("textarea", "field field--area support-reply__field");
  field.required = true;
  field.rows = 3;
  field.placeholder = "Ваш ответ…";
  field.setAttribute("aria-label", "Ваш ответ");
  const error = make("div", "message message--error");
  error.setAttribute("role", "alert");
  error.hidden = true;
  const button = make("button", "btn btn--primary btn--small", "Ответить");
  button.type = "submit";
  const actions = make("div", "panel__actions");
  actions.append(button);
  form.append(field, error, actions);
  countField(field, () => BODY_MAX);
  // A new reply being typed: the last one's failure is old news.
  field.addEventListener("input", () => setBox(error, ""));
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    void sendReply(id, form, field, button, error);
  });
  return form;
}

async function sendReply(
  id: string,
  form: HTMLElement,
  field: HTMLTextAreaElement,
  button: HTMLButtonElement,
  error: HTMLElement,
): Promise<void> {
  if (button.disabled) return;
  error.hidden = true;
  if (!checkFields([[field, bodyProblem(field.value, REQUEST_TEXTS.replyEmpty)]])) return;
  const text = field.value.trim();
  button.disabled = true;
  button.textContent = SENDING;
  try {
    const data = await callJson(replyPath(id), { body: { body: text }, bearer: true }, ["reply"]);
    const reply = objectOf(data.reply) ?? {};
    const body = typeof reply.body === "string" ? reply.body : text;
    form.before(message(false, textOf(reply.created_at), body));
    field.value = "";
    updateCounter(field);
  } catch (failure) {
    log(`support reply failed: ${errorText(failure)}`);
    setBox(error, errorText(failure));
  } finally {
    button.disabled = false;
    button.textContent = "Ответить";
  }
}

// Everything of the account that leaves: both panels closed and empty, the list and any open
// conversation gone, answers still on their way dropped.
export function resetSupport(): void {
  accountEpoch++;
  listGeneration++;
  cancelRequest();
  const display = byId("support-email-display");
  if (display) display.textContent = "—";
  byId("support-tickets-list")?.replaceChildren();
  showListView("loading");
  const tickets = byId("support-tickets-panel");
  if (tickets) tickets.hidden = true;
}

// Both panels, once per page life; they keep working across sign-out and sign-in.
export function wireSupport(): void {
  const subject = byId<HTMLInputElement>("support-subject");
  const body = byId<HTMLTextAreaElement>("support-body");
  if (subject) countField(subject, () => SUBJECT_MAX);
  if (body) countField(body, () => bodyLimit(attachment()));
  // A new request being typed: the lines about the last one go.
  for (const field of [subject, body]) field?.addEventListener("input", clearRequestMessages);
  byId("support-attach")?.addEventListener("change", () => body && updateCounter(body));
  byId("support-btn")?.addEventListener("click", toggleRequestPanel);
  byId("support-cancel")?.addEventListener("click", cancelRequest);
  byId("support-form")?.addEventListener("submit", (event) => {
    event.preventDefault();
    void submitRequest();
  });
  byId("support-tickets-btn")?.addEventListener("click", toggleTicketsPanel);
}
