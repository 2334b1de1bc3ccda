// Builds the interface the desktop app embeds: one page, one script, one style sheet, for the
// Chromium 102 engine of its web view. JSX goes through esbuild's automatic runtime, so the build
// needs no framework plugin.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  esbuild: { jsx: 'automatic' },
  server: { port: 1420, strictPort: true, host: 'localhost' },
  build: {
    target: 'chrome102',
    cssCodeSplit: false,
    outDir: 'dist',
    emptyOutDir: true,
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    // Calendar rules are local-time rules: a zone with daylight saving makes their tests mean it.
    env: { TZ: 'Europe/Berlin' },
  },
});
