// Browser tests of the main window: builds the pages against a stand-in service, serves them
// over HTTP, and runs the *.e2e.ts files with Debian's chromium.
//
// Environment:
//   DORIMA_DEVSERVICE       path of dorima-devservice (default: <repo>/build/bin/dorima-devservice)
//   DORIMA_DEVSERVICE_PORT  its port (default: a free one)
//   DORIMA_CHROMIUM         browser executable (default: /usr/bin/chromium)
//   DORIMA_E2E_SHOTS        keep screenshots of each state in this directory
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { startStaticServer } from "./static-server.mjs";

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const repoDir = resolve(webDir, "..");
const devservicePath = process.env.DORIMA_DEVSERVICE ?? join(repoDir, "build/bin/dorima-devservice");

function startDevservice() {
  if (!existsSync(devservicePath)) throw new Error(`stand-in service not found at ${devservicePath} (set DORIMA_DEVSERVICE)`);
  const child = spawn(devservicePath, ["--port", process.env.DORIMA_DEVSERVICE_PORT ?? "0", "--stream-interval-ms", "10"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr = (stderr + d).slice(-4000)));
  return new Promise((resolvePromise, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`stand-in service did not start:\n${stderr}`)), 15000);
    child.stdout.on("data", (d) => {
      out += d;
      const match = /listening on (http:\/\/\S+)/.exec(out);
      if (match) {
        clearTimeout(timer);
        child.stdout.removeAllListeners("data");
        child.stdout.resume();
        resolvePromise({ child, url: match[1].replace(/\/$/, "") });
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`stand-in service exited (${code}):\n${stderr}`));
    });
  });
}

function run(command, args, env) {
  return new Promise((resolvePromise) => {
    const child = spawn(command, args, { cwd: webDir, stdio: "inherit", env: { ...process.env, ...env } });
    child.on("exit", (code, signal) => resolvePromise(code ?? (signal ? 1 : 0)));
  });
}

const outDir = mkdtempSync(join(tmpdir(), "dorima-e2e-web-"));
let service;
let server;
let status = 1;
try {
  service = await startDevservice();
  const built = await run("npx", ["vite", "build", "--logLevel", "warn"], { DORIMA_SERVICE_URL: service.url, DORIMA_WEB_OUT: outDir });
  if (built !== 0) throw new Error("page build failed");
  server = await startStaticServer(outDir);
  status = await run("npx", ["vitest", "run", "--config", "tests/e2e/vitest.config.ts", ...process.argv.slice(2)], {
    DORIMA_E2E_PAGE_URL: server.url,
    DORIMA_E2E_SERVICE_URL: service.url,
  });
} catch (error) {
  console.error(`[e2e] ${error instanceof Error ? error.message : error}`);
  status = 1;
} finally {
  await server?.close();
  if (service) {
    service.child.removeAllListeners("exit");
    service.child.kill("SIGTERM");
  }
  rmSync(outDir, { recursive: true, force: true });
}
process.exit(status);
