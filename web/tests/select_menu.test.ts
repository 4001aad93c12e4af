import { beforeEach, describe, expect, it } from "vitest";
import { closeSelectMenu, useSelectMenu } from "../src/main/select_menu";

let select: HTMLSelectElement;
let changes: string[];

beforeEach(() => {
  closeSelectMenu();
  document.body.innerHTML = `<select id="s" class="select" aria-label="Клавиши вставки">
      <option value="auto">Автоматически</option><option value="ctrl+v">Ctrl+V</option><option value="shift+insert">Shift+Insert</option>
    </select><button id="elsewhere">x</button>`;
  select = document.getElementById("s") as HTMLSelectElement;
  changes = [];
  select.addEventListener("change", () => changes.push(select.value));
  useSelectMenu(select);
  useSelectMenu(select);
});

const menu = () => document.querySelector<HTMLElement>(".select-menu");
const items = () => [...document.querySelectorAll<HTMLElement>(".select-menu__item")];
const mouseDown = (target: Element) => {
  const event = new MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 0 });
  target.dispatchEvent(event);
  return event;
};
const key = (target: Element, k: string, extra: KeyboardEventInit = {}) => {
  const event = new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...extra });
  target.dispatchEvent(event);
  return event;
};

describe("the page's own list of a select", () => {
  it("opens instead of the engine's, marks the current choice, and takes a click as the user's choice", () => {
    const down = mouseDown(select);
    expect(down.defaultPrevented).toBe(true);
    expect(menu()?.getAttribute("aria-label")).toBe("Клавиши вставки");
    expect(items().map((i) => `${i.textContent}:${i.getAttribute("aria-selected")}`)).toEqual([
      "Автоматически:true",
      "Ctrl+V:false",
      "Shift+Insert:false",
    ]);
    expect(select.getAttribute("aria-expanded")).toBe("true");
    items()[2].click();
    expect(select.value).toBe("shift+insert");
    expect(changes).toEqual(["shift+insert"]);
    expect(menu()).toBeNull();
    expect(select.getAttribute("aria-expanded")).toBe("false");
    expect(document.activeElement).toBe(select);
  });

  it("sends no change for the choice already made", () => {
    mouseDown(select);
    items()[0].click();
    expect(changes).toEqual([]);
    expect(menu()).toBeNull();
  });

  const closers: [string, () => void][] = [
    ["a second press on the select", () => mouseDown(select)],
    ["a press elsewhere", () => mouseDown(document.getElementById("elsewhere")!)],
    ["Escape", () => key(select, "Escape")],
    ["Tab", () => key(select, "Tab")],
    ["the window losing the focus", () => window.dispatchEvent(new Event("blur"))],
    [
      "a scroll that moves the select",
      () => {
        select.getBoundingClientRect = () => ({ top: -40, left: 0, bottom: -10, right: 100, width: 100, height: 30 }) as DOMRect;
        document.dispatchEvent(new Event("scroll"));
      },
    ],
  ];
  it.each(closers)("closes on %s without a change", (_name, close) => {
    mouseDown(select);
    close();
    expect(menu()).toBeNull();
    expect(changes).toEqual([]);
  });

  it("stays open at a scroll event that moved nothing (the end of the scroll that led to the click)", () => {
    mouseDown(select);
    document.dispatchEvent(new Event("scroll"));
    expect(menu()).not.toBeNull();
  });

  it("works from the keyboard: the keys that open the engine's list open it, arrows and Enter choose", () => {
    select.value = "ctrl+v";
    for (const opener of [" ", "Enter", "F4"]) {
      expect(key(select, opener).defaultPrevented, opener).toBe(true);
      expect(menu(), opener).not.toBeNull();
      key(select, "Escape");
    }
    key(select, "ArrowDown", { altKey: true });
    expect(items().findIndex((i) => i.classList.contains("select-menu__item--active"))).toBe(1);
    key(select, "ArrowDown");
    key(select, "ArrowDown");
    expect(items().findIndex((i) => i.classList.contains("select-menu__item--active"))).toBe(0);
    key(select, "End");
    key(select, "Enter");
    expect(changes).toEqual(["shift+insert"]);
    expect(menu()).toBeNull();
  });

  it("leaves plain arrows to the select itself while closed", () => {
    expect(key(select, "ArrowDown").defaultPrevented).toBe(false);
    expect(menu()).toBeNull();
  });

  it("keeps one list open at a time, for selects added later too", () => {
    const other = document.createElement("select");
    other.append(new Option("a", "a"), new Option("b", "b"));
    // Added after the first use and never given to useSelectMenu: its list is the page's too.
    document.body.append(other);
    mouseDown(select);
    mouseDown(other);
    expect(document.querySelectorAll(".select-menu")).toHaveLength(1);
    expect(items().map((i) => i.textContent)).toEqual(["a", "b"]);
    expect(key(other, "Escape").defaultPrevented).toBe(true);
    expect(key(other, " ").defaultPrevented).toBe(true);
    expect(other.getAttribute("aria-expanded")).toBe("true");
  });
});
