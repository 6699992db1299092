import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// `npm run dev` against a running `tambrel --serve`: TAMBREL_SERVE=http://127.0.0.1:PORT forwards the
// bridge's two paths there (the Host header is rewritten, which serve mode checks). Open the dev page with
// the same ?token= as the serve address.
const serve = process.env.TAMBREL_SERVE;
const proxy = serve
  ? Object.fromEntries(["/ipc", "/events", "/test"].map((p) => [p, { target: serve, changeOrigin: true }]))
  : undefined;

export default defineConfig({
  base: "/",
  plugins: [react()],
  server: { proxy },
  build: {
    // The shell serves these files from memory and nothing else knows their names; keep them flat.
    assetsDir: "assets",
    sourcemap: false,
    // Never inline the logo into the script: the sidebar and the album-art fallback share one file.
    assetsInlineLimit: 4096,
    chunkSizeWarningLimit: 2048,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    // Bounded, and generous for a machine kept busy by other work: each test waits on what it checks.
    testTimeout: 30000,
  },
});
