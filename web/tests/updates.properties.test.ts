// The update check's and the install's failures as the shell words them, any text at all: the
// toast shows their start in whole characters, 140 and 120 of them.
import fc from "fast-check";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../src/shared/bridge";
import { setSessionToken } from "../src/main/service";
import { checkForUpdates } from "../src/main/updates";
import { isWellFormed, outsideText } from "./outside_text";

const release = { rid: 7, version: "2.1.0", currentVersion: "2.0.0-45", date: null, body: null, rawJson: {} };

function shell(answers: Record<string, unknown>): void {
  setTransport({
    post: async (text) => JSON.stringify(answers[JSON.parse(text).cmd] ?? { ok: false, error: "unexpected" }),
    fetchBlob: async () => new Uint8Array(),
    uploadBlob: async () => "",
  });
}

const messages = () => [...document.querySelectorAll("#toast-container .toast--error .toast__message")].map((m) => m.textContent ?? "");

// Long texts of wide characters, so a cut by UTF-16 units would show.
const failure = fc.oneof(outsideText(200), fc.string({ unit: fc.constantFrom("🦔", "ж", "x", "\n"), minLength: 100, maxLength: 200 }));

describe("an update that fails", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, "log").mockImplementation(() => {});
    setSessionToken(null);
  });
  afterEach(() => {
    setTransport(null);
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("shows the start of the check's or the install's failure text in whole characters", async () => {
    await fc.assert(
      fc.asyncProperty(failure, fc.boolean(), async (error, atInstall) => {
        document.body.innerHTML = '<div id="toast-container"></div>';
        shell({
          "updater:check": atInstall ? { ok: true, value: release } : { ok: false, error },
          "updater:download_and_install": { ok: false, error },
        });
        await checkForUpdates("asked");
        if (atInstall) {
          (document.querySelector("[data-update-offer]") as HTMLElement).click();
          await vi.advanceTimersByTimeAsync(0);
        }
        // What crossed the bridge: the error text once through JSON.
        const sent: string = JSON.parse(JSON.stringify(error));
        const shown = messages();
        await vi.runAllTimersAsync();
        // An empty text gives a toast with its title alone.
        expect(shown).toHaveLength(sent === "" ? 0 : 1);
        if (sent === "") return;
        expect(Array.from(shown[0])).toEqual(Array.from(sent).slice(0, atInstall ? 120 : 140));
        if (isWellFormed(sent)) expect(isWellFormed(shown[0])).toBe(true);
      }),
      { numRuns: 60 },
    );
  });
});
