// PDF text through the PDF library's text build, parsing on this thread (the
// document worker), with no code evaluation and its data files from the
// reader's runtime.
import * as pdfjs from 'pdfjs-dist/legacy/build/pdf.mjs'
import { assetName, readerRuntime } from './runtime'
import { fail, type Sections } from './shaping'

const DIRS: Record<string, 'cmaps' | 'standard_fonts' | 'wasm'> = {
  cMapUrl: 'cmaps',
  standardFontDataUrl: 'standard_fonts',
  wasmUrl: 'wasm',
}

// Serves the library's requests for character maps, fonts and decoders:
// plain names from three fixed folders, nothing else.
class DataFiles {
  constructor(_options: unknown) {}
  async fetch({ kind, filename }: { kind: string; filename: string }): Promise<Uint8Array> {
    const dir = DIRS[kind]
    if (!dir || !assetName(filename)) throw new Error(`Unable to load data: ${filename}`)
    return readerRuntime().asset(dir, filename)
  }
}

export function looksLikePDF(bytes: Uint8Array): boolean {
  const head = new TextDecoder('latin1').decode(bytes.subarray(0, 1024))
  return head.includes('%PDF-')
}

// The library's parser, run on this thread. Loaded inside a worker, it
// would take over the worker's own messages from the page; without a
// postMessage to find while it loads, it only installs itself.
let parser: Promise<unknown> | null = null

function loadParser(): Promise<unknown> {
  parser ??= (async () => {
    const scope = globalThis as { postMessage?: unknown; WorkerGlobalScope?: unknown }
    // A worker's postMessage may be the global object's own property.
    const own = Object.getOwnPropertyDescriptor(scope, 'postMessage')
    const inWorker = scope.WorkerGlobalScope !== undefined
    if (inWorker) Object.defineProperty(scope, 'postMessage', { value: undefined, configurable: true, writable: true })
    try {
      await import('pdfjs-dist/legacy/build/pdf.worker.mjs')
    } finally {
      if (inWorker) {
        if (own) Object.defineProperty(scope, 'postMessage', own)
        else delete scope.postMessage
      }
    }
  })()
  return parser
}

export async function openPDF(bytes: Uint8Array) {
  await loadParser()
  const task = pdfjs.getDocument({
    data: bytes.slice(),
    isEvalSupported: false,
    useSystemFonts: true,
    cMapUrl: '/cmaps/',
    cMapPacked: true,
    standardFontDataUrl: '/standard_fonts/',
    wasmUrl: '/wasm/',
    useWorkerFetch: false,
    BinaryDataFactory: DataFiles as never,
    isOffscreenCanvasSupported: false,
    isImageDecoderSupported: false,
    disableFontFace: true,
    verbosity: 0,
  } as never)
  try {
    return await task.promise
  } catch (e) {
    await task.destroy()
    throw e
  }
}

type PDFDoc = Awaited<ReturnType<typeof openPDF>>

export async function pageText(doc: PDFDoc, n: number): Promise<string> {
  const page = await doc.getPage(n)
  try {
    const content = await page.getTextContent()
    let text = ''
    for (const item of content.items as { str?: string; hasEOL?: boolean }[]) {
      if (typeof item.str !== 'string') continue
      text += item.str + (item.hasEOL ? '\n' : ' ')
    }
    return text
  } finally {
    page.cleanup()
  }
}

// A PDF's pages. The document stays open until `close`, which the caller
// runs in every case.
export async function pdfSections(bytes: Uint8Array): Promise<Sections & { close(): Promise<void> }> {
  if (!looksLikePDF(bytes)) fail('Invalid PDF file')
  const doc = await openPDF(bytes)
  return {
    count: doc.numPages,
    at: (i) => ({ number: i + 1, kind: 'page', label: `Page ${i + 1}` }),
    read: async (n) => {
      const text = await pageText(doc, n)
      if (text.trim() === '') fail('This PDF page has no selectable text; scanned pages need OCR')
      return { number: n, kind: 'page', label: `Page ${n}`, text: `[Page ${n}]\n${text}` }
    },
    close: () => doc.destroy(),
  }
}
