import { beforeEach, describe, expect, it } from "vitest";
import { invoke, setTransport } from "../src/shared/bridge";
import { base64ToBytes, bytesToBase64 } from "../src/shared/bytes";

// The shell's side of the byte-array protocol: large reply arrays go down as blobs fetched once,
// with a copy kept under the same id for one reference back; uploads are blobs too.
class FakeShell {
  blobs = new Map<string, Uint8Array>();
  held = new Map<string, Uint8Array>();
  uploads: Uint8Array[] = [];
  posts: unknown[] = [];
  received: Record<string, unknown>[] = [];
  private next = 0;

  transport = {
    post: async (text: string) => {
      const { cmd, args } = JSON.parse(text);
      this.posts.push(args);
      try {
        const decoded = this.decode(args) as Record<string, unknown>;
        return JSON.stringify({ ok: true, value: this.encode(this.run(cmd, decoded)) });
      } catch (error) {
        return JSON.stringify({ ok: false, error: `invalid args ${String(error)} for command \`${cmd}\`` });
      }
    },
    fetchBlob: async (id: string) => {
      const bytes = this.blobs.get(id)!;
      this.blobs.delete(id);
      this.held.set(id, bytes.slice());
      return bytes;
    },
    uploadBlob: async (bytes: Uint8Array) => {
      this.uploads.push(bytes);
      const id = `up${++this.next}`;
      this.blobs.set(id, bytes.slice());
      return id;
    },
  };

  run(cmd: string, args: Record<string, unknown>): unknown {
    if (cmd === "take") return pattern(Number(args.n), Number(args.seed ?? 0));
    if (cmd === "keep") {
      this.received.push(args);
      return "kept";
    }
    if (cmd === "broken") throw "`x`: held byte array gone";
    throw `unknown ${cmd}`;
  }

  decode(value: unknown): unknown {
    if (!value || typeof value !== "object") return value;
    const obj = value as Record<string, unknown>;
    if (typeof obj.$bytes === "string") return base64ToBytes(obj.$bytes);
    for (const [marker, store] of [
      ["$blob", this.blobs],
      ["$held", this.held],
    ] as const) {
      if (typeof obj[marker] !== "string") continue;
      const bytes = store.get(obj[marker] as string);
      store.delete(obj[marker] as string);
      if (!bytes) throw marker === "$held" ? "`wav`: held byte array gone" : "`wav`: unknown byte array";
      return bytes;
    }
    return Object.fromEntries(Object.entries(obj).map(([k, v]) => [k, this.decode(v)]));
  }

  encode(value: unknown): unknown {
    if (!(value instanceof Uint8Array)) return value;
    if (value.length <= 64 * 1024) return { $bytes: bytesToBase64(value) };
    const id = `down${++this.next}`;
    this.blobs.set(id, value);
    return { $blob: id };
  }
}

function pattern(n: number, seed: number): Uint8Array {
  const bytes = new Uint8Array(n);
  for (let i = 0; i < n; i++) bytes[i] = (i * 131 + 7 + seed) & 255;
  return bytes;
}

const TAKE = 70_000; // above the inline limit
let shell: FakeShell;

beforeEach(() => {
  shell = new FakeShell();
  setTransport(shell.transport);
});

describe("byte arrays sent back to the shell", () => {
  it("go up as a reference to the shell's copy, once; a second use uploads the bytes", async () => {
    const wav = await invoke<Uint8Array>("take", { n: TAKE });
    expect(await invoke("keep", { wav, style: "clean" })).toBe("kept");
    expect(await invoke("keep", { wav })).toBe("kept");

    expect(shell.posts.slice(1)).toEqual([{ wav: { $held: "down1" }, style: "clean" }, { wav: { $blob: "up2" } }]);
    expect(shell.uploads).toHaveLength(1);
    for (const args of shell.received) expect(args.wav).toEqual(pattern(TAKE, 0));
    expect(shell.held.size).toBe(0);
  });

  it("are uploaded again, once, when the shell's copy is gone", async () => {
    const wav = await invoke<Uint8Array>("take", { n: TAKE, seed: 1 });
    shell.held.clear(); // expired, or pushed out by newer copies
    expect(await invoke("keep", { wav })).toBe("kept");

    expect(shell.posts.slice(1)).toEqual([{ wav: { $held: "down1" } }, { wav: { $blob: "up2" } }]);
    expect(shell.received.map((a) => a.wav)).toEqual([pattern(TAKE, 1)]);
  });

  it("are not retried when no reference was sent, nor more than once", async () => {
    // The same text from a call without references is the command's own failure.
    await expect(invoke("broken", { wav: pattern(TAKE, 2) })).rejects.toBe(
      "invalid args `x`: held byte array gone for command `broken`",
    );
    expect(shell.posts).toHaveLength(1);

    const wav = await invoke<Uint8Array>("take", { n: TAKE });
    await expect(invoke("broken", { wav })).rejects.toBe("invalid args `x`: held byte array gone for command `broken`");
    expect(shell.posts.slice(2)).toEqual([{ wav: { $held: "down2" } }, { wav: { $blob: "up3" } }]);
  });

  it("are referred to only when they came down large and are the very array that came down", async () => {
    const small = await invoke<Uint8Array>("take", { n: 1000 });
    const wav = await invoke<Uint8Array>("take", { n: TAKE });
    await invoke("keep", { wav: small });
    await invoke("keep", { wav: wav.slice() });
    await invoke("keep", { wav: wav.subarray(44) });

    expect(shell.posts.slice(2).map((args) => Object.keys((args as { wav: object }).wav)[0])).toEqual([
      "$bytes",
      "$blob",
      "$blob",
    ]);
    expect(shell.received.map((a) => (a.wav as Uint8Array).length)).toEqual([1000, TAKE, TAKE - 44]);
  });
});
