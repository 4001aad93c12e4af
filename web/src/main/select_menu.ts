// The list of a <select>, drawn by the page. WebKitGTK opens a select's own list as a popup of
// the desktop's theme, whatever the page's colours (white on a light theme, in this dark window),
// and ignores the options' styles. The <select> stays the one holder of the value: a choice here
// sets it and fires "change" just as a choice in the engine's list would, and the keys that
// change the value in place (arrows, letters) still work on it.

let open: { select: HTMLSelectElement; menu: HTMLElement; close: () => void } | null = null;

export function closeSelectMenu(): void {
  open?.close();
}

function choose(select: HTMLSelectElement, value: string): void {
  closeSelectMenu();
  select.focus();
  if (select.value === value) return;
  select.value = value;
  select.dispatchEvent(new Event("input", { bubbles: true }));
  select.dispatchEvent(new Event("change", { bubbles: true }));
}

function place(select: HTMLSelectElement, menu: HTMLElement): void {
  const box = select.getBoundingClientRect();
  menu.style.minWidth = `${box.width}px`;
  menu.style.left = `${box.left}px`;
  const below = window.innerHeight - box.bottom;
  // Above the select when it does not fit below and fits better above.
  if (menu.offsetHeight + 8 > below && box.top > below) {
    menu.style.top = "";
    menu.style.bottom = `${window.innerHeight - box.top + 4}px`;
  } else {
    menu.style.bottom = "";
    menu.style.top = `${box.bottom + 4}px`;
  }
}

function openMenu(select: HTMLSelectElement): void {
  closeSelectMenu();
  const menu = document.createElement("ul");
  menu.className = "select-menu";
  menu.setAttribute("role", "listbox");
  const label = select.getAttribute("aria-label");
  if (label) menu.setAttribute("aria-label", label);
  const items = [...select.options].map((option, index) => {
    const item = document.createElement("li");
    item.className = "select-menu__item";
    item.setAttribute("role", "option");
    item.setAttribute("aria-selected", String(option.value === select.value));
    item.dataset.value = option.value;
    item.textContent = option.text;
    item.addEventListener("mousedown", (event) => event.preventDefault());
    item.addEventListener("mousemove", () => setActive(index));
    item.addEventListener("click", () => choose(select, option.value));
    return item;
  });
  menu.append(...items);
  let active = Math.max(0, select.selectedIndex);
  const setActive = (index: number) => {
    active = (index + items.length) % items.length;
    items.forEach((item, i) => item.classList.toggle("select-menu__item--active", i === active));
  };
  setActive(active);

  const onKey = (event: KeyboardEvent) => {
    const keys: Record<string, () => void> = {
      ArrowDown: () => setActive(active + 1),
      ArrowUp: () => setActive(active - 1),
      Home: () => setActive(0),
      End: () => setActive(items.length - 1),
      Enter: () => choose(select, items[active].dataset.value ?? ""),
      " ": () => choose(select, items[active].dataset.value ?? ""),
      Escape: () => {
        closeSelectMenu();
        select.focus();
      },
      Tab: () => closeSelectMenu(),
    };
    const action = keys[event.key];
    if (!action) return;
    if (event.key !== "Tab") {
      event.preventDefault();
      event.stopImmediatePropagation();
    }
    action();
  };
  const onPointer = (event: Event) => {
    const target = event.target as Node | null;
    if (target && (menu.contains(target) || target === select)) return;
    closeSelectMenu();
  };
  // The list is placed once; anything that moves the select closes it. A scroll event that
  // arrives after the opening but moved nothing (the end of a scroll that led up to the click,
  // the list's own) leaves it open.
  const onMove = () => closeSelectMenu();
  let at: { top: number; left: number } | null = null;
  const onScroll = () => {
    const now = select.getBoundingClientRect();
    if (at === null || Math.abs(now.top - at.top) > 0.5 || Math.abs(now.left - at.left) > 0.5) closeSelectMenu();
  };
  window.addEventListener("keydown", onKey, true);
  document.addEventListener("mousedown", onPointer, true);
  window.addEventListener("blur", onMove);
  window.addEventListener("resize", onMove);
  document.addEventListener("scroll", onScroll, true);

  document.body.append(menu);
  select.setAttribute("aria-haspopup", "listbox");
  select.classList.add("select--open");
  select.setAttribute("aria-expanded", "true");
  place(select, menu);
  const placed = select.getBoundingClientRect();
  at = { top: placed.top, left: placed.left };
  items[active]?.scrollIntoView?.({ block: "nearest" });
  open = {
    select,
    menu,
    close: () => {
      window.removeEventListener("keydown", onKey, true);
      document.removeEventListener("mousedown", onPointer, true);
      window.removeEventListener("blur", onMove);
      window.removeEventListener("resize", onMove);
      document.removeEventListener("scroll", onScroll, true);
      menu.remove();
      select.classList.remove("select--open");
      select.setAttribute("aria-expanded", "false");
      open = null;
    },
  };
}

function toggle(select: HTMLSelectElement): void {
  if (open?.select === select) closeSelectMenu();
  else if (!select.disabled && select.options.length > 0) openMenu(select);
}

// A select whose list is a popup (not a list box drawn in the page).
function popupSelect(target: EventTarget | null): HTMLSelectElement | null {
  return target instanceof HTMLSelectElement && !target.multiple && target.size <= 1 ? target : null;
}

let everywhere = false;

// The presses and keys that open the engine's list, taken for every select of the document,
// those added later too: a select the page forgot would open the desktop theme's white list.
function takeEverySelect(): void {
  if (everywhere) return;
  everywhere = true;
  document.addEventListener(
    "mousedown",
    (event) => {
      const select = popupSelect(event.target);
      if (!select || event.button !== 0) return;
      // Keeps the engine's list shut; the focus it would have given is given here.
      event.preventDefault();
      select.focus();
      toggle(select);
    },
    true,
  );
  // WebKitGTK opens its list on Space, Enter and F4 and on Alt with an arrow (the arrows alone
  // change the value in place).
  document.addEventListener(
    "keydown",
    (event) => {
      const select = popupSelect(event.target);
      if (!select || open?.select === select) return;
      const opens =
        event.key === " " || event.key === "Enter" || event.key === "F4" || (event.altKey && /^Arrow(Down|Up)$/.test(event.key));
      if (!opens) return;
      event.preventDefault();
      openMenu(select);
    },
    true,
  );
}

// Gives `select` the page's own list instead of the engine's, and so every other select too.
export function useSelectMenu(select: HTMLSelectElement): void {
  takeEverySelect();
  select.setAttribute("aria-haspopup", "listbox");
  if (!select.hasAttribute("aria-expanded")) select.setAttribute("aria-expanded", "false");
}
