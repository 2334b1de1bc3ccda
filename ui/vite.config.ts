// Builds the interface the desktop app embeds: one page, one script, one style sheet, for the
// Chromium 102 engine of its web view. JSX goes through esbuild's automatic runtime, so the build
// needs no framework plugin.
import { defineConfig } from 'vitest/config';

// Only the development server hands the page a backend port and token (from its environment);
// a built page learns them from the desktop app and never carries a token.
function developmentBackend(command: 'build' | 'serve') {
  const port = Number(process.env.TAVRIN_PORT ?? 8765);
  const token = process.env.TAVRIN_API_TOKEN ?? '';
  return command === 'serve' ? { port, token } : null;
}

export default defineConfig(({ command }) => ({
  esbuild: { jsx: 'automatic' },
  define: { __TAVRIN_DEV_BACKEND__: JSON.stringify(developmentBackend(command)) },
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
}));
