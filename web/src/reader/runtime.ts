// What the reader needs from where it runs: the archive extractor's compiled
// WebAssembly module and the PDF library's data files. The document worker
// fetches them from the app's own origin; tests read them from disk.

export interface ReaderRuntime {
  sevenZip(): Promise<WebAssembly.Module>
  // A data file of the PDF library: "cmaps", "standard_fonts" or "wasm".
  asset(dir: 'cmaps' | 'standard_fonts' | 'wasm', file: string): Promise<Uint8Array>
}

let current: ReaderRuntime | null = null

export function setReaderRuntime(r: ReaderRuntime) {
  current = r
}

export function readerRuntime(): ReaderRuntime {
  if (!current) throw new Error('document reader runtime not installed')
  return current
}

// Data file names the PDF library asks for: one plain name, no path.
export function assetName(file: string): boolean {
  return /^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$/.test(file) && !file.includes('..')
}
