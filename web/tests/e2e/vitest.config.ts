import { defineConfig } from "vitest/config";

// Browser tests run in Node and drive chromium; one file at a time (one browser each).
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/e2e/**/*.e2e.ts"],
    fileParallelism: false,
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
