import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  callJson,
  createLineSplitter,
  createTimeLimit,
  httpFetch,
  isNetworkError,
  jsonErrorText,
  networkFailureText,
  onSessionExpired,
  parseJsonLenient,
  PLAIN_REQUEST_LIMIT_MS,
  readTranscriptStream,
  serviceFetch,
  SERVICE_URL,
  setSessionToken,
  statusBodyErrorText,
} from "../src/main/service";
import { errorText } from "../src/main/log";

const encoder = new TextEncoder();

// A body that hands out the given chunks one pull at a time and records how far it was read.
function chunkedResponse(chunks: (string | Uint8Array)[]) {
  const state = { pulled: 0, cancelled: false };
  const body = new ReadableStream<Uint8Array>({
    pull(controller) {
      if (state.pulled >= chunks.length) return controller.close();
      const chunk = chunks[state.pulled++];
      controller.enqueue(typeof chunk === "string" ? encoder.encode(chunk) : chunk);
    },
    cancel() {
      state.cancelled = true;
    },
  });
  return { response: new Response(body, { status: 200 }), state };
}

describe("readTranscriptStream", () => {
  it("joins the deltas in order when done carries no text", async () => {
    const { response } = chunkedResponse([
      '{"type":"raw","text":"ну привет"}\n{"type":"delta","text":"При"}\n',
      '{"type":"delta","text":"вет."}\n{"type":"done"}\n',
    ]);
    const events: string[] = [];
    const result = await readTranscriptStream(response, { onEvent: (e) => events.push(e.type) });
    expect(result).toEqual({ raw: "ну привет", text: "Привет.", done: true });
    expect(events).toEqual(["raw", "delta", "delta", "done"]);
  });

  it("decodes characters split across chunks and lines split across chunks", async () => {
    const bytes = encoder.encode('{"type":"delta","text":"Ёжик 🦔"}\n{"type":"done"}\n');
    // Cut inside the two-byte "Ё" and inside the four-byte emoji.
    const cuts = [26, 27, 33, 35, 40];
    const chunks: Uint8Array[] = [];
    let from = 0;
    for (const cut of [...cuts, bytes.length]) {
      chunks.push(bytes.slice(from, cut));
      from = cut;
    }
    const { response } = chunkedResponse(chunks);
    expect((await readTranscriptStream(response)).text).toBe("Ёжик 🦔");
  });

  it("skips blank and malformed lines and reads on", async () => {
    const { response } = chunkedResponse([
      '\n   \n{"type":"delta","text":"a"}\n{not json\n[1,2]\n"text"\n{"type":"mystery","text":"x"}\n',
      '  {"type":"delta","text":"b"}  \r\n{"type":"raw"}\n{"type":"done"}\n',
    ]);
    expect(await readTranscriptStream(response)).toEqual({ raw: "", text: "ab", done: true });
  });

  it("takes done's text as the complete text, stops and cancels the rest", async () => {
    const { response, state } = chunkedResponse([
      '{"type":"delta","text":"черновик"}\n{"type":"done","text":"Итог."}\n{"type":"error","message":"late"}\n',
      '{"type":"error","message":"never read"}\n',
    ]);
    expect(await readTranscriptStream(response)).toEqual({ raw: "", text: "Итог.", done: true });
    await Promise.resolve();
    expect(state.pulled).toBe(1);
    expect(state.cancelled).toBe(true);
  });

  it("fails with the error event's message, or a fixed text without one", async () => {
    for (const [line, text] of [
      ['{"type":"error","message":"модель перегружена"}', "модель перегружена"],
      ['{"type":"error"}', "transcribe error"],
      ['{"type":"error","message":""}', "transcribe error"],
    ]) {
      const { response } = chunkedResponse(['{"type":"raw","text":"r"}\n', `${line}\n`]);
      await expect(readTranscriptStream(response)).rejects.toThrow(text);
    }
  });

  it("ignores a last line without its line feed and stops with what it has", async () => {
    const { response } = chunkedResponse(['{"type":"raw","text":"r"}\n{"type":"delta","text":"a"}\n{"type":"done","text":"lost"}']);
    expect(await readTranscriptStream(response)).toEqual({ raw: "r", text: "a", done: false });
  });

  it("an answer that ends before \"done\" with nothing in it fails as a network failure", async () => {
    for (const chunks of [[], ['{"type":"raw","text":""}\n'], ["\n", '{"type":"delta"}\n{"type":"raw","text":"x"']]) {
      const { response } = chunkedResponse(chunks);
      const failure = await readTranscriptStream(response).catch((error) => errorText(error));
      expect(failure, JSON.stringify(chunks)).toBe('Failed to fetch (the answer ended before "done")');
      expect(isNetworkError(String(failure))).toBe(true);
    }
    // A genuinely empty transcript says so with "done".
    const { response } = chunkedResponse(['{"type":"raw","text":""}\n{"type":"done"}\n']);
    expect(await readTranscriptStream(response)).toEqual({ raw: "", text: "", done: true });
  });

  it("fails without a body", async () => {
    await expect(readTranscriptStream(new Response(null, { status: 200 }))).rejects.toThrow("no response body");
  });

  it("line splitter keeps an unfinished line for the next chunk", () => {
    const split = createLineSplitter();
    expect(split(encoder.encode("ab"))).toEqual([]);
    expect(split(encoder.encode("c\nd"))).toEqual(["abc"]);
    expect(split(encoder.encode("\n\n"))).toEqual(["d", ""]);
  });
});

describe("error texts", () => {
  it("isNetworkError knows exactly its substrings, ignoring case", () => {
    const yes = [
      "TypeError: Failed to fetch",
      "NetworkError when attempting to fetch resource.",
      "connect ECONNREFUSED 127.0.0.1:8787",
      "getaddrinfo ENOTFOUND api.example",
      "AbortError: signal is aborted without reason",
      "TimeoutError: signal timed out",
      "TypeError: fetch failed",
      "failed to FETCH",
      "timeouterror",
    ];
    const no = ["TypeError: Load failed", "AbortError: Fetch is aborted", "429: busy", "session expired", "not signed in", "HTTP 500", ""];
    for (const text of yes) expect(isNetworkError(text), text).toBe(true);
    for (const text of no) expect(isNetworkError(text), text).toBe(false);
  });

  it("translates WebKit's failure texts and keeps the original after them", () => {
    const cases: [string, boolean, string][] = [
      ["TypeError: Load failed", false, "Failed to fetch (TypeError: Load failed)"],
      ["TypeError: The network connection was lost.", false, "Failed to fetch (TypeError: The network connection was lost.)"],
      ["TypeError: Not allowed to use restricted network port", false, "Failed to fetch (TypeError: Not allowed to use restricted network port)"],
      ["AbortError: Fetch is aborted", false, "TimeoutError (AbortError: Fetch is aborted)"],
      ["AbortError: Fetch is aborted", true, "TimeoutError (AbortError: Fetch is aborted)"],
      ["whatever the engine says", true, "TimeoutError (whatever the engine says)"],
      ["TypeError: Failed to fetch", false, "TypeError: Failed to fetch"],
      ["TimeoutError: signal timed out", true, "TimeoutError: signal timed out"],
    ];
    for (const [original, aborted, text] of cases) {
      expect(networkFailureText(original, aborted)).toBe(text);
      expect(isNetworkError(networkFailureText(original, aborted))).toBe(true);
    }
  });

  it("JSON endpoints: the error field, else HTTP and the status", () => {
    expect(jsonErrorText(400, { error: "Неверный код" })).toBe("Неверный код");
    expect(jsonErrorText(500, {})).toBe("HTTP 500");
    expect(jsonErrorText(502, { error: "" })).toBe("HTTP 502");
    expect(jsonErrorText(400, { error: { nested: true } })).toBe("HTTP 400");
    expect(parseJsonLenient("<html>Bad gateway</html>")).toEqual({});
    expect(parseJsonLenient("[1]")).toEqual({});
    expect(parseJsonLenient("null")).toEqual({});
  });

  it("uploads: the status, a colon, a blank and the whole body", async () => {
    expect(await statusBodyErrorText(new Response("busy", { status: 429 }))).toBe("429: busy");
    expect(await statusBodyErrorText(new Response("", { status: 503 }))).toBe("503: ");
  });
});

describe("requests", () => {
  const fetchMock = vi.fn<typeof fetch>();
  beforeEach(() => {
    fetchMock.mockReset();
    vi.stubGlobal("fetch", fetchMock);
    vi.spyOn(console, "log").mockImplementation(() => {});
    document.body.innerHTML = '<pre id="log"></pre>';
    setSessionToken(null);
    onSessionExpired(null);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it("serviceFetch without a session fails with \"not signed in\" and sends nothing", async () => {
    await expect(serviceFetch("/billing/status")).rejects.toThrow("not signed in");
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it("serviceFetch replaces the caller's Authorization header and keeps the others", async () => {
    setSessionToken("tok-1");
    fetchMock.mockResolvedValue(new Response("{}", { status: 200 }));
    const response = await serviceFetch("/billing/payg/toggle", {
      method: "POST",
      headers: { authorization: "Bearer stale", "Content-Type": "application/json" },
      body: '{"enabled":true}',
    });
    expect(response.status).toBe(200);
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe(`${SERVICE_URL}/billing/payg/toggle`);
    const headers = new Headers(init!.headers);
    expect(headers.get("Authorization")).toBe("Bearer tok-1");
    expect(headers.get("Content-Type")).toBe("application/json");
    expect(init!.method).toBe("POST");
  });

  it("returns other statuses to the caller unchanged", async () => {
    setSessionToken("tok");
    fetchMock.mockResolvedValue(new Response("busy", { status: 429 }));
    const response = await serviceFetch("/transcribe?preview=1", { method: "POST" });
    expect(await statusBodyErrorText(response)).toBe("429: busy");
  });

  it("a 401 logs, waits for the sign-out, signs out once and fails with \"session expired\"", async () => {
    setSessionToken("dead");
    let finished = false;
    const signOut = vi.fn(async () => {
      await new Promise((resolve) => setTimeout(resolve, 20));
      setSessionToken(null);
      finished = true;
    });
    onSessionExpired(signOut);
    fetchMock.mockImplementation(async () => new Response("", { status: 401 }));

    const first = serviceFetch("/transcribe?stream=1", { method: "POST" });
    const second = serviceFetch("/billing/status");
    const [a, b] = await Promise.allSettled([first, second]);
    expect(a.status === "rejected" && errorText(a.reason)).toBe("session expired");
    expect(b.status === "rejected" && errorText(b.reason)).toBe("session expired");
    expect(finished).toBe(true);
    expect(signOut).toHaveBeenCalledTimes(1);
    expect(console.log).toHaveBeenCalledWith("[dorima] session expired — please sign in again");
    expect(document.getElementById("log")!.textContent).toContain("session expired — please sign in again");

    await expect(serviceFetch("/billing/status")).rejects.toThrow("not signed in");
    expect(fetchMock).toHaveBeenCalledTimes(2);
  });

  it("a 401 for a token already replaced by a newer sign-in does not sign the new one out", async () => {
    setSessionToken("old");
    const signOut = vi.fn(async () => setSessionToken(null));
    onSessionExpired(signOut);
    fetchMock.mockImplementation(async () => {
      setSessionToken("new");
      return new Response("", { status: 401 });
    });
    await expect(serviceFetch("/billing/status")).rejects.toThrow("session expired");
    expect(signOut).not.toHaveBeenCalled();
  });

  it("plain JSON requests: a 200 without the required fields fails with its error or HTTP 200", async () => {
    fetchMock.mockResolvedValueOnce(new Response('{"user":{"email":"a@b.c"}}', { status: 200 }));
    await expect(callJson("/auth/login", { body: { email: "a@b.c", password: "x" } }, ["token", "user"])).rejects.toThrow(/^HTTP 200$/);
    fetchMock.mockResolvedValueOnce(new Response('{"token":"t","error":"Аккаунт заблокирован"}', { status: 200 }));
    await expect(callJson("/auth/verify", { body: {} }, ["token", "user"])).rejects.toThrow(/^Аккаунт заблокирован$/);
    fetchMock.mockResolvedValueOnce(new Response("<html>oops</html>", { status: 500 }));
    await expect(callJson("/auth/request", { body: {} })).rejects.toThrow(/^HTTP 500$/);
    fetchMock.mockResolvedValueOnce(new Response('{"token":"t","user":{"email":"A@B.c"}}', { status: 200 }));
    await expect(callJson("/auth/verify", { body: {} }, ["token", "user"])).resolves.toEqual({ token: "t", user: { email: "A@B.c" } });
  });

  it("plain requests carry JSON and the bearer only when asked; a 401 there does not sign out", async () => {
    setSessionToken("tok");
    const signOut = vi.fn();
    onSessionExpired(signOut);
    fetchMock.mockResolvedValueOnce(new Response('{"error":"Неверный текущий пароль"}', { status: 401 }));
    await expect(callJson("/auth/set-password", { body: { newPassword: "12345678" }, bearer: true })).rejects.toThrow("Неверный текущий пароль");
    const init = fetchMock.mock.calls[0][1]!;
    const headers = new Headers(init.headers);
    expect(headers.get("Authorization")).toBe("Bearer tok");
    expect(headers.get("Content-Type")).toBe("application/json");
    expect(init.body).toBe('{"newPassword":"12345678"}');
    expect(signOut).not.toHaveBeenCalled();

    fetchMock.mockResolvedValueOnce(new Response('{"hasPassword":false}', { status: 200 }));
    await callJson("/auth/check-email", { body: { email: "a@b.c" } });
    expect(new Headers(fetchMock.mock.calls[1][1]!.headers).has("Authorization")).toBe(false);
  });

  it("sign-in, password and support requests give up after their time limit", async () => {
    // WebKit's way: an abort rejects a pending fetch or a pending body read with AbortError.
    const aborted = (signal: AbortSignal | null | undefined) =>
      new Promise<never>((_, reject) =>
        signal?.addEventListener("abort", () => reject(new DOMException("Fetch is aborted", "AbortError"))),
      );
    const cases: [string, (init: RequestInit) => Promise<Response>][] = [
      ["no answer", (init) => aborted(init.signal)],
      [
        "answer without its body",
        async (init) =>
          new Response(new ReadableStream<Uint8Array>({ pull: () => aborted(init.signal) }), { status: 200 }),
      ],
    ];
    vi.useFakeTimers();
    for (const [name, answer] of cases) {
      fetchMock.mockImplementationOnce((_url, init) => answer(init ?? {}));
      const outcome = callJson("/auth/check-email", { body: { email: "a@b.c" } }).then(
        () => "resolved",
        (error) => errorText(error),
      );
      await vi.advanceTimersByTimeAsync(PLAIN_REQUEST_LIMIT_MS - 1);
      const early = await Promise.race([outcome, Promise.resolve("pending")]);
      expect(early, name).toBe("pending");
      await vi.advanceTimersByTimeAsync(1);
      const text = await outcome;
      expect(isNetworkError(text), `${name}: ${text}`).toBe(true);
    }
  });

  it("translates a rejected fetch and a failed body read", async () => {
    fetchMock.mockRejectedValueOnce(new TypeError("Load failed"));
    await expect(httpFetch("http://x/")).rejects.toThrow("Failed to fetch (TypeError: Load failed)");

    fetchMock.mockRejectedValueOnce(new DOMException("Fetch is aborted", "AbortError"));
    await expect(httpFetch("http://x/")).rejects.toThrow("TimeoutError (AbortError: Fetch is aborted)");

    const broken = new ReadableStream<Uint8Array>({
      start(controller) {
        controller.enqueue(encoder.encode('{"type":"raw","text":"r"}\n'));
      },
      pull(controller) {
        controller.error(new TypeError("Load failed"));
      },
    });
    fetchMock.mockResolvedValueOnce(new Response(broken, { status: 200 }));
    const response = await httpFetch("http://x/");
    const failure = await readTranscriptStream(response).catch((error) => errorText(error));
    expect(failure).toBe("Failed to fetch (TypeError: Load failed)");
  });
});

// Real sockets: a service that accepts and then says nothing, and a port nobody listens on.
describe("time limits and network failures over real HTTP", () => {
  let server: Server;
  let base = "";
  beforeAll(async () => {
    server = createServer((request, response) => {
      if (request.url === "/stall-body") {
        response.writeHead(200, { "Content-Type": "application/x-ndjson" });
        response.write('{"type":"raw","text":"r"}\n');
        return; // never ends
      }
      // "/stall": never answers
    });
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  afterAll(() => {
    server.closeAllConnections();
    server.close();
  });

  it("a time limit before the answer fails with a recognised text", async () => {
    const limit = createTimeLimit(200);
    const failure = await httpFetch(`${base}/stall`, { signal: limit.signal }).catch((error) => errorText(error));
    limit.clear();
    expect(isNetworkError(String(failure))).toBe(true);
    expect(String(failure)).toContain("TimeoutError");
  });

  it("an idle limit during the stream fails with a recognised text", async () => {
    const limit = createTimeLimit(10_000, 200);
    const response = await httpFetch(`${base}/stall-body`, { signal: limit.signal });
    const chunks: number[] = [];
    const failure = await readTranscriptStream(response, { onChunk: () => (chunks.push(1), limit.touch()) }).catch((error) => errorText(error));
    limit.clear();
    expect(chunks.length).toBe(1);
    expect(String(failure)).toContain("TimeoutError");
  });

  it("a refused connection fails with a recognised text", async () => {
    const closed = createServer();
    await new Promise<void>((resolve) => closed.listen(0, "127.0.0.1", resolve));
    const port = (closed.address() as AddressInfo).port;
    await new Promise((resolve) => closed.close(resolve));
    const failure = await httpFetch(`http://127.0.0.1:${port}/`).catch((error) => errorText(error));
    expect(isNetworkError(String(failure))).toBe(true);
  });
});
