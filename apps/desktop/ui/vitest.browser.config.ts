import { defineConfig } from "vitest/config";

// Browser tests: headless chromium (playwright-core) against the real `tambrel --serve`. They share one
// backend process and one browser, so files run one after another.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/browser/**/*.test.ts"],
    fileParallelism: false,
    testTimeout: 30000,
    hookTimeout: 60000,
  },
});
