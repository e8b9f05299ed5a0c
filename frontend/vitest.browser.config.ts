import { defineConfig } from 'vitest/config';

// Walks through the built page in headless Chromium with the scripted bridge.
export default defineConfig({
  test: {
    include: ['browser/**/*.test.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    // A walk that fails on CI is run once more, and the report names it ("retry x1"): a walk that
    // waits on a browser can lose a race to a busy machine without anything being wrong with the page.
    retry: process.env.CI ? 1 : 0,
    globalSetup: ['browser/globalSetup.ts'],
  },
});
