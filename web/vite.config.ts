import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import type { Plugin } from 'vite'

// The PDF library's data files, served under fixed paths: character maps,
// standard fonts and image decoders. They are part of the build's output,
// never fetched from elsewhere.
function pdfData(): Plugin {
  const root = join(__dirname, 'node_modules', 'pdfjs-dist')
  return {
    name: 'norvel-pdf-data',
    apply: 'build',
    generateBundle() {
      for (const dir of ['cmaps', 'standard_fonts', 'wasm']) {
        for (const file of readdirSync(join(root, dir))) {
          this.emitFile({ type: 'asset', fileName: `${dir}/${file}`, source: readFileSync(join(root, dir, file)) })
        }
      }
    },
  }
}

// NORVEL_WEB_OUT lets the C++ build put the output inside its build tree.
export default defineConfig({
  plugins: [vue(), pdfData()],
  base: '/',
  // The document worker loads its reader and libraries as separate chunks.
  worker: { format: 'es' },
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
    globalSetup: ['tests/unit/global_setup.ts'],
    // The reader's tests parse real documents; on a busy machine that takes
    // many times longer than alone, and a clock limit would fail them.
    testTimeout: 600_000,
    hookTimeout: 600_000,
  },
})
