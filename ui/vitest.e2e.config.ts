import { defineConfig } from 'vitest/config';

// End-to-end tests: the real back end (`dnp3-tavrin --serve`) driven through Chromium.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
