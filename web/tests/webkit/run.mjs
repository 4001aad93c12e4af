// Builds the pages and runs the checks that need the real WebKitGTK web view: the failure texts
// of the service client, the overlay page and the signed-in main window at its size.
// Needs an X display (scripts/test-env provides one); without one it uses xvfb-run when present.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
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

// The main window's check answers for the service on a port fixed into the pages at build time.
const servicePort = await new Promise((done) => {
  const probe = createServer().listen(0, "127.0.0.1", () => {
    const { port } = probe.address();
    probe.close(() => done(port));
  });
});

const outDir = mkdtempSync(join(tmpdir(), "dorima-webkit-web-"));
let status = 1;
try {
  status = await run("npx", ["vite", "build", "--logLevel", "warn"], {
    DORIMA_WEB_OUT: outDir,
    DORIMA_SERVICE_URL: `http://127.0.0.1:${servicePort}`,
  });
  const built = status === 0;
  for (const script of built ? ["failure_texts.py", "overlay_view.py", "main_window.py"] : []) {
    const check = [join(here, script), outDir];
    let result = 1;
    const env = { DORIMA_WEBKIT_SERVICE_PORT: String(servicePort) };
    if (process.env.DISPLAY) result = await run("/usr/bin/python3", check, env);
    else if (existsSync("/usr/bin/xvfb-run")) result = await run("/usr/bin/xvfb-run", ["-a", "/usr/bin/python3", ...check], env);
    else console.error("[webkit] no X display and no xvfb-run");
    status ||= result;
  }
} finally {
  rmSync(outDir, { recursive: true, force: true });
}
process.exit(status);
