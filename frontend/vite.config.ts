import { defineConfig } from 'vitest/config';

// The launcher serves the page from the origin tavrolin://app/, so asset URLs are rooted at "/".
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  server: { host: '127.0.0.1', port: 5173, strictPort: false },
  preview: { host: '127.0.0.1' },
  test: {
    include: ['src/**/*.test.{ts,tsx}'],
    environment: 'node',
    // the theme tokens are read as text by the contrast test
    css: { include: [/tokens\.css/] },
  },
});
