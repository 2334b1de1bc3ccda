// Builds the interface the desktop app embeds: one page, one script, one style sheet, for the
// Chromium 102 engine of its web view.
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  server: { port: 1420, strictPort: true, host: 'localhost' },
  build: {
    target: 'chrome102',
    cssCodeSplit: false,
    outDir: 'dist',
    emptyOutDir: true,
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
  },
});
