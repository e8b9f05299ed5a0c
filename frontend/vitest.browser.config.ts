import { defineConfig } from 'vitest/config';

// Walks through the built page in headless Chromium with the scripted bridge.
export default defineConfig({
  test: {
    include: ['browser/**/*.test.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    globalSetup: ['browser/globalSetup.ts'],
  },
});
