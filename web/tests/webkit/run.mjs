// Builds the pages and runs the failure-text checks in a real WebKitGTK web view.
// Needs an X display (scripts/test-env provides one); without one it uses xvfb-run when present.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const webDir = resolve(here, "../..");

function run(command, args, env = {}) {
  return new Promise((done) => {
    const child = spawn(command, args, { cwd: webDir, stdio: "inherit", env: { ...process.env, ...env } });
    child.on("exit", (code, signal) => done(code ?? (signal ? 1 : 0)));
  });
}

const outDir = mkdtempSync(join(tmpdir(), "dorima-webkit-web-"));
let status = 1;
try {
  status = await run("npx", ["vite", "build", "--logLevel", "warn"], { DORIMA_WEB_OUT: outDir });
  if (status === 0) {
    const check = [join(here, "failure_texts.py"), outDir];
    if (process.env.DISPLAY) status = await run("/usr/bin/python3", check);
    else if (existsSync("/usr/bin/xvfb-run")) status = await run("/usr/bin/xvfb-run", ["-a", "/usr/bin/python3", ...check]);
    else {
      console.error("[webkit] no X display and no xvfb-run");
      status = 1;
    }
  }
} finally {
  rmSync(outDir, { recursive: true, force: true });
}
process.exit(status);
