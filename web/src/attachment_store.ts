// The files attached to each chat, kept by the shell (page_files.ts) for the
// agent to read later. Pages of earlier versions kept them in this origin's
// database "norvel-attachments", which is read once to hand them over.
import type { ComposerAttachment } from './drafts'
import { readDocument } from './reader/reader'
import { invoke } from './bridge'
import { keepFile, keptFile, openExisting, readAll, storing } from './page_files'

export const ATTACHMENTS_DB = 'norvel-attachments'

export interface StoredAttachment {
  session: string
  id: string
  file: File
  name: string
}

// An attachment as the shell lists it: its file's own name, type and size.
interface Listed {
  id: string
  name: string
  fileName: string
  type: string
  size: number
}

function listed(chatId: string): Promise<Listed[]> {
  return invoke<Listed[]>('attachments_list', { session: chatId })
}

// Writes one record per attachment under the chat; a file the shell keeps
// already is not sent again.
export async function storeAttachments(chatId: string, attachments: ComposerAttachment[], missingOnly = false) {
  if (attachments.length === 0) return
  await storing(async () => {
    for (const a of attachments) await keepFile(a.id, a.file)
    await invoke('attachments_put', {
      session: chatId,
      attachments: attachments.map((a) => ({ id: a.id, name: a.name })),
      ...(missingOnly ? { missingOnly } : {}),
    })
  })
}

export async function storedAttachment(chatId: string, id: string): Promise<StoredAttachment | null> {
  const entry = (await listed(chatId)).find((a) => a.id === id)
  if (!entry) return null
  const file = await keptFile(id)
  return file ? { session: chatId, id, file, name: entry.name } : null
}

// Every attachment a page of an earlier version kept in this origin.
export async function legacyAttachments(): Promise<StoredAttachment[]> {
  const db = await openExisting(ATTACHMENTS_DB)
  if (!db) return []
  try {
    return (await readAll(db, 'files')).map(([, v]) => v as StoredAttachment)
  } finally {
    db.close()
  }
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
    const list = sessionId ? await listed(sessionId) : []
    return { text: JSON.stringify(list.map((a) => ({ id: a.id, name: a.name || a.fileName, size: a.size }))) }
  }
  const record = sessionId ? await storedAttachment(sessionId, attachmentId) : null
  if (!record) throw new Error('此会话中找不到附件')
  const { sessionId: _s, attachmentId: _a, ...query } = params
  return { text: JSON.stringify(await reader(record.file, query)) }
}
