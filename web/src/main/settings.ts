// Settings of the signed-in window: accessibility row, global hotkey and its mode, paste keys and
// the clipboard's return, processing style, version.
import { app, invoke, listen, openUrl } from "../shared/bridge";
import type { HotkeyMode } from "./dictation";
import { errorText, log } from "./log";

export interface StyleOption {
  key: string;
  label: string;
  hint: string;
}

export const STYLES: readonly StyleOption[] = [
  { key: "clean", label: "Чистка", hint: "Снять «эээ», расставить пунктуацию, разбить на абзацы" },
  { key: "business", label: "Деловой", hint: "Формальный рабочий тон, активный залог, структура" },
  { key: "casual", label: "Неформальный", hint: "Сохранить разговорный тон, мягкая чистка" },
  { key: "brief", label: "Краткий", hint: "Только суть, маркированные пункты" },
  { key: "telegram", label: "Telegram", hint: "Структурированный пост: крючок, абзацы, без эмодзи" },
  { key: "email", label: "Email", hint: "Письмо с приветствием, темами и подписью" },
  { key: "task", label: "Задача", hint: "Action-item: контекст, что сделать, срок" },
];

export function styleHint(key: string): string {
  return STYLES.find((style) => style.key === key)?.hint ?? "";
}

// ---------------------------------------------------------------------------------------------
// Hotkeys

const NAMED_KEYS: Record<string, string> = {
  Space: "Space",
  Enter: "Enter",
  NumpadEnter: "Enter",
  Tab: "Tab",
  Backspace: "Backspace",
  Delete: "Delete",
  ArrowUp: "Up",
  ArrowDown: "Down",
  ArrowLeft: "Left",
  ArrowRight: "Right",
  Home: "Home",
  End: "End",
  PageUp: "PageUp",
  PageDown: "PageDown",
  Minus: "-",
  Equal: "=",
  BracketLeft: "[",
  BracketRight: "]",
  Semicolon: ";",
  Quote: "'",
  Backquote: "`",
  Comma: ",",
  Period: ".",
  Slash: "/",
  Backslash: "\\",
};

// The name of the physical key, whatever character the active layout gives it.
export function keyNameFromCode(code: string): string {
  let match = /^Key([A-Z])$/.exec(code);
  if (match) return match[1];
  match = /^Digit([0-9])$/.exec(code);
  if (match) return match[1];
  if (/^F[0-9]{1,2}$/.test(code)) return code;
  return NAMED_KEYS[code] ?? code;
}

const MAC_SYMBOLS: Record<string, string> = {
  Cmd: "⌘",
  CmdOrCtrl: "⌘",
  Meta: "⌘",
  Super: "⌘",
  Ctrl: "⌃",
  Control: "⌃",
  Shift: "⇧",
  Alt: "⌥",
  Option: "⌥",
};

export function formatHotkey(combo: string, platform: string = currentPlatform()): string {
  if (!platform.toLowerCase().includes("mac")) return combo;
  return combo
    .split("+")
    .map((part) => MAC_SYMBOLS[part] ?? part)
    .join("");
}

function currentPlatform(): string {
  return typeof navigator === "undefined" ? "" : navigator.platform || navigator.userAgent;
}

const MODIFIER_KEYS = new Set(["Meta", "Control", "Shift", "Alt", "AltGraph"]);
// The same keys by position, for web views that name some of them differently ("OS", "Super").
const MODIFIER_CODES = new Set([
  "MetaLeft", "MetaRight", "OSLeft", "OSRight", "ControlLeft", "ControlRight",
  "ShiftLeft", "ShiftRight", "AltLeft", "AltRight",
]);

export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

export type PickerDecision = { kind: "ignore" } | { kind: "cancel" } | { kind: "combo"; combo: string };

// What one key press means to a listening hotkey picker.
export function pickerDecision(press: KeyPress): PickerDecision {
  if (MODIFIER_KEYS.has(press.key) || MODIFIER_CODES.has(press.code)) return { kind: "ignore" };
  if (press.key === "Escape" || press.code === "Escape") return { kind: "cancel" };
  const parts: string[] = [];
  if (press.ctrlKey) parts.push("Ctrl");
  if (press.altKey) parts.push("Alt");
  if (press.shiftKey) parts.push("Shift");
  if (press.metaKey) parts.push("Cmd");
  parts.push(keyNameFromCode(press.code));
  return { kind: "combo", combo: parts.join("+") };
}

// A global hotkey is taken from every application. Keys that type or edit text are refused
// unless Ctrl, Alt or Super comes with them (Shift still types): "banana" would lose its "a".
const TYPING_KEYS = new Set(["-", "=", "[", "]", ";", "'", "`", ",", ".", "/", "\\"]);
const EDITING_KEYS = new Set(["enter", "tab", "backspace", "delete", "up", "down", "left", "right", "home", "end", "pageup", "pagedown"]);
const FREEING_MODIFIERS = new Set([
  "ctrl", "control", "alt", "option", "cmd", "command", "super", "meta",
  "cmdorctrl", "cmdorcontrol", "commandorctrl", "commandorcontrol",
]);
const ADD_MODIFIER = "добавьте Ctrl, Alt или Super";
export const TYPING_KEY_REFUSAL = `Одна буквенная клавиша будет перехвачена во всех программах — ${ADD_MODIFIER}`;
export const SPACE_REFUSAL = `Пробел будет перехвачен во всех программах — ${ADD_MODIFIER}`;

export function editingKeyRefusal(key: string): string {
  return `Клавиша ${key} нужна для набора текста во всех программах — ${ADD_MODIFIER}`;
}

// Why `combo` cannot be the global hotkey, or null. The core refuses the same combinations.
export function hotkeyRefusal(combo: string): string | null {
  const parts = combo.split("+").map((part) => part.trim());
  const key = parts[parts.length - 1] ?? "";
  if (parts.slice(0, -1).some((part) => FREEING_MODIFIERS.has(part.toLowerCase()))) return null;
  const lower = key.toLowerCase();
  if (/^[a-z0-9]$/.test(lower) || TYPING_KEYS.has(key) || /^numpad([0-9]|add|subtract|multiply|divide|decimal)$/.test(lower))
    return TYPING_KEY_REFUSAL;
  if (lower === "space") return SPACE_REFUSAL;
  if (EDITING_KEYS.has(lower) || lower === "numpadenter") return editingKeyRefusal(key);
  return null;
}

// The line under the picker: over the rows below it, so nothing moves when it shows.
function showHotkeyError(text: string | null): void {
  const line = document.getElementById("hotkey-error");
  if (!line) return;
  line.textContent = text ?? "";
  line.hidden = text === null;
  if (text === null) return;
  // The next press of a pointer or a key, after the one being refused, puts it away.
  setTimeout(() => {
    for (const type of ["pointerdown", "keydown"])
      document.addEventListener(type, () => showHotkeyError(null), { once: true, capture: true });
  });
}

// What the line says when the core refuses a combination.
export function hotkeyFailureText(combo: string, error: string): string {
  const refusal = [TYPING_KEY_REFUSAL, SPACE_REFUSAL].find((text) => error.includes(text)) ?? /Клавиша .* добавьте Ctrl, Alt или Super/.exec(error)?.[0];
  if (refusal) return refusal;
  if (error.startsWith("register ")) return `Сочетание ${formatHotkey(combo)} уже занято другой программой — выберите другое`;
  return `Сочетание ${formatHotkey(combo)} не подходит — выберите другое`;
}

let shownHotkey = "F5";
let listening: ((event: KeyboardEvent) => void) | null = null;

function showHotkey(combo: string): void {
  shownHotkey = combo;
  const text = formatHotkey(combo);
  const hint = document.getElementById("hotkey-hint");
  if (hint) hint.textContent = text;
  const label = document.getElementById("hotkey-picker-label");
  if (label) label.textContent = text;
}

// Shows the hotkey the core holds; on failure the last one shown stays.
async function showCurrentHotkey(): Promise<void> {
  try {
    showHotkey(await invoke<string>("get_hotkey"));
  } catch (error) {
    showHotkey(shownHotkey);
    throw error;
  }
}

// How the hotkey reaches the application. On Wayland the desktop decides the final trigger
// ("portal"), or a key binding of the compositor's must run `dorima --toggle` ("binding").
export interface HotkeyRoute {
  route: "x11" | "portal" | "binding";
  trigger: string;
  hint: string;
}

export function showHotkeyRoute(route: HotkeyRoute): void {
  const hint = document.getElementById("hotkey-route-hint");
  if (hint) {
    hint.textContent = route.hint;
    hint.hidden = route.hint === "";
  }
  // The field shows what the desktop reports, not what we asked for.
  if (route.route === "portal" && route.trigger !== "") showHotkey(route.trigger);
}

export async function loadHotkey(): Promise<void> {
  try {
    await showCurrentHotkey();
    showHotkeyRoute(await invoke<HotkeyRoute>("get_hotkey_route"));
  } catch (error) {
    log(`failed to load hotkey: ${errorText(error)}`);
  }
}

export function stopHotkeyListening(): void {
  if (!listening) return;
  window.removeEventListener("keydown", listening, true);
  listening = null;
  document.getElementById("hotkey-picker")?.classList.remove("hotkey-picker--listening");
}

async function applyHotkey(combo: string): Promise<void> {
  try {
    await invoke("set_hotkey", { combo });
    showHotkey(combo);
    log(`hotkey changed → ${combo}`);
  } catch (error) {
    log(`set_hotkey failed: ${errorText(error)}`);
    showHotkeyError(hotkeyFailureText(combo, errorText(error)));
    await showCurrentHotkey().catch(() => undefined);
  }
}

function startHotkeyListening(button: HTMLElement): void {
  if (listening) return;
  showHotkeyError(null);
  button.classList.add("hotkey-picker--listening");
  const label = document.getElementById("hotkey-picker-label");
  if (label) label.textContent = "Нажмите сочетание…";
  listening = (event: KeyboardEvent) => {
    event.preventDefault();
    event.stopImmediatePropagation();
    const decision = pickerDecision(event);
    if (decision.kind === "ignore") return;
    stopHotkeyListening();
    if (decision.kind === "cancel") {
      void showCurrentHotkey().catch(() => undefined);
      return;
    }
    const refusal = hotkeyRefusal(decision.combo);
    if (refusal === null) {
      void applyHotkey(decision.combo);
      return;
    }
    log(`hotkey ${decision.combo} refused: it types in every application`);
    showHotkey(shownHotkey);
    showHotkeyError(refusal);
  };
  window.addEventListener("keydown", listening, true);
}

export function wireHotkeyPicker(): void {
  const button = document.getElementById("hotkey-picker");
  button?.addEventListener("click", () => startHotkeyListening(button));
  void listen<HotkeyRoute>("hotkey-route", ({ payload }) => showHotkeyRoute(payload));
}

// ---------------------------------------------------------------------------------------------
// Processing style

function applyStyle(key: string): void {
  const picker = document.getElementById("style-picker") as HTMLSelectElement | null;
  if (picker) picker.value = key;
  const hint = document.getElementById("style-hint");
  if (hint) hint.textContent = styleHint(key);
}

export async function loadStyle(): Promise<void> {
  try {
    applyStyle(await invoke<string>("get_style"));
  } catch (error) {
    log(`failed to load style: ${errorText(error)}`);
  }
}

export function fillStylePicker(picker: HTMLSelectElement): void {
  if (picker.options.length > 0) return;
  for (const style of STYLES) picker.append(new Option(style.label, style.key));
}

export function wireStylePicker(): void {
  const picker = document.getElementById("style-picker") as HTMLSelectElement | null;
  if (!picker) return;
  fillStylePicker(picker);
  picker.addEventListener("change", async () => {
    const style = picker.value;
    try {
      await invoke("set_style", { style });
      applyStyle(style);
      log(`style → ${style}`);
    } catch (error) {
      log(`set_style failed: ${errorText(error)}`);
      try {
        applyStyle(await invoke<string>("get_style"));
      } catch {
        // The select stays as the user set it.
      }
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Input options: what the hotkey's release means, which keys paste, whether the clipboard gets
// its earlier content back after a paste

export type PasteChord = "auto" | "ctrl+v" | "ctrl+shift+v" | "shift+insert";

export interface InputOptions {
  hotkey_mode: HotkeyMode;
  paste_chord: PasteChord;
  restore_clipboard: boolean;
}

export interface Choice<K extends string> {
  key: K;
  label: string;
  hint: string;
}

export const HOTKEY_MODES: readonly Choice<HotkeyMode>[] = [
  { key: "toggle", label: "Нажать — начать, нажать — закончить", hint: "Запись идёт до следующего нажатия" },
  { key: "hold", label: "Удерживать, пока говорите", hint: "Короткое нажатие — запись до следующего нажатия" },
];

const EVERYWHERE = "Во всех приложениях, в терминалах тоже";

export const PASTE_CHORDS: readonly Choice<PasteChord>[] = [
  { key: "auto", label: "Автоматически", hint: "Ctrl+V, в терминалах — Ctrl+Shift+V" },
  { key: "ctrl+v", label: "Ctrl+V", hint: EVERYWHERE },
  { key: "ctrl+shift+v", label: "Ctrl+Shift+V", hint: EVERYWHERE },
  { key: "shift+insert", label: "Shift+Insert", hint: EVERYWHERE },
];

export const DEFAULT_INPUT_OPTIONS: InputOptions = { hotkey_mode: "toggle", paste_chord: "auto", restore_clipboard: true };

function known<K extends string>(choices: readonly Choice<K>[], value: unknown): K | undefined {
  return choices.find((choice) => choice.key === value)?.key;
}

// The core's answer as options the page knows; whatever it does not know stays as `before`.
export function readInputOptions(value: unknown, before: InputOptions = DEFAULT_INPUT_OPTIONS): InputOptions {
  const answer = (value && typeof value === "object" ? value : {}) as Record<string, unknown>;
  return {
    hotkey_mode: known(HOTKEY_MODES, answer.hotkey_mode) ?? before.hotkey_mode,
    paste_chord: known(PASTE_CHORDS, answer.paste_chord) ?? before.paste_chord,
    restore_clipboard: typeof answer.restore_clipboard === "boolean" ? answer.restore_clipboard : before.restore_clipboard,
  };
}

export function describeInputOptions(options: InputOptions): string {
  return `hotkey_mode=${options.hotkey_mode}, paste_chord=${options.paste_chord}, restore_clipboard=${options.restore_clipboard}`;
}

// Who else follows the options: the dictation loop takes the hotkey's mode (set by the start-up).
export const inputOptionsHooks = {
  applied: (_options: InputOptions): void => {},
};

let shownInputOptions: InputOptions = DEFAULT_INPUT_OPTIONS;

function fillChoices(picker: HTMLSelectElement, choices: readonly Choice<string>[]): void {
  if (picker.options.length > 0) return;
  for (const choice of choices) picker.append(new Option(choice.label, choice.key));
}

function showChoice(pickerId: string, hintId: string, choices: readonly Choice<string>[], key: string): void {
  const picker = document.getElementById(pickerId) as HTMLSelectElement | null;
  if (picker) picker.value = key;
  const hint = document.getElementById(hintId);
  if (hint) hint.textContent = choices.find((choice) => choice.key === key)?.hint ?? "";
}

function applyInputOptions(options: InputOptions): void {
  shownInputOptions = options;
  showChoice("hotkey-mode-picker", "hotkey-mode-hint", HOTKEY_MODES, options.hotkey_mode);
  showChoice("paste-chord-picker", "paste-chord-hint", PASTE_CHORDS, options.paste_chord);
  const restore = document.getElementById("restore-clipboard-switch") as HTMLInputElement | null;
  if (restore) restore.checked = options.restore_clipboard;
  inputOptionsHooks.applied(options);
}

export function fillInputPickers(): void {
  const mode = document.getElementById("hotkey-mode-picker");
  if (mode instanceof HTMLSelectElement) fillChoices(mode, HOTKEY_MODES);
  const chord = document.getElementById("paste-chord-picker");
  if (chord instanceof HTMLSelectElement) fillChoices(chord, PASTE_CHORDS);
  // The rows read the defaults until the core's options arrive.
  applyInputOptions(shownInputOptions);
}

export async function loadInputOptions(): Promise<void> {
  try {
    applyInputOptions(readInputOptions(await invoke("get_input_options"), shownInputOptions));
  } catch (error) {
    log(`failed to load input options: ${errorText(error)}`);
  }
}

async function saveInputOptions(change: Partial<InputOptions>): Promise<void> {
  try {
    const saved = readInputOptions(await invoke("set_input_options", { options: change }), {
      ...shownInputOptions,
      ...change,
    });
    applyInputOptions(saved);
    log(`input options → ${describeInputOptions(saved)}`);
  } catch (error) {
    log(`set_input_options failed: ${errorText(error)}`);
    try {
      applyInputOptions(readInputOptions(await invoke("get_input_options"), shownInputOptions));
    } catch {
      // The controls stay as the user set them.
    }
  }
}

export function wireInputOptions(): void {
  fillInputPickers();
  const mode = document.getElementById("hotkey-mode-picker") as HTMLSelectElement | null;
  mode?.addEventListener("change", () => void saveInputOptions({ hotkey_mode: mode.value as HotkeyMode }));
  const chord = document.getElementById("paste-chord-picker") as HTMLSelectElement | null;
  chord?.addEventListener("change", () => void saveInputOptions({ paste_chord: chord.value as PasteChord }));
  const restore = document.getElementById("restore-clipboard-switch") as HTMLInputElement | null;
  restore?.addEventListener("change", () => void saveInputOptions({ restore_clipboard: restore.checked }));
}

// ---------------------------------------------------------------------------------------------
// Accessibility

const GRANT_HINT =
  "Нужен, чтобы вставлять текст в активное приложение. Нажмите кнопку — macOS покажет системный диалог, разрешите ДОРИМА.";
const SETTINGS_HINT =
  "Если диалог не появился — откройте Настройки macOS → Конфиденциальность и безопасность → Универсальный доступ → включите ДОРИМА.";
const MAC_ACCESSIBILITY_SETTINGS = "x-apple-systempreferences:com.apple.preference.security?Privacy_Accessibility";

// Where the system keeps the permission; other systems have no such page to open.
export function accessibilitySettingsUrl(platform: string = currentPlatform()): string | null {
  return platform.toLowerCase().includes("mac") ? MAC_ACCESSIBILITY_SETTINGS : null;
}

let opensSystemSettings = false;

// Where no permission dialog exists (Linux), the row says what happens instead: no synthetic
// Ctrl+V reaches the applications of this session, so texts wait on the clipboard.
const NO_SYNTHETIC_INPUT_TITLE = "Автоматическая вставка недоступна";
const NO_SYNTHETIC_INPUT_HINT =
  "В этом сеансе (Wayland или X-сервер без XTest) ДОРИМА не может нажать Ctrl+V за вас: готовый текст остаётся в буфере обмена — вставьте его сами.";

// Wayland desktops ask the user once whether we may press Ctrl+V for them; the window says why
// while the desktop's question is open.
const PASTE_PERMISSION_TITLE = "Разрешение на вставку текста";
const PASTE_PERMISSION_HINT =
  "Рабочий стол спрашивает, можно ли ДОРИМА нажимать Ctrl+V за вас: так готовый текст сам встанет туда, где стоит курсор. Ответ запомнится.";

function isMac(): boolean {
  return currentPlatform().toLowerCase().includes("mac");
}

export async function refreshAccessibility(): Promise<void> {
  let granted: boolean;
  try {
    granted = await invoke<boolean>("check_accessibility");
  } catch (error) {
    log(`accessibility check failed: ${errorText(error)}`);
    return;
  }
  const row = document.getElementById("accessibility-row");
  if (granted) {
    if (row) row.hidden = true;
    log("accessibility: OK");
    return;
  }
  if (row) row.hidden = false;
  const button = document.getElementById("accessibility-grant-btn") as HTMLButtonElement | null;
  const hint = document.getElementById("accessibility-hint");
  if (!isMac() && (await invoke<string>("get_paste_permission").catch(() => "")) === "asking") {
    const title = row?.querySelector(".row__title");
    if (title) title.textContent = PASTE_PERMISSION_TITLE;
    if (hint) hint.textContent = PASTE_PERMISSION_HINT;
    if (button) {
      button.disabled = true;
      button.textContent = "Ждём ответа…";
    }
    log("accessibility: the desktop is asking for the paste permission");
    return;
  }
  if (!isMac()) {
    const title = row?.querySelector(".row__title");
    if (title) title.textContent = NO_SYNTHETIC_INPUT_TITLE;
    if (hint) hint.textContent = NO_SYNTHETIC_INPUT_HINT;
    if (button) {
      button.disabled = false;
      button.textContent = "Проверить снова";
    }
    log("accessibility: synthetic input unavailable — texts stay on the clipboard");
    return;
  }
  if (button) {
    button.disabled = false;
    button.textContent = "Дать доступ";
  }
  if (hint) hint.textContent = GRANT_HINT;
  log("accessibility: NOT GRANTED — откройте Настройки → «Дать доступ»");
}

async function requestAccessibility(button: HTMLButtonElement): Promise<void> {
  if (opensSystemSettings) {
    const url = accessibilitySettingsUrl();
    if (url) openUrl(url).catch((error) => log(`open accessibility settings failed: ${errorText(error)}`));
  }
  button.disabled = true;
  button.textContent = "Запрашиваем…";
  try {
    const granted = await invoke<boolean>("request_accessibility");
    if (granted) {
      log("accessibility: granted");
      const row = document.getElementById("accessibility-row");
      if (row) row.hidden = true;
    } else if (!isMac()) {
      button.disabled = false;
      button.textContent = "Проверить снова";
    } else {
      const hint = document.getElementById("accessibility-hint");
      if (hint) hint.textContent = SETTINGS_HINT;
      button.disabled = false;
      button.textContent = "Открыть Настройки";
      opensSystemSettings = true;
    }
  } catch (error) {
    log(`accessibility request failed: ${errorText(error)}`);
    button.disabled = false;
    button.textContent = isMac() ? "Дать доступ" : "Проверить снова";
  }
}

export function wireAccessibility(): void {
  const button = document.getElementById("accessibility-grant-btn") as HTMLButtonElement | null;
  button?.addEventListener("click", () => void requestAccessibility(button));
  window.addEventListener("focus", () => void refreshAccessibility());
  // The desktop may have answered between the first look and this listener: look once more.
  void listen<string>("paste-permission", () => void refreshAccessibility()).then(() => refreshAccessibility());
}

// ---------------------------------------------------------------------------------------------
// Version line

export async function loadVersion(): Promise<void> {
  const element = document.getElementById("app-version");
  try {
    const version = await app.getVersion();
    if (element) element.textContent = `v${version}`;
  } catch (error) {
    log(`failed to load app version: ${errorText(error)}`);
    if (element) element.textContent = "—";
  }
}
