// What moves on the pages. WebKit draws every frame of a running animation, so an endless one
// keeps the product awake for as long as its screen is shown: it belongs only to a state of
// activity that ends (a take being recorded or transcribed). And when the desktop asks for less
// motion, nothing animates or transitions.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";

const SHEETS = ["../src/main/main.css", "../src/overlay/overlay.css"];
const ACTIVITY = /recording|transcribing/;
const LESS_MOTION = "(prefers-reduced-motion: reduce)";

interface Motion {
  selectors: string[];
  property: "animation" | "transition";
  value: string;
}

// The animations and transitions a stylesheet declares: the rules outside the less-motion
// query, and those inside it.
function motions(file: string): { always: Motion[]; lessMotion: Motion[] } {
  const style = document.createElement("style");
  style.textContent = readFileSync(resolve(import.meta.dirname, file), "utf8");
  document.head.append(style);
  const found = { always: [] as Motion[], lessMotion: [] as Motion[] };
  const collect = (rules: CSSRuleList, into: Motion[]) => {
    for (const rule of rules) {
      if (rule instanceof CSSMediaRule) collect(rule.cssRules, rule.conditionText === LESS_MOTION ? found.lessMotion : into);
      if (!(rule instanceof CSSStyleRule)) continue;
      for (const property of ["animation", "transition"] as const) {
        const value = rule.style.getPropertyValue(property);
        if (value) into.push({ selectors: rule.selectorText.split(",").map((s) => s.trim()), property, value });
      }
    }
  };
  collect(style.sheet!.cssRules, found.always);
  style.remove();
  return found;
}

describe.each(SHEETS)("%s", (file) => {
  const { always, lessMotion } = motions(file);

  it("runs an endless animation only in a state of activity", () => {
    const endless = always.filter((m) => m.property === "animation" && /\binfinite\b/.test(m.value));
    for (const motion of endless)
      for (const selector of motion.selectors) expect(selector, motion.value).toMatch(ACTIVITY);
  });

  it("stops every animation and transition when the desktop asks for less motion", () => {
    const stills = lessMotion.filter((m) => /^none\b/.test(m.value));
    // A still rule covers what it names exactly, or everything of its kind (`*`, `::before`).
    const covered = (selector: string, property: string) =>
      stills.some(
        (still) =>
          still.property === property &&
          still.selectors.some((s) => (s === "*" ? !selector.includes("::") : selector.endsWith(s))),
      );
    expect(always.length).toBeGreaterThan(0);
    for (const motion of always)
      for (const selector of motion.selectors)
        expect(covered(selector, motion.property), `${selector} { ${motion.property}: ${motion.value} }`).toBe(true);
  });
});
