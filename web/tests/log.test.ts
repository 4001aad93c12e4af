import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LOG_KEPT_LINES, errorText, formatLogLine, log } from "../src/main/log";

describe("log", () => {
  beforeEach(() => {
    document.body.innerHTML = '<section hidden><pre id="log"></pre></section>';
    vi.spyOn(console, "log").mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("formats the UTC time of day with two digits each", () => {
    expect(formatLogLine("hello", new Date(Date.UTC(2024, 0, 2, 14, 3, 9)))).toBe("[14:03:09] hello\n");
    expect(formatLogLine("x", new Date(Date.UTC(2024, 0, 2, 0, 0, 0)))).toBe("[00:00:00] x\n");
  });

  it("puts the newest line on top and writes the console with the prefix", () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(Date.UTC(2024, 5, 1, 14, 3, 8)));
    log("first");
    vi.setSystemTime(new Date(Date.UTC(2024, 5, 1, 14, 3, 9)));
    log("second <b>not markup</b>");
    expect(document.getElementById("log")!.textContent).toBe("[14:03:09] second <b>not markup</b>\n[14:03:08] first\n");
    expect(document.querySelector("#log b")).toBeNull();
    expect(console.log).toHaveBeenCalledWith("[dorima] first");
  });

  it("keeps only the newest lines in the element, while the console gets every one", () => {
    const total = LOG_KEPT_LINES + 25;
    for (let i = 1; i <= total; i++) log(`line ${i}`);
    const lines = document.getElementById("log")!.textContent!.trimEnd().split("\n");
    expect(lines).toHaveLength(LOG_KEPT_LINES);
    expect(lines[0].endsWith(` line ${total}`)).toBe(true);
    expect(lines.at(-1)!.endsWith(` line ${total - LOG_KEPT_LINES + 1}`)).toBe(true);
    expect(console.log).toHaveBeenCalledTimes(total);
  });

  it("still writes the console without the log element", () => {
    document.body.innerHTML = "";
    expect(() => log("no element")).not.toThrow();
    expect(console.log).toHaveBeenCalledWith("[dorima] no element");
  });

  it("reads one line of text from any failure value", () => {
    expect(errorText("plain")).toBe("plain");
    expect(errorText(new Error("boom"))).toBe("boom");
    expect(errorText({ message: "object" })).toBe("object");
    expect(errorText(42)).toBe("42");
  });
});
