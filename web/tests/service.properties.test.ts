// @vitest-environment node
// The service client's readers under generated input: the transcription stream and the bodies of
// JSON answers.
import fc from "fast-check";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  callJson,
  parseJsonLenient,
  parseStreamLine,
  readTranscriptStream,
  StreamErrorEvent,
  TRUNCATED_STREAM,
  type StreamEvent,
} from "../src/main/service";
import { outsideJsonText, outsideText, outsideValue } from "./outside_text";

const encoder = new TextEncoder();

// ---------------------------------------------------------------------------------------------
// A stream body and what the reader must make of it

type Line =
  | { kind: "raw" | "delta" | "done"; text: unknown; hasText: boolean }
  | { kind: "error"; message: unknown; hasMessage: boolean }
  | { kind: "unknown"; type: unknown; text: unknown }
  | { kind: "garbage"; bytes: Uint8Array }
  | { kind: "blank"; text: string };

interface Framed {
  line: Line;
  lead: string;
  trail: string;
  end: "\n" | "\r\n";
}

const space = fc.string({ unit: fc.constantFrom(" ", "\t", "\u00a0", "\u3000"), maxLength: 3 });
const textField = fc.oneof({ weight: 4, arbitrary: outsideText(12) }, outsideValue);

const eventJson = (line: Line): string => {
  switch (line.kind) {
    case "raw":
    case "delta":
    case "done":
      return JSON.stringify(line.hasText ? { type: line.kind, text: line.text } : { type: line.kind });
    case "error":
      return JSON.stringify(line.hasMessage ? { type: "error", message: line.message } : { type: "error" });
    case "unknown":
      return JSON.stringify({ type: line.type, text: line.text });
    default:
      return "";
  }
};

const knownLine = fc.oneof(
  fc.record({ kind: fc.constantFrom("raw" as const, "delta" as const), text: textField, hasText: fc.boolean() }),
  fc.record({ kind: fc.constant("done" as const), text: textField, hasText: fc.boolean() }),
);

// Lines that are no event: cut JSON of a real event, text that cannot start JSON, stray bytes
// (bad UTF-8 included), JSON that is no object, blank ones. None holds a line feed.
const noLineFeed = (bytes: Uint8Array) => bytes.map((b) => (b === 0x0a ? 0x20 : b));
const garbageBytes = fc.oneof(
  fc.tuple(knownLine, fc.nat()).map(([line, at]) => {
    const json = eventJson(line);
    return encoder.encode(json.slice(0, at % json.length));
  }),
  outsideText(20).map((text) => encoder.encode(`#${text.replace(/\n/g, " ")}`)),
  fc.uint8Array({ maxLength: 12 }).map((bytes) => noLineFeed(Uint8Array.of(0x23, ...bytes))),
  fc.oneof(fc.double(), fc.boolean(), fc.constant(null), fc.array(outsideValue, { maxLength: 3 }), outsideText(8)).map((value) =>
    encoder.encode(JSON.stringify(value) ?? "null"),
  ),
);

const line: fc.Arbitrary<Line> = fc.oneof(
  { weight: 6, arbitrary: knownLine },
  { weight: 1, arbitrary: fc.record({ kind: fc.constant("error" as const), message: textField, hasMessage: fc.boolean() }) },
  {
    weight: 2,
    arbitrary: fc.record({
      kind: fc.constant("unknown" as const),
      type: outsideValue.filter((t) => !["raw", "delta", "done", "error"].includes(t as string)),
      text: textField,
    }),
  },
  { weight: 2, arbitrary: garbageBytes.map((bytes) => ({ kind: "garbage" as const, bytes })) },
  { weight: 1, arbitrary: space.map((text) => ({ kind: "blank" as const, text })) },
);

const framed: fc.Arbitrary<Framed> = fc.record({ line, lead: space, trail: space, end: fc.constantFrom("\n" as const, "\r\n" as const) });

interface Body {
  lines: Framed[];
  // The start of one more line that never gets its line feed.
  tail: Uint8Array;
}

const body: fc.Arbitrary<Body> = fc.record({
  lines: fc.array(framed, { maxLength: 10 }),
  tail: fc.oneof(fc.constant(new Uint8Array()), fc.constant(encoder.encode('{"type":"done","text":"не дошло"}')), garbageBytes),
});

function concat(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

// The body's bytes, and where each line ends (the byte after its line feed).
function encodeBody(b: Body): { bytes: Uint8Array; ends: number[] } {
  const parts: Uint8Array[] = [];
  const ends: number[] = [];
  let length = 0;
  for (const { line: l, lead, trail, end } of b.lines) {
    const middle = l.kind === "garbage" ? l.bytes : encoder.encode(l.kind === "blank" ? l.text : eventJson(l));
    const part = concat([encoder.encode(lead), middle, encoder.encode(trail + end)]);
    parts.push(part);
    length += part.length;
    ends.push(length);
  }
  parts.push(b.tail);
  return { bytes: concat(parts), ends };
}

type Outcome = { failure: string } | { raw: string; text: string; done: boolean };

interface Expected {
  outcome: Outcome;
  // Each event with the texts as they stood after it.
  events: { type: string; raw: string; text: string }[];
  // The line after which nothing more is read, or null when the reader reads to the end.
  lastLine: number | null;
}

// What the product reads from the lines: "raw" replaces, "delta" appends, "done" ends (with its
// text when it has one), "error" fails, anything else is skipped; a body that ends without
// "done" and without a raw text is a cut connection.
function expectedOf(b: Body): Expected {
  const textOf = (value: unknown, has: boolean) => (has && typeof value === "string" ? value : undefined);
  let raw = "";
  let text = "";
  const events: Expected["events"] = [];
  for (const [index, { line: l }] of b.lines.entries()) {
    if (l.kind === "raw") raw = textOf(l.text, l.hasText) ?? "";
    else if (l.kind === "delta") text += textOf(l.text, l.hasText) ?? "";
    else if (l.kind === "done") text = textOf(l.text, l.hasText) ?? text;
    else if (l.kind === "error") {
      const message = textOf(l.message, l.hasMessage);
      return { outcome: { failure: message ? message : "transcribe error" }, events, lastLine: index };
    } else continue;
    events.push({ type: l.kind, raw, text });
    if (l.kind === "done") return { outcome: { raw, text, done: true }, events, lastLine: index };
  }
  return { outcome: raw === "" ? { failure: TRUNCATED_STREAM } : { raw, text, done: false }, events, lastLine: null };
}

// A body handed out in the given pieces, one per read; it records how many were handed out.
function streamOf(bytes: Uint8Array, cuts: number[]) {
  const bounds = [0, ...cuts.map((c) => c % (bytes.length + 1)).sort((a, b) => a - b), bytes.length];
  const chunks = bounds.slice(1).map((end, i) => bytes.slice(bounds[i], end));
  const state = { pulled: 0, cancelled: false, bounds };
  const stream = new ReadableStream<Uint8Array>(
    {
      pull(controller) {
        if (state.pulled >= chunks.length) return controller.close();
        controller.enqueue(chunks[state.pulled++]);
      },
      cancel() {
        state.cancelled = true;
      },
    },
    // Nothing is fetched ahead of a read, so the count says what the reader asked for.
    { highWaterMark: 0 },
  );
  return { response: new Response(stream, { status: 200 }), state };
}

async function read(bytes: Uint8Array, cuts: number[]) {
  const { response, state } = streamOf(bytes, cuts);
  const events: Expected["events"] = [];
  let outcome: Outcome;
  try {
    const result = await readTranscriptStream(response, {
      onEvent: (event: StreamEvent, sofar) => events.push({ type: event.type, raw: sofar.raw, text: sofar.text }),
    });
    outcome = { ...result };
  } catch (error) {
    outcome = { failure: error instanceof Error ? error.message : `not an Error: ${String(error)}` };
  }
  return { outcome, events, state };
}

describe("the transcription stream", () => {
  it("reads events in order however the bytes are cut, and stops at done or error", async () => {
    await fc.assert(
      fc.asyncProperty(body, fc.array(fc.nat(), { maxLength: 12 }), async (b, cuts) => {
        const { bytes, ends } = encodeBody(b);
        const expected = expectedOf(b);
        const got = await read(bytes, cuts);
        expect(got.outcome).toEqual(expected.outcome);
        expect(got.events).toEqual(expected.events);
        if (expected.lastLine !== null) {
          // The piece holding the end of that line was the last one asked for, and the rest of
          // the body was let go.
          const lineEnd = ends[expected.lastLine];
          const piece = got.state.bounds.findIndex((bound, i) => i > 0 && bound >= lineEnd);
          expect(got.state.pulled).toBe(piece);
          expect(got.state.cancelled).toBe(true);
        }
      }),
      { numRuns: 300 },
    );
  });

  it("gives the same result for a cut at every byte, inside characters and inside CR LF", async () => {
    const text =
      '{"type":"raw","text":"ёжик в тумане 🦔"}\r\n' +
      "{не json\r\n" +
      '{"type":"progress","text":"x"}\n' +
      '  {"type":"delta","text":"Ёжик "}\t\r\n' +
      '{"type":"delta","text":"в тумане 🦔\\u0000"}\r\n' +
      '{"type":"done"}\r\n' +
      '{"type":"error","message":"после конца"}\n';
    const bytes = encoder.encode(text);
    const whole = await read(bytes, []);
    expect(whole.outcome).toEqual({ raw: "ёжик в тумане 🦔", text: "Ёжик в тумане 🦔\u0000", done: true });
    expect(whole.events.map((e) => e.type)).toEqual(["raw", "delta", "delta", "done"]);
    const cuttings = [Array.from({ length: bytes.length }, (_, i) => i)];
    for (let at = 0; at <= bytes.length; at++) cuttings.push([at], [at, at + 1], [at, at + 2, at + 3]);
    for (const cuts of cuttings) {
      const got = await read(bytes, cuts);
      expect(got.outcome, `cut at ${cuts.slice(0, 3).join(", ")}`).toEqual(whole.outcome);
      expect(got.events).toEqual(whole.events);
    }
  });

  it("reads a line of a megabyte and more, whole or in small pieces", async () => {
    const long = "ж🦔 \u0000".repeat(100_000);
    const bytes = encoder.encode(`${JSON.stringify({ type: "raw", text: long })}\n{"type":"done","text":"итог"}\n`);
    const pieces = Array.from({ length: Math.ceil(bytes.length / 4096) }, (_, i) => i * 4096 + 1);
    for (const cuts of [[], pieces, [1, 2, 3, bytes.length - 1]]) {
      const got = await read(bytes, cuts);
      expect(got.outcome).toEqual({ raw: long, text: "итог", done: true });
    }
  });

  it("reads one line of any text as an event, an error, or nothing, and never throws", () => {
    const lineText = fc.oneof(
      outsideJsonText,
      fc
        .record({ type: fc.oneof(fc.constantFrom("raw", "delta", "done", "error"), outsideValue), text: outsideValue, message: outsideValue })
        .map((o) => JSON.stringify(o)),
    );
    fc.assert(
      fc.property(lineText, (text) => {
        const event = parseStreamLine(text);
        if (event === null) return;
        if (event instanceof Error) {
          expect(event).toBeInstanceOf(StreamErrorEvent);
          expect(event.message).not.toBe("");
          return;
        }
        expect(["raw", "delta", "done"]).toContain(event.type);
        if (event.type === "done") expect(["string", "undefined"]).toContain(typeof event.text);
        else expect(typeof event.text).toBe("string");
      }),
      { numRuns: 500 },
    );
  });
});

// ---------------------------------------------------------------------------------------------
// JSON answers

describe("the body of a JSON answer", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it("reads any text as a plain object and gives back any JSON object it was", () => {
    fc.assert(
      fc.property(outsideJsonText, (text) => {
        const data = parseJsonLenient(text);
        expect(typeof data).toBe("object");
        expect(data).not.toBeNull();
        expect(Array.isArray(data)).toBe(false);
      }),
      { numRuns: 300 },
    );
    fc.assert(
      fc.property(fc.dictionary(outsideText(8), fc.jsonValue({ maxDepth: 3 })), (object) => {
        const text = JSON.stringify(object);
        expect(parseJsonLenient(text)).toEqual(JSON.parse(text));
      }),
    );
  });

  it("fails with the answer's own error text or HTTP and the status, never an empty or made-up one", async () => {
    const answerBody = fc.oneof(
      outsideJsonText.map((text) => encoder.encode(text)),
      fc.record({ error: outsideValue, token: outsideValue }, { requiredKeys: [] }).map((o) => encoder.encode(JSON.stringify(o))),
      fc.uint8Array({ maxLength: 40 }),
      fc.constant(Uint8Array.of(0xef, 0xbb, 0xbf, ...encoder.encode('{"error":"после BOM"}'))),
    );
    const status = fc.oneof(fc.constantFrom(200, 201, 204, 400, 401, 404, 429, 500, 502), fc.integer({ min: 200, max: 599 }));
    await fc.assert(
      fc.asyncProperty(status, answerBody, async (code, bytes) => {
        const nullBody = [204, 205, 304].includes(code);
        vi.stubGlobal("fetch", async () => new Response(nullBody ? null : bytes.slice(), { status: code }));
        // What the body says, read independently of the client: a JSON object's "error" text.
        let said: unknown;
        let token: unknown;
        try {
          const value = JSON.parse(new TextDecoder().decode(bytes));
          if (value && typeof value === "object" && !Array.isArray(value) && !nullBody) ({ error: said, token } = value);
        } catch {
          said = undefined;
        }
        const outcome = await callJson("/auth/login", { body: {} }, ["token"]).then(
          (data) => ({ data }),
          (error: unknown) => ({ error }),
        );
        const ok = code >= 200 && code < 300;
        if ("data" in outcome) {
          expect(ok).toBe(true);
          expect(token ?? null).not.toBeNull();
          return;
        }
        expect(outcome.error).toBeInstanceOf(Error);
        const message = (outcome.error as Error).message;
        expect(message).toBe(typeof said === "string" && said !== "" ? said : `HTTP ${code}`);
        expect(ok && token !== undefined && token !== null).toBe(false);
      }),
      { numRuns: 200 },
    );
  });
});
