import { defineConfig } from 'vitest/config';

// Compares the typed bridge with the operations and events of the built launcher executable
// (TAVROLIN_EXECUTABLE, else build/dev/src/Tavrolin), and payloads with the page's types (a fixture,
// and TAVROLIN_PAYLOADS when set). Run by ctest after the C++ build.
export default defineConfig({
  test: {
    include: ['contract/**/*.test.ts'],
    environment: 'node',
    // the payload check reads the bridge declarations with the TypeScript compiler first
    testTimeout: 60_000,
  },
});
