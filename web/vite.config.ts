import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// NORVEL_WEB_OUT lets the C++ build put the output inside its build tree.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: process.env.NORVEL_WEB_OUT || 'dist',
    emptyOutDir: true,
    target: 'es2020',
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.ts'],
  },
})
