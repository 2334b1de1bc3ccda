// Browser tests: Debian's chromium (never a downloaded browser) against a real backend on a
// simulated Mac with the fake Google service. Each test starts its own backend.
import { defineConfig } from '@playwright/test';

export default defineConfig({
  testDir: 'tests',
  outputDir: 'test-results/playwright',
  timeout: 60_000,
  workers: 2,
  fullyParallel: true,
  reporter: [['list'], ['json', { outputFile: 'test-results/playwright-report.json' }]],
  use: {
    viewport: { width: 1180, height: 820 },
    launchOptions: {
      executablePath: '/usr/bin/chromium',
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        // The page's origin is served by request routing, so this chromium cannot tell that it
        // is loopback too and would block its calls to the backend; Chromium 102 of the desktop
        // app's web view has no such check.
        '--disable-features=LocalNetworkAccessChecks',
      ],
    },
  },
});
