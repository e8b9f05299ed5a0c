import { defineConfig } from 'vitest/config';

// Compares the typed bridge with the operations and events of the built launcher executable
// (TAVROLIN_EXECUTABLE, else build/dev/src/Tavrolin). Run by ctest after the C++ build.
export default defineConfig({
  test: {
    include: ['contract/**/*.test.ts'],
    environment: 'node',
  },
});
