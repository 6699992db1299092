import { defineConfig } from "vitest/config";

// Browser tests: headless chromium (playwright-core) against the real `tambrel --serve`. They share one
// backend process and one browser, so files run one after another.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/browser/**/*.test.ts"],
    fileParallelism: false,
    // A backstop only: every wait in a test has its own deadline. A test of many steps (a reload, a second
    // tab) took 25 s on two busy cores, so the limit leaves room for that.
    testTimeout: 60000,
    hookTimeout: 60000,
    // expect.poll waits on its condition up to this deadline (its own default, 1 s, is a guess of time
    // that a busy machine exceeds).
    expect: { poll: { timeout: 20000 } },
  },
});
