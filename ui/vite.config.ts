/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { readFileSync } from 'node:fs';

// The interface's version, shown in About: the one in package.json, which the release keeps equal
// to the executable's.
const { version } = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')) as { version: string };

// Relative asset paths: the bundle is served from the executable's own URI scheme and from
// `--serve`, never from a fixed site root.
export default defineConfig({
  base: './',
  plugins: [react()],
  define: { __APP_VERSION__: JSON.stringify(version) },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
  },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['./src/test/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    // The suite's files run side by side on the build machine's two cores, where a test that takes
    // a few seconds alone (a whole session's reconnects) can pass vitest's default 5 s bound.
    testTimeout: 30_000,
  },
});
