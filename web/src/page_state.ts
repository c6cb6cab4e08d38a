// What the page keeps lives with the shell, in its data directory: a
// browser keeps local storage and databases per origin, and the origin
// changes with the port, so another port would find none of it. The page
// reads its keys from the shell before it mounts, and a page that finds
// things of an earlier version in its own origin hands them over once.
import { IPC_CLOSED, invoke } from './bridge'
import { KEYS, originKey, readKey, useKeyStore, writeOriginKey } from './storage'
import { inTurn } from './page_files'
import { handHeldTexts, keptValue, legacyDrafts, writeStores, type StoreWrite } from './drafts'
import { legacyAttachments, storeAttachments } from './attachment_store'
import { errorText, showAlert, showNote } from './state'
import { languageChoice, parseChoice } from './i18n'
import { approvalSetting, defaultModelKey } from './providers'
import { agent } from './agent_prefs'
import { approvalOn, readAgentPrefs, readMCPEntries } from './prefs'
import { mcp } from './tool_settings'
import { reading } from './speech'

// Set in this origin once its databases have been handed to the shell.
export const HANDED_OVER = 'norvel-page-state-handed-over'

export const KEY_SAVE_FAILED = '设置保存失败：'
export const HANDOVER_FAILED = '页面之前保存的部分数据未能交给 Norvel，下次打开页面时会再试：'
export const LOAD_FAILED = '无法读取页面保存的数据：'
export const PORT_BUSY = '端口 {port} 被占用，Norvel 这次使用 {address}；端口空闲后，下次启动会回到原来的地址。'

interface PageState {
  local?: Record<string, unknown>
  keptPortBusy?: number
}

export const pageState = { loaded: false, keptPortBusy: 0, failure: '' }

// Reads the keys from the shell and serves them from then on. Keys this
// origin holds that the shell has never had are handed over. When the shell
// cannot be asked, this origin's keys serve and the failure waits for
// tellPageState.
export async function loadPageState(): Promise<void> {
  try {
    await load()
  } catch (e) {
    pageState.failure = LOAD_FAILED + errorText(e)
  }
}

async function load() {
  const state = await invoke<PageState>('page_state')
  const keys = new Map<string, string>()
  for (const [k, v] of Object.entries(state?.local ?? {})) {
    if (typeof v === 'string') keys.set(k, v)
  }
  const handed: StoreWrite[] = []
  for (const key of Object.values(KEYS)) {
    const mine = originKey(key)
    if (!keys.has(key) && mine !== null) handed.push({ store: 'local', key, value: mine })
  }
  if (handed.length > 0) {
    await writeStores(handed, true)
    for (const w of handed) keys.set(w.key, w.value as string)
  }
  for (const [k, v] of keys) writeOriginKey(k, v)
  useKeyStore({
    get: (key) => keys.get(key) ?? null,
    set: (key, value) => {
      keys.set(key, value)
      inTurn(() => writeStores([{ store: 'local', key, value }]), `local\n${key}`).catch((e) => {
        // A lost link is said once, by the connection line.
        const text = errorText(e)
        showAlert(text.startsWith(IPC_CLOSED) ? text : KEY_SAVE_FAILED + text)
      })
    },
  })
  // Texts an earlier load of this tab could not save come first; a failure
  // leaves them held, and the drafts show them still.
  await handHeldTexts().catch(() => {})
  pageState.loaded = true
  pageState.keptPortBusy = typeof state?.keptPortBusy === 'number' ? state.keptPortBusy : 0
  rereadChoices()
}

// The modules that read their choice when they were loaded read it again.
function rereadChoices() {
  languageChoice.value = parseChoice(readKey(KEYS.language))
  defaultModelKey.value = readKey(KEYS.model)
  approvalSetting.on = approvalOn()
  agent.prefs = readAgentPrefs()
  mcp.entries = readMCPEntries()
  reading.auto = readKey(KEYS.autoRead) === 'on'
}

// Hands the attachments and drafts that pages of earlier versions kept in
// this origin to the shell, once: what the shell has already stays. Answers
// the failure's text, or "" (a failure is tried again at the next load).
export async function handOverOriginStores(): Promise<string> {
  if (!pageState.loaded || originKey(HANDED_OVER) === '1') return ''
  const failures: string[] = []
  const attempt = async (fn: () => Promise<unknown>) => {
    try {
      await fn()
    } catch (e) {
      failures.push(errorText(e))
    }
  }
  await attempt(async () => {
    const bySession = new Map<string, { id: string; file: File; name: string }[]>()
    for (const r of await legacyAttachments()) {
      if (typeof r?.session !== 'string' || typeof r.id !== 'string' || !(r.file instanceof Blob)) continue
      const list = bySession.get(r.session) ?? []
      list.push({ id: r.id, file: r.file, name: r.name || r.file.name })
      bySession.set(r.session, list)
    }
    for (const [session, list] of bySession) await attempt(() => storeAttachments(session, list, true))
  })
  await attempt(async () => {
    for (const w of await legacyDrafts()) {
      await attempt(async () => {
        const value = await keptValue(w.store, w.value)
        if (value !== null) await writeStores([{ ...w, value }], true)
      })
    }
  })
  if (failures.length > 0) return HANDOVER_FAILED + failures[0]
  writeOriginKey(HANDED_OVER, '1')
  return ''
}

// Says, once, what start-up left unsaid: that the page's state could not be
// read or handed over, else that the kept port was taken and where the page
// is now.
export function tellPageState(handover: string) {
  const failure = pageState.failure || handover
  pageState.failure = ''
  if (failure) {
    showAlert(failure)
  } else if (pageState.keptPortBusy) {
    showNote({ text: PORT_BUSY, values: { port: pageState.keptPortBusy, address: location.origin }, done: true })
  }
  pageState.keptPortBusy = 0
}
