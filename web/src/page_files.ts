// The shell's half of what the page keeps (shell/page_store.h): calls that
// run in the order the page made them, the files of attachments by id, and
// the databases pages of earlier versions kept in this origin.
import { invoke } from './bridge'

interface Job {
  slot: string | null
  run: () => Promise<unknown>
  waiters: { resolve: (v: unknown) => void; reject: (e: unknown) => void }[]
}

const queue: Job[] = []
let running = false

// Runs calls to the store one at a time, in the order they were made, so a
// read sees every write made before it. A call still waiting for its turn
// gives way to a newer one of the same slot (the next text of the same
// draft): both callers get the newer one's outcome.
export function inTurn<T>(run: () => Promise<T>, slot: string | null = null): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const waiter = { resolve: resolve as (v: unknown) => void, reject }
    const last = queue[queue.length - 1]
    if (slot !== null && last && last.slot === slot) {
      last.run = run
      last.waiters.push(waiter)
    } else {
      queue.push({ slot, run, waiters: [waiter] })
    }
    void drain()
  })
}

async function drain() {
  if (running) return
  running = true
  while (queue.length > 0) {
    const job = queue.shift()!
    try {
      const v = await job.run()
      for (const w of job.waiters) w.resolve(v)
    } catch (e) {
      for (const w of job.waiters) w.reject(e)
    }
  }
  running = false
  checkStored()
}

// Steps that end in a write of the store without going through inTurn at
// first: an import whose chip, and so its draft's write, comes next.
let steps = 0
let storedWaiters: (() => void)[] = []

export async function storing<T>(step: () => Promise<T>): Promise<T> {
  steps++
  try {
    return await step()
  } finally {
    steps--
    checkStored()
  }
}

function idle() {
  return steps === 0 && !running && queue.length === 0
}

function checkStored() {
  if (!idle() || storedWaiters.length === 0) return
  // What the step's caller does right after it (a chip, and its write)
  // runs before the next task: look again then.
  setTimeout(() => {
    if (!idle()) return
    for (const w of storedWaiters.splice(0)) w()
  }, 0)
}

// Resolves once nothing the page has to keep is on its way to the store.
export function whenStored(): Promise<void> {
  return new Promise((resolve) => {
    storedWaiters.push(resolve)
    if (idle()) checkStored()
  })
}

// Ids of the files the shell is known to hold in this page load.
const kept = new Set<string>()

// Forgets what this page load learnt (tests start from an empty store).
export function resetPageFiles() {
  kept.clear()
}

function bytesOfBlob(blob: Blob): Promise<ArrayBuffer> {
  if (typeof blob.arrayBuffer === 'function') return blob.arrayBuffer()
  return new Promise((resolve, reject) => {
    const r = new FileReader()
    r.onload = () => resolve(r.result as ArrayBuffer)
    r.onerror = () => reject(r.error ?? new Error('read failed'))
    r.readAsArrayBuffer(blob)
  })
}

export async function base64Of(blob: Blob): Promise<string> {
  const bytes = new Uint8Array(await bytesOfBlob(blob))
  let text = ''
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  }
  return btoa(text)
}

function bytesOf(encoded: string): Uint8Array<ArrayBuffer> {
  const text = atob(encoded)
  const bytes = new Uint8Array(text.length)
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i)
  return bytes
}

// Hands the shell the bytes of an attachment's file unless it has them.
export async function keepFile(id: string, file: File): Promise<void> {
  if (kept.has(id)) return
  await invoke('page_file_put', { id, name: file.name ?? '', type: file.type ?? '', encoded: await base64Of(file) })
  kept.add(id)
}

// The file kept for an attachment id, or null.
export async function keptFile(id: string): Promise<File | null> {
  const f = await invoke<{ name: string; type: string; encoded: string } | null>('page_file', { id })
  if (!f) return null
  kept.add(id)
  return new File([bytesOf(f.encoded)], f.name, { type: f.type })
}

// A database of this origin, or null when it has none of that name (none is
// created by looking).
export function openExisting(name: string): Promise<IDBDatabase | null> {
  if (typeof indexedDB === 'undefined') return Promise.resolve(null)
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(name)
    let fresh = false
    req.onupgradeneeded = () => {
      fresh = true
      req.transaction?.abort()
    }
    req.onsuccess = () => resolve(req.result)
    req.onerror = () => {
      if (fresh) resolve(null)
      else reject(req.error)
    }
  })
}

// Every key and value of one object store.
export function readAll(db: IDBDatabase, store: string): Promise<[IDBValidKey, any][]> {
  if (!db.objectStoreNames.contains(store)) return Promise.resolve([])
  return new Promise((resolve, reject) => {
    const tx = db.transaction(store, 'readonly')
    const keys = tx.objectStore(store).getAllKeys()
    const values = tx.objectStore(store).getAll()
    tx.oncomplete = () => resolve(keys.result.map((k, i) => [k, values.result[i]]))
    tx.onabort = () => reject(tx.error ?? new Error('transaction aborted'))
  })
}
