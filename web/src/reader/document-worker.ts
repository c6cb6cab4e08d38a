// The document worker: reads one attached file for one request and answers
// once. Documents are parsed only here, away from the page; before anything
// is read the worker gives up its ways to the network and to the origin's
// stored data, keeping one fetch for the reader's own bundled files.
/// <reference lib="webworker" />
import sevenZipURL from '7z-wasm/7zz.wasm?url'
import { setReaderRuntime } from './runtime'

const scope = self as unknown as DedicatedWorkerGlobalScope
const ownFetch = scope.fetch.bind(scope)
const origin = scope.location.origin

for (const name of [
  'fetch', 'XMLHttpRequest', 'WebSocket', 'EventSource', 'WebTransport', 'indexedDB', 'caches',
  'importScripts', 'Worker', 'SharedWorker', 'BroadcastChannel', 'cookieStore',
]) {
  try {
    Object.defineProperty(scope, name, { value: undefined, configurable: false, writable: false })
  } catch {
    // Not offered here: nothing to give up.
  }
}

async function bundled(path: string): Promise<Uint8Array> {
  const url = new URL(path, origin)
  if (url.origin !== origin) throw new Error(`Unable to load data: ${path}`)
  const res = await ownFetch(url.href, { credentials: 'omit' })
  if (!res.ok) throw new Error(`Unable to load data: ${path}`)
  return new Uint8Array(await res.arrayBuffer())
}

let sevenZip: Promise<WebAssembly.Module> | null = null

setReaderRuntime({
  sevenZip() {
    sevenZip ??= bundled(sevenZipURL).then((b) => WebAssembly.compile(b as BufferSource))
    return sevenZip
  },
  asset: (dir, file) => bundled(`/${dir}/${file}`),
})

let parser: Promise<typeof import('./document-parser')> | null = null

scope.onmessage = async (ev: MessageEvent) => {
  const data = ev.data
  if (!data || typeof data !== 'object' || !data.file) return
  try {
    parser ??= import('./document-parser')
    const { parseDocumentAttachment } = await parser
    const file = data.file as File
    const bytes = new Uint8Array(await file.arrayBuffer())
    const result = await parseDocumentAttachment(file.name, bytes, data.query ?? undefined)
    scope.postMessage({ result })
  } catch (e) {
    scope.postMessage({ error: e instanceof Error ? e.message : String(e) })
  }
}
