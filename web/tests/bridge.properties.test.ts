// @vitest-environment node
// Replies of the native side as the bridge may receive them: whatever the text, a call resolves
// with the value sent or rejects with a text.
import fc from "fast-check";
import { afterEach, describe, expect, it } from "vitest";
import { invoke, setTransport } from "../src/shared/bridge";
import { outsideJsonText, outsideText, outsideValue } from "./outside_text";

function answering(reply: string): void {
  setTransport({
    post: async () => reply,
    fetchBlob: async (id) => {
      if (id === "gone") throw new Error(`byte array ${id}: 404`);
      return new Uint8Array([1, 2, 3]);
    },
    uploadBlob: async () => "up",
  });
}

// A value as it comes out of a JSON text (no undefined, NaN or Infinity; -0 reads as 0).
const asSent = (value: unknown): unknown => JSON.parse(JSON.stringify(value) ?? "null");

// Values without the byte markers the bridge decodes.
const plainValue = outsideValue.filter((value) => !JSON.stringify(value ?? null).includes('"$'));

describe("a reply of the native side", () => {
  afterEach(() => setTransport(null));

  it("rejects with a text, never an Error or nothing, whatever the reply", async () => {
    const reply = fc.oneof(
      outsideJsonText,
      fc.record({ ok: outsideValue, value: outsideValue, error: outsideValue }, { requiredKeys: [] }).map((r) => JSON.stringify(r)),
      fc
        .oneof(outsideText(12).map(($bytes) => ({ $bytes })), fc.constantFrom({ $blob: "gone" }, { $blob: 7 }, { $bytes: "@@" }))
        .map((value) => JSON.stringify({ ok: true, value: [value] })),
    );
    await fc.assert(
      fc.asyncProperty(reply, async (text) => {
        answering(text);
        const outcome = await invoke("cmd", {}).then(
          () => null,
          (reason: unknown) => reason,
        );
        if (outcome !== null) expect(typeof outcome).toBe("string");
      }),
      { numRuns: 300 },
    );
  });

  it("gives the value it carries exactly as sent", async () => {
    await fc.assert(
      fc.asyncProperty(plainValue, async (value) => {
        answering(JSON.stringify({ ok: true, value }));
        const got = await invoke("cmd", {});
        expect(got).toEqual(asSent(value ?? null));
      }),
      { numRuns: 300 },
    );
  });

  it("keeps a key named __proto__ as a key, not as the object's prototype", async () => {
    answering('{"ok":true,"value":{"__proto__":null,"inner":{"__proto__":{"x":1}}}}');
    const got = (await invoke("cmd", {})) as Record<string, unknown>;
    expect(Object.keys(got)).toEqual(["__proto__", "inner"]);
    expect(Object.getPrototypeOf(got)).toBe(Object.prototype);
    expect(Object.getOwnPropertyDescriptor(got.inner, "__proto__")?.value).toEqual({ x: 1 });
    expect(`${got}`).toBe("[object Object]");
  });
});
