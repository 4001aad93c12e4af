// Builds the pages and runs the checks that need the real WebKitGTK web view: the failure texts
// of the service client and the overlay page.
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
  const built = status === 0;
  for (const script of built ? ["failure_texts.py", "overlay_view.py"] : []) {
    const check = [join(here, script), outDir];
    let result = 1;
    if (process.env.DISPLAY) result = await run("/usr/bin/python3", check);
    else if (existsSync("/usr/bin/xvfb-run")) result = await run("/usr/bin/xvfb-run", ["-a", "/usr/bin/python3", ...check]);
    else console.error("[webkit] no X display and no xvfb-run");
    status ||= result;
  }
} finally {
  rmSync(outDir, { recursive: true, force: true });
}
process.exit(status);
