// Drafts of every chat, kept in the browser database "norvel-mobile-drafts"
// so that nothing typed or attached is lost when the page closes.
export const DRAFTS_DB = 'norvel-mobile-drafts'

export interface ComposerAttachment {
  id: string
  file: File
  name: string
  pages?: string
}

export interface Draft {
  text: string
  photos: string[]
  attachments: ComposerAttachment[]
}

export type DraftStore = 'text' | 'assets' | 'imports'

export function emptyDraft(): Draft {
  return { text: '', photos: [], attachments: [] }
}

let opening: Promise<IDBDatabase> | null = null

function open(): Promise<IDBDatabase> {
  if (!opening) {
    opening = new Promise<IDBDatabase>((resolve, reject) => {
      const req = indexedDB.open(DRAFTS_DB, 1)
      req.onupgradeneeded = () => {
        const db = req.result
        for (const store of ['text', 'assets', 'imports']) {
          if (!db.objectStoreNames.contains(store)) db.createObjectStore(store)
        }
      }
      req.onsuccess = () => resolve(req.result)
      req.onerror = () => reject(req.error ?? new Error('Draft transaction aborted'))
      req.onblocked = () => reject(new Error('Draft transaction aborted'))
    })
    // A failed open is tried again by the next operation.
    opening.catch(() => {
      opening = null
    })
  }
  return opening
}

// Forgets the connection (tests start from a fresh database).
export function resetDraftsConnection() {
  opening = null
}

function done(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve()
    const fail = () => reject(tx.error ?? new Error('Draft transaction aborted'))
    tx.onabort = fail
    tx.onerror = fail
  })
}

function value<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result)
    req.onerror = () => reject(req.error)
  })
}

export async function loadDraft(key: string): Promise<Draft> {
  const db = await open()
  const tx = db.transaction(['text', 'assets'], 'readonly')
  const text = value(tx.objectStore('text').get(key))
  const assets = value(tx.objectStore('assets').get(key))
  const [t, a] = await Promise.all([text, assets, done(tx)])
  return {
    text: typeof t === 'string' ? t : '',
    photos: Array.isArray(a?.photos) ? a.photos : [],
    attachments: Array.isArray(a?.attachments) ? a.attachments : [],
  }
}

export async function putDraftPart(key: string, store: DraftStore, v: unknown): Promise<void> {
  const db = await open()
  const tx = db.transaction(store, 'readwrite')
  if (v === undefined || v === null) tx.objectStore(store).delete(key)
  else tx.objectStore(store).put(v, key)
  await done(tx)
}

function assetsOf(d: Draft | null): { photos: string[]; attachments: ComposerAttachment[] } | null {
  if (!d || (d.photos.length === 0 && d.attachments.length === 0)) return null
  return { photos: [...d.photos], attachments: d.attachments.map((a) => ({ ...a })) }
}

// Writes a draft (none deletes it) in one transaction; moves it from the
// previous key and marks a share as copied when they are given.
export async function saveDraft(
  key: string,
  draft: Draft | null,
  previousKey?: string,
  shareId?: string,
): Promise<void> {
  const db = await open()
  const tx = db.transaction(['text', 'assets', 'imports'], 'readwrite')
  const parts: [DraftStore, unknown][] = [
    ['text', draft?.text ? draft.text : null],
    ['assets', assetsOf(draft)],
  ]
  for (const [store, v] of parts) {
    const s = tx.objectStore(store)
    if (previousKey !== undefined && previousKey !== key) s.delete(previousKey)
    if (v === null) s.delete(key)
    else s.put(v, key)
  }
  if (shareId) tx.objectStore('imports').put(true, shareId)
  await done(tx)
}

export async function isShareImported(shareId: string): Promise<boolean> {
  const db = await open()
  const tx = db.transaction('imports', 'readonly')
  const v = await value(tx.objectStore('imports').get(shareId))
  return v === true
}

export async function forgetShareImport(shareId: string): Promise<void> {
  await putDraftPart(shareId, 'imports', null)
}
