import { describe, expect, it } from "vitest";
import {
  accessibilitySettingsUrl,
  formatHotkey,
  keyNameFromCode,
  pickerDecision,
  showHotkeyRoute,
  styleHint,
  STYLES,
  type HotkeyRoute,
  type KeyPress,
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
