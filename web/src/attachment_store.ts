// The files attached to each chat, kept in the browser database
// "norvel-attachments" for the agent to read later.
import type { ComposerAttachment } from './drafts'
import { readDocument } from './reader/reader'

export const ATTACHMENTS_DB = 'norvel-attachments'

export interface StoredAttachment {
  session: string
  id: string
  file: File
  name: string
}

let opening: Promise<IDBDatabase> | null = null

export function openAttachmentStore(): Promise<IDBDatabase> {
  if (!opening) {
    opening = new Promise<IDBDatabase>((resolve, reject) => {
      const req = indexedDB.open(ATTACHMENTS_DB, 1)
      req.onupgradeneeded = () => {
        const store = req.result.createObjectStore('files', { keyPath: ['session', 'id'] })
        store.createIndex('session', 'session')
      }
      req.onsuccess = () => resolve(req.result)
      req.onerror = () => reject(req.error)
    })
    opening.catch(() => {
      opening = null
    })
  }
  return opening
}

// Forgets the connection (tests open a fresh database).
export function resetAttachmentStore() {
  opening = null
}

export async function storeAttachments(chatId: string, attachments: ComposerAttachment[]) {
  if (attachments.length === 0) return
  const db = await openAttachmentStore()
  const tx = db.transaction('files', 'readwrite')
  const store = tx.objectStore('files')
  for (const a of attachments) store.put({ session: chatId, id: a.id, file: a.file, name: a.name })
  await new Promise<void>((resolve, reject) => {
    tx.oncomplete = () => resolve()
    tx.onabort = () => reject(tx.error ?? new Error('transaction aborted'))
  })
}

export async function storedAttachments(chatId: string): Promise<StoredAttachment[]> {
  const db = await openAttachmentStore()
  const tx = db.transaction('files', 'readonly')
  const req = tx.objectStore('files').index('session').getAll(chatId)
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result as StoredAttachment[])
    req.onerror = () => reject(req.error)
  })
}

export async function storedAttachment(chatId: string, id: string): Promise<StoredAttachment | null> {
  const db = await openAttachmentStore()
  const tx = db.transaction('files', 'readonly')
  const req = tx.objectStore('files').get([chatId, id])
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve((req.result as StoredAttachment) ?? null)
    req.onerror = () => reject(req.error)
  })
}

// Reads one stored document for the agent.
export type DocumentReader = (file: File, query: Record<string, unknown>) => Promise<unknown>
let reader: DocumentReader = readDocument

export function setDocumentReader(r: DocumentReader) {
  reader = r
}

// Answers an "attachment/request": the chat's attachments, or one read.
export async function answerAttachmentRequest(params: any): Promise<{ text: string }> {
  const sessionId = String(params?.sessionId ?? '')
  const attachmentId = typeof params?.attachmentId === 'string' ? params.attachmentId : ''
  if (!attachmentId) {
    const list = (await storedAttachments(sessionId)).map((r) => ({
      id: r.id,
      name: r.name || r.file?.name || '',
      size: r.file?.size ?? 0,
    }))
    return { text: JSON.stringify(list) }
  }
  const record = await storedAttachment(sessionId, attachmentId)
  if (!record) throw new Error('此会话中找不到附件')
  const { sessionId: _s, attachmentId: _a, ...query } = params
  return { text: JSON.stringify(await reader(record.file, query)) }
}
