// Drafts as the page keeps them with the shell (over a stand-in of its
// commands).
import { beforeEach, describe, expect, test } from 'vitest'
import {
  forgetShareImport, isShareImported, loadDraft, putDraftPart, saveDraft,
} from '../../src/drafts'
import { base64Of } from '../../src/page_files'
import type { FakeBridge } from './fake_bridge'
import { usePageStore, type FakePageStore } from './fake_page_store'

let b: FakeBridge
let store: FakePageStore
beforeEach(() => {
  ;({ b, store } = usePageStore())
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
    // Answers that come back in another order than the calls went out.
    let n = 0
    store.delay.page_write = () => (n++ % 2 === 0 ? 20 : 0)
    const writes = ['h', 'he', 'hel', 'hell', 'hello'].map((t) => putDraftPart('s_1', 'text', t))
    const read = loadDraft('s_1')
    await Promise.all(writes)
    expect((await read).text).toBe('hello')
    // A text still waiting for its turn gives way to the next one.
    expect(b.calls.filter((c) => c.cmd === 'page_write').length).toBeLessThan(writes.length)
  })

  test('a draft’s files reach the shell once and come back whole', async () => {
    const bytes = new Uint8Array(70000).map((_, i) => i % 251)
    const pdf = new File([bytes], 'scan.pdf', { type: 'application/pdf' })
    const a = { id: 'c'.repeat(32), file: pdf, name: 'scan (1).pdf', pages: '2' }
    await putDraftPart('s_1', 'assets', { photos: [], attachments: [a] })
    await saveDraft('s_1', { text: 'see the scan', photos: ['iVBOR'], attachments: [a] })
    expect(b.calls.filter((c) => c.cmd === 'page_file_put').map((c) => c.args.id)).toEqual([a.id])
    expect(store.records.get('assets\ns_1')).toEqual({ photos: ['iVBOR'], attachments: [{ id: a.id, name: 'scan (1).pdf', pages: '2' }] })
    const back = (await loadDraft('s_1')).attachments[0]
    expect([back.id, back.name, back.pages, back.file.name, back.file.type]).toEqual([a.id, 'scan (1).pdf', '2', 'scan.pdf', 'application/pdf'])
    expect(await base64Of(back.file)).toBe(await base64Of(pdf))
  })

  test('a failed write rejects and the next one still runs', async () => {
    const handler = b.handlers.page_write
    b.handlers.page_write = () => {
      throw new Error('disk I/O error')
    }
    await expect(putDraftPart('s_1', 'text', 'lost?')).rejects.toThrow('disk I/O error')
    b.handlers.page_write = handler
    await putDraftPart('s_1', 'text', 'kept')
    expect((await loadDraft('s_1')).text).toBe('kept')
  })
})
