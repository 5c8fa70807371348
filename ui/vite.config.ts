/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import { parseGivesSource } from "./src/json_source.ts";

// The built page is embedded into the program (tools/embed_page.cpp) and
// served from nimbrel://localhost/, so the output must stay exactly four
// files: index.html, the icon from public/, one script and one stylesheet.
export default defineConfig({
  oxc: {
    jsx: { runtime: "automatic", importSource: "preact" },
  },
  server: {
    // Development builds of the program load the page from here.
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The preload polyfill would only matter for split chunks, which the page
    // does not have; leaving it out keeps the script self-contained.
    modulePreload: false,
    sourcemap: false,
    // Never inline assets as data: URLs into the script or stylesheet.
    assetsInlineLimit: 0,
  },
  test: {
    environment: "jsdom",
    // The page's engine hands a JSON.parse reviver each value's source
    // text, by which the page reads 64-bit integers exactly (api.ts). Node
    // 20 has it only behind a flag; the tests run with it as the page does.
    execArgv: parseGivesSource ? [] : ["--harmony-json-parse-with-source"],
    globals: true,
    include: ["src/**/*.test.{ts,tsx}"],
    // The first test of a file also pays for importing the page; on a busy
    // two-core machine that alone can take seconds.
    testTimeout: 20_000,
  },
});
