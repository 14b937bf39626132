import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

import { readWaitScale } from "./tests/wait-scale.ts";

// How long the page tests wait for the browser and a page to become ready grows
// with BRIVEL_TEST_WAIT_SCALE, as the native tests' waits do.
const waitScale = readWaitScale(process.env.BRIVEL_TEST_WAIT_SCALE);

// The shell serves the build from app://localhost/ under a strict
// Content-Security-Policy, so the page must not need inline scripts or
// styles, and asset URLs stay relative to the page.
export default defineConfig({
  base: "./",
  plugins: [react(), tailwindcss()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    sourcemap: false,
    target: "es2022",
  },
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: "unit",
          include: ["tests/unit/**/*.test.ts"],
          environment: "node",
        },
      },
      {
        extends: true,
        test: {
          name: "pages",
          include: ["tests/pages/**/*.test.ts"],
          environment: "node",
          testTimeout: 120_000 * waitScale,
          hookTimeout: 120_000 * waitScale,
          // expect.poll waits for what it polls a second by default, too short for a page in a loaded browser.
          expect: { poll: { timeout: 10_000 * waitScale } },
          globalSetup: ["tests/pages/global-setup.ts"],
        },
      },
    ],
  },
});
