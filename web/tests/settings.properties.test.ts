// @vitest-environment node
// The core's answer about the input options, as any value: only choices the page knows are taken.
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { HOTKEY_MODES, PASTE_CHORDS, readInputOptions, type InputOptions } from "../src/main/settings";
import { outsideValue } from "./outside_text";

const modes = HOTKEY_MODES.map((c) => c.key);
const chords = PASTE_CHORDS.map((c) => c.key);
const options: fc.Arbitrary<InputOptions> = fc.record({
  hotkey_mode: fc.constantFrom(...modes),
  paste_chord: fc.constantFrom(...chords),
  restore_clipboard: fc.boolean(),
});

describe("the input options the core answers", () => {
  it("take each known choice as sent and keep the shown one for anything else", () => {
    const answer = fc.oneof(
      outsideValue,
      fc.record(
        {
          hotkey_mode: fc.oneof(fc.constantFrom(...modes, "toString", "__proto__"), outsideValue),
          paste_chord: fc.oneof(fc.constantFrom(...chords, "ctrl+insert", "constructor"), outsideValue),
          restore_clipboard: outsideValue,
        },
        { requiredKeys: [] },
      ),
    );
    fc.assert(
      fc.property(answer, options, (value, before) => {
        const read = readInputOptions(value, before);
        const said = (value && typeof value === "object" ? value : {}) as Record<string, unknown>;
        expect(read.hotkey_mode).toBe(modes.includes(said.hotkey_mode as never) ? said.hotkey_mode : before.hotkey_mode);
        expect(read.paste_chord).toBe(chords.includes(said.paste_chord as never) ? said.paste_chord : before.paste_chord);
        expect(read.restore_clipboard).toBe(typeof said.restore_clipboard === "boolean" ? said.restore_clipboard : before.restore_clipboard);
      }),
      { numRuns: 300 },
    );
  });
});
