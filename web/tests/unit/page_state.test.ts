// What the page keeps lives with the shell: the keys are read from it before
// the interface starts, what this origin kept before is handed over once,
// and the busy kept port is told once.
import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { afterAll, beforeAll, beforeEach, describe, expect, test } from 'vitest'
import type { FakeBridge } from './fake_bridge'
import { usePageStore, type FakePageStore } from './fake_page_store'
import {
  HANDED_OVER, HANDOVER_FAILED, KEY_SAVE_FAILED, LOAD_FAILED, PORT_BUSY, handOverOriginStores, loadPageState,
  pageState, tellPageState,
} from '../../src/page_state'
import { readKey, writeKey } from '../../src/storage'
import { alertNote, chat } from '../../src/state'
import { languageChoice } from '../../src/i18n'
import { approvalSetting, defaultModelKey } from '../../src/providers'
import { agent } from '../../src/agent_prefs'
import { mcp } from '../../src/tool_settings'
import { reading } from '../../src/speech'
import { answerAttachmentRequest } from '../../src/attachment_store'
import { loadDraft } from '../../src/drafts'

let b: FakeBridge
let store: FakePageStore
beforeEach(() => {
  ;({ b, store } = usePageStore())
  localStorage.clear()
  globalThis.indexedDB = new IDBFactory()
  Object.assign(pageState, { loaded: false, keptPortBusy: 0, failure: '' })
  chat.alert = ''
})

const writes = () => b.calls.filter((c) => c.cmd === 'page_write').map((c) => c.args)

describe('keys', () => {
  test.each([
    ['the shell’s value wins over this origin’s', 'en', 'zh-CN', 'en', false],
    ['this origin’s value goes to a shell without one', undefined, 'en', 'en', true],
    ['the shell’s value serves an empty origin', 'en', undefined, 'en', false],
    ['neither has one', undefined, undefined, null, false],
  ])('%s', async (_, shell, origin, want, handed) => {
    if (shell !== undefined) store.records.set('local\nmobile-language', shell)
    if (origin !== undefined) localStorage.setItem('mobile-language', origin)
    await loadPageState()
    expect(readKey('mobile-language')).toBe(want)
    expect(localStorage.getItem('mobile-language')).toBe(want)
    expect(store.records.get('local\nmobile-language') ?? null).toBe(want)
    expect(writes()).toEqual(
      handed ? [{ writes: [{ store: 'local', key: 'mobile-language', value: want }], missingOnly: true }] : [],
    )
  })

  test('the modules that read their choice at load read the shell’s', async () => {
    const keys: Record<string, string> = {
      'mobile-language': 'en',
      'mobile-model': '[3,"m"]',
      'mobile-agent-prefs': JSON.stringify({ skills: [], roles: {}, codeMode: true }),
      'mobile-mcp': JSON.stringify([{ name: 'echo', enabled: true }]),
      'mobile-auto-read': 'on',
      'mobile-approval': 'off',
    }
    for (const [k, v] of Object.entries(keys)) store.records.set(`local\n${k}`, v)
    await loadPageState()
    expect([
      languageChoice.value, defaultModelKey.value, agent.prefs.codeMode, mcp.entries.map((e) => e.name), reading.auto,
      approvalSetting.on,
    ]).toEqual(['en', '[3,"m"]', true, ['echo'], true, false])
  })

  test('writes reach the shell in order; a failed one says so', async () => {
    await loadPageState()
    let n = 0
    store.delay.page_write = () => (n++ === 0 ? 20 : 0)
    writeKey('mobile-approval', 'off')
    writeKey('mobile-model', '[1,"a"]')
    writeKey('mobile-approval', 'on')
    expect(readKey('mobile-approval')).toBe('on')
    const done = () => store.records.get('local\nmobile-approval') === 'on' && store.records.has('local\nmobile-model')
    while (!done()) await new Promise((r) => setTimeout(r, 5))
    b.handlers.page_write = () => {
      throw new Error('disk full')
    }
    writeKey('mobile-approval', 'off')
    while (!chat.alert) await new Promise((r) => setTimeout(r, 5))
    expect(chat.alert).toBe(KEY_SAVE_FAILED + 'disk full')
    expect(localStorage.getItem('mobile-approval')).toBe('off')
  })

  test('without the shell this origin’s keys serve, and start-up says why', async () => {
    localStorage.setItem('mobile-language', 'en')
    b.handlers.page_state = () => {
      throw new Error('unable to open database file')
    }
    await loadPageState()
    expect(readKey('mobile-language')).toBe('en')
    writeKey('mobile-language', 'zh-CN')
    expect(localStorage.getItem('mobile-language')).toBe('zh-CN')
    expect(writes()).toEqual([])
    tellPageState('')
    expect(chat.alert).toBe(LOAD_FAILED + 'unable to open database file')
  })
})

// Databases as a page of an earlier version left them in this origin.
function legacyDatabase(name: string, stores: [string, IDBObjectStoreParameters?][], fill: (tx: IDBTransaction) => void) {
  return new Promise<void>((resolve, reject) => {
    const req = indexedDB.open(name, 1)
    req.onupgradeneeded = () => {
      for (const [s, opts] of stores) {
        const os = req.result.createObjectStore(s, opts)
        if (s === 'files') os.createIndex('session', 'session')
      }
    }
    req.onsuccess = () => {
      const tx = req.result.transaction(stores.map(([s]) => s), 'readwrite')
      fill(tx)
      tx.oncomplete = () => {
        req.result.close()
        resolve()
      }
      tx.onabort = () => reject(tx.error)
    }
    req.onerror = () => reject(req.error)
  })
}

const A = 'a'.repeat(32)
const B = 'b'.repeat(32)
const file = (name: string, text: string) => new File([text], name, { type: 'text/plain' })

// The browser's clone keeps a stored File; the one of this test environment
// cannot copy the environment's files, which are never changed and so are
// kept as they are.
function keepingFiles(v: any): any {
  if (v instanceof Blob || v === null || typeof v !== 'object') return v
  if (Array.isArray(v)) return v.map(keepingFiles)
  return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, keepingFiles(x)]))
}

describe('handing over what this origin kept', () => {
  const clone = globalThis.structuredClone
  beforeAll(() => {
    globalThis.structuredClone = keepingFiles as typeof structuredClone
  })
  afterAll(() => {
    globalThis.structuredClone = clone
  })
  beforeEach(async () => {
    await legacyDatabase('norvel-attachments', [['files', { keyPath: ['session', 'id'] }]], (tx) => {
      tx.objectStore('files').put({ session: 's_1', id: A, file: file('a.md', 'alpha'), name: 'a (1).md' })
      tx.objectStore('files').put({ session: 's_2', id: B, file: file('b.md', 'bravo!'), name: '' })
    })
    await legacyDatabase('norvel-mobile-drafts', [['text'], ['assets'], ['imports']], (tx) => {
      tx.objectStore('text').put('half typed', 's_1')
      tx.objectStore('text').put('old text', 's_2')
      tx.objectStore('assets').put({ photos: ['iVBOR'], attachments: [{ id: B, file: file('b.md', 'bravo!'), name: 'b.md' }] }, '')
      tx.objectStore('imports').put(true, 'share-1')
    })
  })

  test('attachments and drafts reach the shell once; what the shell had stays', async () => {
    store.records.set('text\ns_2', 'newer text')
    await loadPageState()
    expect(await handOverOriginStores()).toBe('')
    expect(JSON.parse((await answerAttachmentRequest({ sessionId: 's_1' })).text)).toEqual([{ id: A, name: 'a (1).md', size: 5 }])
    expect(JSON.parse((await answerAttachmentRequest({ sessionId: 's_2' })).text)).toEqual([{ id: B, name: 'b.md', size: 6 }])
    expect((await loadDraft('s_1')).text).toBe('half typed')
    expect((await loadDraft('s_2')).text).toBe('newer text')
    const fresh = await loadDraft('')
    expect([fresh.photos, fresh.attachments.map((a) => [a.id, a.name, a.file.name])]).toEqual([['iVBOR'], [[B, 'b.md', 'b.md']]])
    expect(store.records.get('imports\nshare-1')).toBe(true)
    expect(localStorage.getItem(HANDED_OVER)).toBe('1')

    // A draft sent since is not brought back by a later load.
    store.records.delete('text\ns_1')
    const calls = b.calls.length
    expect(await handOverOriginStores()).toBe('')
    expect(b.calls.length).toBe(calls)
    expect((await loadDraft('s_1')).text).toBe('')
  })

  test('a failure is said and tried again at the next load, nothing lost', async () => {
    await loadPageState()
    const put = b.handlers.page_file_put
    b.handlers.page_file_put = () => {
      throw new Error('File exceeds 25 MiB')
    }
    expect(await handOverOriginStores()).toBe(HANDOVER_FAILED + 'File exceeds 25 MiB')
    expect(localStorage.getItem(HANDED_OVER)).toBeNull()
    // What did not need a file went over all the same.
    expect(store.records.get('text\ns_1')).toBe('half typed')
    b.handlers.page_file_put = put
    expect(await handOverOriginStores()).toBe('')
    expect(JSON.parse((await answerAttachmentRequest({ sessionId: 's_1' })).text)).toHaveLength(1)
  })

  test('an origin without such databases hands over nothing and creates none', async () => {
    globalThis.indexedDB = new IDBFactory()
    await loadPageState()
    expect(await handOverOriginStores()).toBe('')
    expect(await indexedDB.databases()).toEqual([])
    expect(writes()).toEqual([])
  })
})

describe('the kept port', () => {
  test('taken at this start: said once, with the address in use', async () => {
    store.keptPortBusy = 8123
    await loadPageState()
    tellPageState('')
    expect(chat.alert).toBe(PORT_BUSY)
    expect(alertNote.note?.values).toEqual({ port: 8123, address: location.origin })
    chat.alert = ''
    tellPageState('')
    expect(chat.alert).toBe('')
    // The shell tells it once a run: a reload of the page hears nothing.
    await loadPageState()
    tellPageState('')
    expect(chat.alert).toBe('')
  })

  test('a failure to hand over is said before it', async () => {
    store.keptPortBusy = 8123
    await loadPageState()
    tellPageState(HANDOVER_FAILED + 'x')
    expect(chat.alert).toBe(HANDOVER_FAILED + 'x')
  })
})
