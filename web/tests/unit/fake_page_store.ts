// The shell's page-state commands over memory, as shell/page_store.cc
// answers them: records by store and key, files by attachment id, and
// attachments that name a kept file under one chat. A call may be held back
// with `delay`, so tests see whether the page waits for its turn.
import { FakeBridge } from './fake_bridge'
import { setBridge } from '../../src/bridge'
import { resetPageFiles } from '../../src/page_files'
import { useKeyStore } from '../../src/storage'

export interface FakePageStore {
  records: Map<string, unknown>
  files: Map<string, { name: string; type: string; encoded: string }>
  attachments: Map<string, Map<string, string>>
  keptPortBusy: number
  // Milliseconds a call of this name waits before it is answered.
  delay: Record<string, () => number>
}

const rid = (store: string, key: string) => `${store}\n${key}`

export function fakePageStore(b: FakeBridge): FakePageStore {
  resetPageFiles()
  useKeyStore(null)
  const s: FakePageStore = { records: new Map(), files: new Map(), attachments: new Map(), keptPortBusy: 0, delay: {} }
  const wait = (cmd: string) => new Promise((r) => setTimeout(r, s.delay[cmd]?.() ?? 0))
  const needFile = (id: string) => {
    if (!s.files.has(id)) throw new Error(`no file is kept for attachment ${id}`)
  }
  b.handlers.page_state = async () => {
    await wait('page_state')
    const local: Record<string, unknown> = {}
    for (const [k, v] of s.records) if (k.startsWith('local\n')) local[k.slice(6)] = v
    const out: Record<string, unknown> = { local }
    if (s.keptPortBusy) out.keptPortBusy = s.keptPortBusy
    s.keptPortBusy = 0
    return out
  }
  b.handlers.page_read = async (a) => {
    await wait('page_read')
    return s.records.get(rid(a.store, a.key)) ?? null
  }
  b.handlers.page_write = async (a) => {
    await wait('page_write')
    for (const w of a.writes) {
      if (w.value !== null && w.store === 'assets') for (const x of w.value.attachments) needFile(x.id)
    }
    for (const w of a.writes) {
      const id = rid(w.store, w.key)
      if (a.missingOnly && s.records.has(id)) continue
      if (w.value === null) {
        if (!a.missingOnly) s.records.delete(id)
      } else {
        s.records.set(id, JSON.parse(JSON.stringify(w.value)))
      }
    }
    return null
  }
  b.handlers.page_file_put = async (a) => {
    await wait('page_file_put')
    if (!s.files.has(a.id)) s.files.set(a.id, { name: a.name, type: a.type, encoded: a.encoded })
    return null
  }
  b.handlers.page_file = async (a) => {
    await wait('page_file')
    return s.files.get(a.id) ?? null
  }
  b.handlers.attachments_put = async (a) => {
    await wait('attachments_put')
    for (const x of a.attachments) needFile(x.id)
    const chat = s.attachments.get(a.session) ?? new Map<string, string>()
    for (const x of a.attachments) if (!a.missingOnly || !chat.has(x.id)) chat.set(x.id, x.name)
    s.attachments.set(a.session, chat)
    return null
  }
  b.handlers.attachments_list = async (a) => {
    await wait('attachments_list')
    const chat = s.attachments.get(a.session) ?? new Map<string, string>()
    return [...chat.keys()].sort().map((id) => {
      const f = s.files.get(id)!
      return { id, name: chat.get(id), fileName: f.name, type: f.type, size: atob(f.encoded).length }
    })
  }
  return s
}

// A new shell stand-in with an empty page store, in place for the page.
export function usePageStore(): { b: FakeBridge; store: FakePageStore } {
  const b = new FakeBridge()
  setBridge(b)
  return { b, store: fakePageStore(b) }
}
