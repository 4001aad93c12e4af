import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { beforeEach, describe, expect, it } from "vitest";
import { fakeBridge } from "./page_fixture";
import {
  accessibilitySettingsUrl,
  editingKeyRefusal,
  formatHotkey,
  hotkeyFailureText,
  hotkeyRefusal,
  keyNameFromCode,
  pickerDecision,
  showHotkeyRoute,
  SPACE_REFUSAL,
  styleHint,
  STYLES,
  type HotkeyRoute,
  type KeyPress,
  TYPING_KEY_REFUSAL,
} from "../src/main/settings";

describe("keyNameFromCode", () => {
  const cases: [string, string][] = [
    ["KeyA", "A"],
    ["KeyZ", "Z"],
    ["Digit0", "0"],
    ["Digit7", "7"],
    ["F5", "F5"],
    ["F12", "F12"],
    ["F24", "F24"],
    ["Space", "Space"],
    ["Enter", "Enter"],
    ["NumpadEnter", "Enter"],
    ["Tab", "Tab"],
    ["Backspace", "Backspace"],
    ["Delete", "Delete"],
    ["ArrowUp", "Up"],
    ["ArrowDown", "Down"],
    ["ArrowLeft", "Left"],
    ["ArrowRight", "Right"],
    ["Home", "Home"],
    ["End", "End"],
    ["PageUp", "PageUp"],
    ["PageDown", "PageDown"],
    ["Minus", "-"],
    ["Equal", "="],
    ["BracketLeft", "["],
    ["BracketRight", "]"],
    ["Semicolon", ";"],
    ["Quote", "'"],
    ["Backquote", "`"],
    ["Comma", ","],
    ["Period", "."],
    ["Slash", "/"],
    ["Backslash", "\\"],
    ["Numpad7", "Numpad7"],
    ["NumpadAdd", "NumpadAdd"],
    ["KeyAB", "KeyAB"],
    ["F123", "F123"],
    ["IntlBackslash", "IntlBackslash"],
  ];
  it.each(cases)("%s → %s", (code, name) => expect(keyNameFromCode(code)).toBe(name));
});

describe("formatHotkey", () => {
  const cases: [string, string, string][] = [
    ["Shift+Cmd+K", "MacIntel", "⇧⌘K"],
    ["Ctrl+Alt+Shift+Cmd+K", "macOS", "⌃⌥⇧⌘K"],
    ["CmdOrCtrl+Meta+Super+Control+Option+F1", "MAC", "⌘⌘⌘⌃⌥F1"],
    ["F5", "MacIntel", "F5"],
    ["Shift+Cmd+K", "Linux x86_64", "Shift+Cmd+K"],
    ["F5", "Linux x86_64", "F5"],
    ["Ctrl+Alt+7", "Win32", "Ctrl+Alt+7"],
  ];
  it.each(cases)("%s on %s → %s", (combo, platform, shown) => expect(formatHotkey(combo, platform)).toBe(shown));
});

describe("pickerDecision", () => {
  const press = (over: Partial<KeyPress>): KeyPress => ({
    key: "",
    code: "",
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    metaKey: false,
    ...over,
  });
  const cases: [string, Partial<KeyPress>, ReturnType<typeof pickerDecision>][] = [
    ["Shift alone keeps listening", { key: "Shift", code: "ShiftLeft", shiftKey: true }, { kind: "ignore" }],
    ["Control alone", { key: "Control", code: "ControlRight", ctrlKey: true }, { kind: "ignore" }],
    ["Meta alone", { key: "Meta", code: "MetaLeft", metaKey: true }, { kind: "ignore" }],
    ["Alt alone", { key: "Alt", code: "AltLeft", altKey: true }, { kind: "ignore" }],
    ["AltGraph alone", { key: "AltGraph", code: "AltRight" }, { kind: "ignore" }],
    ["Super by position", { key: "OS", code: "OSLeft" }, { kind: "ignore" }],
    ["Escape cancels", { key: "Escape", code: "Escape" }, { kind: "cancel" }],
    ["Ctrl+Escape cancels", { key: "Escape", code: "Escape", ctrlKey: true }, { kind: "cancel" }],
    ["Shift then F7", { key: "F7", code: "F7", shiftKey: true }, { kind: "combo", combo: "Shift+F7" }],
    ["Command+Shift+K", { key: "K", code: "KeyK", shiftKey: true, metaKey: true }, { kind: "combo", combo: "Shift+Cmd+K" }],
    ["all modifiers in fixed order", { key: "k", code: "KeyK", metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }, { kind: "combo", combo: "Ctrl+Alt+Shift+Cmd+K" }],
    ["Option+7 typing another character", { key: "¶", code: "Digit7", altKey: true }, { kind: "combo", combo: "Alt+7" }],
    ["Russian layout letter", { key: "л", code: "KeyK", ctrlKey: true }, { kind: "combo", combo: "Ctrl+K" }],
    ["keypad digit keeps its code", { key: "7", code: "Numpad7" }, { kind: "combo", combo: "Numpad7" }],
    ["plain F5", { key: "F5", code: "F5" }, { kind: "combo", combo: "F5" }],
  ];
  it.each(cases)("%s", (_name, over, decision) => expect(pickerDecision(press(over))).toEqual(decision));
});

describe("hotkeyRefusal", () => {
  // Keys that type or edit text are refused alone or with Shift; Ctrl, Alt or Super frees them.
  const cases: [string, string | null][] = [
    ["A", TYPING_KEY_REFUSAL],
    ["Shift+A", TYPING_KEY_REFUSAL],
    ["shift + k", TYPING_KEY_REFUSAL],
    ["7", TYPING_KEY_REFUSAL],
    ["Shift+/", TYPING_KEY_REFUSAL],
    ["\\", TYPING_KEY_REFUSAL],
    ["Numpad7", TYPING_KEY_REFUSAL],
    ["NumpadAdd", TYPING_KEY_REFUSAL],
    ["Space", SPACE_REFUSAL],
    ["Shift+Space", SPACE_REFUSAL],
    ["Enter", editingKeyRefusal("Enter")],
    ["Shift+Tab", editingKeyRefusal("Tab")],
    ["Up", editingKeyRefusal("Up")],
    ["Ctrl+A", null],
    ["Alt+Space", null],
    ["Cmd+7", null],
    ["super+Enter", null],
    ["Shift+Ctrl+K", null],
    ["F5", null],
    ["Shift+F7", null],
    ["Pause", null],
    ["Insert", null],
    ["ScrollLock", null],
    ["Escape", null],
    ["AudioPlay", null],
  ];
  it.each(cases)("%s", (combo, refusal) => expect(hotkeyRefusal(combo)).toBe(refusal));

  it("words the core's refusals for the line under the picker", () => {
    expect(hotkeyFailureText("K", `invalid shortcut 'K': ${TYPING_KEY_REFUSAL}`)).toBe(TYPING_KEY_REFUSAL);
    expect(hotkeyFailureText("Enter", `invalid shortcut 'Enter': ${editingKeyRefusal("Enter")}`)).toBe(editingKeyRefusal("Enter"));
    expect(hotkeyFailureText("Ctrl+Alt+J", "register 'Ctrl+Alt+J': Ctrl+Alt+J is already taken by another application")).toBe(
      "Сочетание Ctrl+Alt+J уже занято другой программой — выберите другое",
    );
  });
});

describe("styles", () => {
  it("lists the seven keys in order with their labels", () => {
    expect(STYLES.map((s) => `${s.key}:${s.label}`)).toEqual([
      "clean:Чистка",
      "business:Деловой",
      "casual:Неформальный",
      "brief:Краткий",
      "telegram:Telegram",
      "email:Email",
      "task:Задача",
    ]);
  });
  it("gives an empty hint for an unknown key", () => {
    expect(styleHint("task")).toBe("Action-item: контекст, что сделать, срок");
    expect(styleHint("poetry")).toBe("");
  });
  it("opens a system settings page only where one exists", () => {
    expect(accessibilitySettingsUrl("MacIntel")).toBe(
      "x-apple-systempreferences:com.apple.preference.security?Privacy_Accessibility",
    );
    expect(accessibilitySettingsUrl("Linux x86_64")).toBeNull();
  });
});

describe("the hotkey route", () => {
  const cases: { route: HotkeyRoute; field: string; hint: string | null }[] = [
    // The desktop chose another trigger than the one asked for: the field shows the desktop's.
    { route: { route: "portal", trigger: "Ctrl+Alt+D", hint: "" }, field: "Ctrl+Alt+D", hint: null },
    {
      route: { route: "binding", trigger: "", hint: "Назначьте клавишу в конфигурации sway: bindsym F5 exec dorima --toggle" },
      field: "F5",
      hint: "Назначьте клавишу в конфигурации sway: bindsym F5 exec dorima --toggle",
    },
    { route: { route: "x11", trigger: "", hint: "" }, field: "F5", hint: null },
  ];
  it.each(cases)("$route.route: the field and the one-line hint", ({ route, field, hint }) => {
    document.body.innerHTML = `<kbd id="hotkey-hint">F5</kbd><span id="hotkey-picker-label">F5</span>
      <div id="hotkey-route-hint">stale</div>`;
    showHotkeyRoute(route);
    expect(document.getElementById("hotkey-picker-label")!.textContent).toBe(field);
    expect(document.getElementById("hotkey-hint")!.textContent).toBe(field);
    const line = document.getElementById("hotkey-route-hint")!;
    expect(line.hidden ? null : line.textContent).toBe(hint);
  });
});

describe("the input option rows", () => {
  const PAGE = readFileSync(resolve(import.meta.dirname, "../index.html"), "utf8");
  let page: Awaited<ReturnType<typeof setUp>>;

  // The real window's markup over a fake core, with the rows wired once as the first sign-in does.
  async function setUp() {
    const parsed = new DOMParser().parseFromString(PAGE, "text/html");
    parsed.querySelectorAll("script").forEach((s) => s.remove());
    document.body.replaceWith(document.importNode(parsed.body, true));
    const { native } = await fakeBridge();
    const settings = await import("../src/main/settings");
    const dictation = await import("../src/main/dictation");
    settings.inputOptionsHooks.applied = (options) => dictation.setHotkeyMode(options.hotkey_mode);
    settings.fillInputPickers();
    settings.wireInputOptions();
    const byId = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
    const mode = byId<HTMLSelectElement>("hotkey-mode-picker");
    const chord = byId<HTMLSelectElement>("paste-chord-picker");
    const restore = byId<HTMLInputElement>("restore-clipboard-switch");
    return {
      native,
      settings,
      dictation,
      mode,
      chord,
      restore,
      shown: () => ({
        hotkey_mode: mode.value,
        paste_chord: chord.value,
        restore_clipboard: restore.checked,
        modeHint: byId("hotkey-mode-hint").textContent,
        chordHint: byId("paste-chord-hint").textContent,
        running: dictation.getHotkeyMode(),
      }),
      change: async (control: HTMLSelectElement | HTMLInputElement, value: string | boolean) => {
        if (typeof value === "boolean") (control as HTMLInputElement).checked = value;
        else control.value = value;
        control.dispatchEvent(new Event("change", { bubbles: true }));
        await new Promise((r) => setTimeout(r, 10));
      },
      saves: () => native.journal.filter((e) => e.name === "set_input_options").map((e) => e.args.options),
      logText: () => byId("log").textContent ?? "",
    };
  }
  beforeEach(async () => {
    page = await setUp();
  });

  it("sit right after the hotkey row, with their choices in order", () => {
    const titles = [...document.querySelectorAll("#app-main .settings .row__title")].map((t) => t.textContent);
    expect(titles.slice(1, 5)).toEqual(["Глобальный хоткей", "Режим клавиши", "Клавиши вставки", "Возвращать буфер обмена"]);
    expect([...page.mode.options].map((o) => `${o.value}:${o.text}`)).toEqual([
      "toggle:Нажать — начать, нажать — закончить",
      "hold:Удерживать, пока говорите",
    ]);
    expect([...page.chord.options].map((o) => `${o.value}:${o.text}`)).toEqual([
      "auto:Автоматически",
      "ctrl+v:Ctrl+V",
      "ctrl+shift+v:Ctrl+Shift+V",
      "shift+insert:Shift+Insert",
    ]);
    expect(document.querySelector("label[for='restore-clipboard-switch'] .row__hint")?.textContent).toBe(
      "После вставки в буфере снова то, что было скопировано до диктовки",
    );
    // Until the core answers: the defaults.
    expect(page.shown()).toMatchObject({ hotkey_mode: "toggle", paste_chord: "auto", restore_clipboard: true, running: "toggle" });
    expect(page.shown().chordHint).toBe("Ctrl+V, в терминалах — Ctrl+Shift+V");
  });

  it("show the core's options at sign-in, and the dictation follows the mode", async () => {
    page.native.inputOptions = { hotkey_mode: "hold", paste_chord: "shift+insert", restore_clipboard: false };
    await page.settings.loadInputOptions();
    expect(page.shown()).toEqual({
      hotkey_mode: "hold",
      paste_chord: "shift+insert",
      restore_clipboard: false,
      modeHint: "Короткое нажатие — запись до следующего нажатия",
      chordHint: "Во всех приложениях, в терминалах тоже",
      running: "hold",
    });
  });

  it("log a failed load and keep what they showed", async () => {
    page.native.failing.get_input_options = "settings unreadable";
    await page.settings.loadInputOptions();
    expect(page.logText()).toContain("failed to load input options: settings unreadable");
    expect(page.shown()).toMatchObject({ hotkey_mode: "toggle", paste_chord: "auto", restore_clipboard: true });
  });

  const changes: { name: string; control: "mode" | "chord" | "restore"; value: string | boolean; sent: Record<string, unknown> }[] = [
    { name: "the mode", control: "mode", value: "hold", sent: { hotkey_mode: "hold" } },
    { name: "the paste keys", control: "chord", value: "ctrl+shift+v", sent: { paste_chord: "ctrl+shift+v" } },
    { name: "the clipboard's return", control: "restore", value: false, sent: { restore_clipboard: false } },
  ];

  it.each(changes)("save $name alone and show the core's answer", async ({ control, value, sent }) => {
    await page.settings.loadInputOptions();
    await page.change(page[control], value);
    expect(page.saves()).toEqual([sent]);
    const saved = { hotkey_mode: "toggle", paste_chord: "auto", restore_clipboard: true, ...sent };
    expect(page.shown()).toMatchObject({ ...saved, running: saved.hotkey_mode });
    expect(page.logText()).toContain(
      `input options → hotkey_mode=${saved.hotkey_mode}, paste_chord=${saved.paste_chord}, restore_clipboard=${saved.restore_clipboard}`,
    );
  });

  it.each(changes)("show the core's options again when it refuses $name", async ({ control, value }) => {
    page.native.inputOptions = { hotkey_mode: "toggle", paste_chord: "ctrl+v", restore_clipboard: true };
    await page.settings.loadInputOptions();
    page.native.failing.set_input_options = "settings save: settings.json: read-only file system";
    await page.change(page[control], value);
    expect(page.logText()).toContain("set_input_options failed: settings save: settings.json: read-only file system");
    expect(page.shown()).toMatchObject({ hotkey_mode: "toggle", paste_chord: "ctrl+v", restore_clipboard: true, running: "toggle" });
  });

  it("show the core's options again when it refuses a value it does not know", async () => {
    await page.settings.loadInputOptions();
    page.chord.append(new Option("?", "ctrl+insert"));
    await page.change(page.chord, "ctrl+insert");
    expect(page.logText()).toContain("set_input_options failed: unknown paste chord 'ctrl+insert'");
    expect(page.chord.value).toBe("auto");
  });

  it("send one save per change however many sign-ins loaded them", async () => {
    await page.settings.loadInputOptions();
    await page.settings.loadInputOptions();
    await page.change(page.mode, "hold");
    await page.change(page.restore, false);
    expect(page.saves()).toEqual([{ hotkey_mode: "hold" }, { restore_clipboard: false }]);
  });
});
