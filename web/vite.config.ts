import { defineConfig } from "vitest/config";
import { cpSync } from "node:fs";
import { resolve } from "node:path";

// The pages are embedded into the executable and served under the shell's own scheme;
// the service's base URL is fixed at build time.
const outDir = process.env.DORIMA_WEB_OUT ?? "dist";

export default defineConfig({
  base: "/",
  publicDir: false,
  plugins: [
    {
      // The brand picture is served as it is, under /brand/.
      name: "dorima-brand",
      apply: "build",
      closeBundle() {
        cpSync(resolve(import.meta.dirname, "brand"), resolve(outDir, "brand"), { recursive: true });
      },
    },
  ],
  define: {
    __SERVICE_URL__: JSON.stringify(process.env.DORIMA_SERVICE_URL ?? "http://127.0.0.1:8787"),
  },
  build: {
    outDir,
    emptyOutDir: true,
    target: "safari16",
    assetsInlineLimit: 0,
    // The pages come from memory, so a preload gains nothing; and WebKit reports the shared
    // bridge chunk's preload as "preloaded but not used" at every start (it is reached through
    // a dynamic import as well).
    modulePreload: false,
    rollupOptions: {
      input: {
        index: resolve(import.meta.dirname, "index.html"),
        overlay: resolve(import.meta.dirname, "overlay.html"),
      },
    },
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.ts"],
  },
});
