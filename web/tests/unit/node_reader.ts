/// <reference types="node" />
// The reader's runtime for tests under Node: the extractor and the PDF
// library's data files come straight from node_modules.
import { readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { setReaderRuntime } from '../../src/reader/runtime'

const modules = join(__dirname, '..', '..', 'node_modules')
let compiled: Promise<WebAssembly.Module> | null = null

export function installNodeRuntime() {
  setReaderRuntime({
    sevenZip() {
      compiled ??= readFile(join(modules, '7z-wasm', '7zz.wasm')).then((b) => WebAssembly.compile(b))
      return compiled as Promise<WebAssembly.Module>
    },
    asset: async (dir, file) => new Uint8Array(await readFile(join(modules, 'pdfjs-dist', dir, file))),
  })
}
