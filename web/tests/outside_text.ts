// Generators for what reaches the pages from outside (the service, the shell, the other window):
// texts and JSON values with the characters and shapes that break naive readers.
import fc from "fast-check";

// NUL and other controls, line ends, lone surrogates, astral characters, markup, Cyrillic,
// a byte-order mark, a combining accent, JSON's own punctuation.
const AWKWARD = [
  "\u0000", "\u0007", "\r", "\n", "\r\n", "\t", " ", "\u00a0", "\u2028", "\ufeff", "\ufffd", "\u0301",
  "\ud800", "\udbff", "\udc00", "\udfff", "🦔", "Ё", "ж", "<", ">", "&", '"', "\\", "{", "}", "[", "]", ":", ",",
];

const unit = fc.oneof(
  { weight: 4, arbitrary: fc.string({ unit: "binary", minLength: 1, maxLength: 1 }) },
  { weight: 3, arbitrary: fc.constantFrom(...AWKWARD) },
  { weight: 2, arbitrary: fc.string({ unit: "grapheme-ascii", minLength: 1, maxLength: 1 }) },
);

export function outsideText(maxLength = 40): fc.Arbitrary<string> {
  return fc.string({ unit, maxLength });
}

// Numbers as JSON.parse can give them (1e400 reads as Infinity, "-0" as -0) and a few it cannot.
export const outsideNumber: fc.Arbitrary<number> = fc.oneof(
  fc.double(),
  fc.integer(),
  fc.constantFrom(0, -0, 1, -1, 59.5, 1e21, -1e21, 1e308, -1e308, 5e-324, Number.MAX_SAFE_INTEGER + 2, Infinity, -Infinity, NaN),
);

const leaf = fc.oneof(outsideText(20), outsideNumber, fc.boolean(), fc.constant(null), fc.constant(undefined));

// Any value a JSON reply or an event payload can hold, and some it cannot (undefined, NaN).
export const outsideValue: fc.Arbitrary<unknown> = fc.letrec<{ value: unknown }>((tie) => ({
  value: fc.oneof(
    { depthSize: "small", withCrossShrink: true },
    leaf,
    fc.array(tie("value"), { maxLength: 4 }),
    fc.dictionary(fc.oneof(outsideText(8), fc.constantFrom("__proto__", "constructor", "type", "text", "error")), tie("value"), {
      maxKeys: 4,
    }),
  ),
})).value;

// `{field: value, ...}` objects whose fields are mostly the ones a reader looks for.
export function outsideRecord(fields: string[]): fc.Arbitrary<Record<string, unknown>> {
  return fc.dictionary(fc.oneof({ weight: 4, arbitrary: fc.constantFrom(...fields) }, outsideText(8)), outsideValue, { maxKeys: fields.length + 2 });
}

// Texts with numbers JSON.stringify would never write.
const numberText = fc.constantFrom("1e400", "-1e400", "-0", "1e-400", "123456789012345678901234567890", "0.1e-999999");

// Nesting deep enough to overflow a recursive reader.
const deepText = fc
  .tuple(fc.integer({ min: 1, max: 20_000 }), fc.boolean(), fc.boolean())
  .map(([depth, object, closed]) => {
    const open = object ? '{"a":'.repeat(depth) : "[".repeat(depth);
    const close = closed ? (object ? "}" : "]").repeat(depth) : "";
    return `${open}1${close}`;
  });

// A body as text: arbitrary text, a JSON text of an arbitrary value, odd numbers, deep nesting.
export const outsideJsonText: fc.Arbitrary<string> = fc.oneof(
  outsideText(60),
  outsideValue.map((value) => JSON.stringify(value) ?? "undefined"),
  numberText,
  deepText,
);

// True when no surrogate in `text` is left without its partner.
export function isWellFormed(text: string): boolean {
  return !/\p{Cs}/u.test(text);
}

// Words that show a value was never there or never a number.
export const BROKEN_VALUE = /NaN|undefined|Infinity|null|\[object /;
