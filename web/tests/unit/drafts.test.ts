import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { beforeEach, describe, expect, test } from 'vitest'
import {
  forgetShareImport, isShareImported, loadDraft, putDraftPart, resetDraftsConnection, saveDraft,
} from '../../src/drafts'

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory()
  resetDraftsConnection()
})

const file = (name: string) => new File(['%PDF-1.4'], name, { type: 'application/pdf' })

describe('drafts', () => {
  test('a missing draft is empty; parts are written and deleted', async () => {
    expect(await loadDraft('s_1')).toEqual({ text: '', photos: [], attachments: [] })
    await putDraftPart('s_1', 'text', 'half a message')
    await putDraftPart('s_1', 'assets', { photos: ['iVBOR'], attachments: [] })
    expect(await loadDraft('s_1')).toEqual({ text: 'half a message', photos: ['iVBOR'], attachments: [] })
    await putDraftPart('s_1', 'text', null)
    expect((await loadDraft('s_1')).text).toBe('')
  })

  test('a new chat’s draft moves to its session id', async () => {
    await saveDraft('', { text: 'first', photos: [], attachments: [{ id: 'a'.repeat(32), file: file('x.pdf'), name: 'x.pdf', pages: '1-2' }] })
    const before = await loadDraft('')
    expect(before.attachments[0].pages).toBe('1-2')
    expect(before.attachments[0].name).toBe('x.pdf')
    await saveDraft('s_9', before, '')
    expect(await loadDraft('')).toEqual({ text: '', photos: [], attachments: [] })
    const moved = await loadDraft('s_9')
    expect(moved.text).toBe('first')
    expect(moved.attachments).toHaveLength(1)
    await saveDraft('s_9', null)
    expect(await loadDraft('s_9')).toEqual({ text: '', photos: [], attachments: [] })
  })

  test('drafts of two chats stay apart', async () => {
    await saveDraft('s_a', { text: 'a', photos: [], attachments: [] })
    await saveDraft('s_b', { text: 'b', photos: ['p'], attachments: [] })
    expect((await loadDraft('s_a')).text).toBe('a')
    expect(await loadDraft('s_b')).toEqual({ text: 'b', photos: ['p'], attachments: [] })
  })

  test('a share is marked in the same write as its draft', async () => {
    const share = '0e7f2a8c-9d31-4b6e-8f00-1234567890ab'
    expect(await isShareImported(share)).toBe(false)
    await saveDraft('', { text: 'shared text', photos: [], attachments: [] }, undefined, share)
    expect(await isShareImported(share)).toBe(true)
    expect((await loadDraft('')).text).toBe('shared text')
    await forgetShareImport(share)
    expect(await isShareImported(share)).toBe(false)
  })

  test('writes in order keep the last text', async () => {
    const writes = ['h', 'he', 'hel', 'hell', 'hello'].map((t) => putDraftPart('s_1', 'text', t))
    await Promise.all(writes)
    expect((await loadDraft('s_1')).text).toBe('hello')
  })
})
