import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  base: "/",
  plugins: [react()],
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
  },
});
