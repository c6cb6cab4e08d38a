// Drafts of every chat, kept by the shell (page_files.ts) so that nothing
// typed or attached is lost when the page closes, whatever port it is served
// on next. Pages of earlier versions kept them in this origin's database
// "norvel-mobile-drafts", which is read once to hand them over.
import { inTurn, keepFile, keptFile, openExisting, readAll } from './page_files'
import { invoke } from './bridge'
import { heldText, heldTexts, holdText, mergedText, stampNow, textKept, textRead } from './held_drafts'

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

export interface StoreWrite {
  store: string
  key: string
  value: unknown
}

export function emptyDraft(): Draft {
  return { text: '', photos: [], attachments: [] }
}

interface KeptAssets {
  photos: string[]
  attachments: { id: string; name: string; pages?: string }[]
}

// A draft's assets as the shell keeps them: its files' bytes are handed over
// first and named by id.
async function keptAssets(v: any): Promise<KeptAssets> {
  const attachments: ComposerAttachment[] = Array.isArray(v?.attachments) ? v.attachments : []
  for (const a of attachments) await keepFile(a.id, a.file)
  return {
    photos: Array.isArray(v?.photos) ? [...v.photos] : [],
    attachments: attachments.map((a) => ({ id: a.id, name: a.name, ...(a.pages ? { pages: a.pages } : {}) })),
  }
}

// The value of a write as the shell keeps it.
export async function keptValue(store: string, v: unknown): Promise<unknown> {
  if (v === undefined || v === null) return null
  return store === 'assets' ? keptAssets(v) : v
}

export function writeStores(writes: StoreWrite[], missingOnly = false): Promise<void> {
  return invoke<void>('page_write', { writes, ...(missingOnly ? { missingOnly } : {}) })
}

function read(store: DraftStore, key: string): Promise<any> {
  return invoke('page_read', { store, key })
}

export function loadDraft(key: string): Promise<Draft> {
  return inTurn(async () => {
    const [t, a] = await Promise.all([read('text', key), read('assets', key)])
    const attachments: ComposerAttachment[] = []
    for (const entry of Array.isArray(a?.attachments) ? a.attachments : []) {
      // The shell keeps the file of every attachment a draft names.
      const file = await keptFile(entry.id)
      if (file) attachments.push({ id: entry.id, file, name: entry.name, ...(entry.pages ? { pages: entry.pages } : {}) })
    }
    const text = typeof t === 'string' ? t : ''
    textRead(key, text)
    return {
      // What this tab typed and the shell has not kept yet is newer.
      text: heldText(key) ?? text,
      photos: Array.isArray(a?.photos) ? a.photos : [],
      attachments,
    }
  })
}

export function putDraftPart(key: string, store: DraftStore, v: unknown): Promise<void> {
  const text = store === 'text' ? (typeof v === 'string' ? v : '') : null
  const stamp = text !== null ? holdText(key, text) : 0
  return inTurn(async () => {
    await writeStores([{ store, key, value: await keptValue(store, v) }])
    if (text !== null) textKept(key, text, stamp)
  }, `${store}\n${key}`)
}

// Hands the shell the texts earlier loads of this tab could not write; a
// text the shell's draft changed under meanwhile is kept after it.
export function handHeldTexts(): Promise<void> {
  return inTurn(async () => {
    for (const [key, h] of heldTexts()) {
      const stamp = stampNow()
      const current = await read('text', key)
      const text = mergedText(h, typeof current === 'string' ? current : '')
      await writeStores([{ store: 'text', key, value: text || null }])
      textKept(key, text, stamp)
    }
  })
}

function assetsOf(d: Draft | null): { photos: string[]; attachments: ComposerAttachment[] } | null {
  if (!d || (d.photos.length === 0 && d.attachments.length === 0)) return null
  return { photos: [...d.photos], attachments: d.attachments.map((a) => ({ ...a })) }
}

// Writes a draft (none deletes it) in one transaction; moves it from the
// previous key and marks a share as copied when they are given.
export function saveDraft(key: string, draft: Draft | null, previousKey?: string, shareId?: string): Promise<void> {
  const moved = previousKey !== undefined && previousKey !== key ? previousKey : null
  const text = draft?.text ?? ''
  const stamp = holdText(key, text)
  const movedStamp = moved !== null ? holdText(moved, '') : 0
  return inTurn(async () => {
    const writes: StoreWrite[] = []
    const parts: [DraftStore, unknown][] = [
      ['text', draft?.text ? draft.text : null],
      ['assets', assetsOf(draft)],
    ]
    for (const [store, v] of parts) {
      if (previousKey !== undefined && previousKey !== key) writes.push({ store, key: previousKey, value: null })
      writes.push({ store, key, value: await keptValue(store, v) })
    }
    if (shareId) writes.push({ store: 'imports', key: shareId, value: true })
    await writeStores(writes)
    textKept(key, text, stamp)
    if (moved !== null) textKept(moved, '', movedStamp)
  })
}

export function isShareImported(shareId: string): Promise<boolean> {
  return inTurn(async () => (await read('imports', shareId)) === true)
}

export async function forgetShareImport(shareId: string): Promise<void> {
  await putDraftPart(shareId, 'imports', null)
}

// The drafts a page of an earlier version kept in this origin, as writes.
export async function legacyDrafts(): Promise<StoreWrite[]> {
  const db = await openExisting(DRAFTS_DB)
  if (!db) return []
  try {
    const out: StoreWrite[] = []
    for (const store of ['text', 'assets', 'imports'] as const) {
      for (const [key, value] of await readAll(db, store)) {
        if (typeof key === 'string') out.push({ store, key, value })
      }
    }
    return out
  } finally {
    db.close()
  }
}
