import { reactive, ref } from 'vue'
import type { ModelChoice } from './models'

// One frame of the kernel's JSON-RPC 2.0 protocol.
export interface Frame {
  jsonrpc?: string
  id?: unknown
  method?: string
  params?: any
  result?: any
  error?: { code: number; message: string }
}

// A timeline entry, extended with the turn under which it arrived.
export interface Item {
  id: string
  kind: string
  text?: string
  turnId?: string
  [field: string]: unknown
}

export interface ChatState {
  sessionId: string
  items: Item[]
  running: boolean
  turnId: string
  approvals: Frame[]
  lastReply: { turnId: string; itemId: string } | null
  alert: string
  ready: boolean
}

export const chat = reactive<ChatState>({
  sessionId: '',
  items: [],
  running: false,
  turnId: '',
  approvals: [],
  lastReply: null,
  alert: '',
  ready: false,
})

export type View = 'chat' | 'settings' | 'search' | 'mcp' | 'provider' | 'agent'
export type Panel = '' | 'history' | 'tools' | 'files' | 'models' | 'location'

export const ui = reactive({
  view: 'chat' as View,
  panel: '' as Panel,
  busy: false,
})

// Raised at every change of the timeline's items. The timeline is built from
// the raw items on this signal, so a streamed delta costs one rebuild, not a
// dependency on every field of every item.
export const timelineVersion = ref(0)
export function touchTimeline() {
  timelineVersion.value++
}

// The open chat's model: a model choice, or the provider id and model name
// the kernel reported when they match no choice (then sending waits until the
// user picks a model).
export const chatModel = reactive({
  choice: null as ModelChoice | null,
  providerId: 0,
  model: '',
})

// The recovery cards of the open chat: its pending work that the kernel will
// not run by itself.
export interface PendingWork {
  requestId?: string
  turnId?: string
  state: string
  payload?: { text?: string; [k: string]: unknown }
  createdAt?: number
}
export const work = reactive({ pending: [] as PendingWork[] })

// The timeline entry a search result opened the chat at.
export const searchMark = reactive({ itemId: '' })

// The link to the shell: starting, working, or lost with the reason.
export const connection = reactive({ state: 'starting' as 'starting' | 'ready' | 'lost' | 'failed', reason: '' })

// What start-up keeps from the kernel.
export const kernelInfo = reactive({ workspace: '', dataHome: '' })

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message
  if (typeof e === 'string') return e
  return String(e)
}

// What the alert bar adds to a message it was given with showNote, for as
// long as that message is the one shown: the values of its placeholders,
// whether it reports something done rather than a failure, and an action
// that offers the way that works.
export interface AlertNote {
  text: string
  values?: Record<string, string | number>
  done?: boolean
  action?: { label: string; run: () => Promise<unknown> }
}
export const alertNote = reactive({ note: null as AlertNote | null })

export function showNote(note: AlertNote) {
  alertNote.note = note
  chat.alert = note.text
}

export function showAlert(e: unknown) {
  const message = errorText(e)
  // A lost link to the shell is said once, by the connection line.
  if (connection.state === 'lost' && message.startsWith('IPC connection closed')) return
  chat.alert = userText(message)
}

// Messages of the link to the shell, as the user can act on them.
const BRIDGE_TEXTS: [RegExp, string][] = [
  [/^IPC connection closed: invalid token$/, '这个页面的地址没有有效的访问令牌。Norvel 每次启动都会显示一个新地址，请在这个标签页打开它最近一次启动时显示的完整地址。'],
  [/^IPC connection closed: another page connected$/, 'Norvel 已在另一个页面打开，这个页面已停用。刷新可在此继续使用。'],
  [/^IPC connection closed: shutting down$/, 'Norvel 已停止运行。再次启动 Norvel 后，请在这个标签页打开它显示的新地址；只刷新页面不行，旧地址已失效。'],
  [/^IPC connection closed/, '与 Norvel 的连接已断开。如果 Norvel 重新启动过，请在这个标签页打开它显示的新地址；否则请确认它仍在运行，再刷新这个页面。'],
  [/^kernel unavailable$/, 'Norvel 的内核没有运行。请刷新页面重试。'],
]

// A failure's text as shown: the bridge's own messages become texts that
// say what to do; everything else is shown as it came (and translated when
// the table holds it).
export function userText(message: string): string {
  for (const [pattern, text] of BRIDGE_TEXTS) {
    if (pattern.test(message)) return text
  }
  return message
}

// Runs one user action at a time; its failure shows in the alert bar.
export async function runAction(action: () => unknown | Promise<unknown>): Promise<void> {
  if (ui.busy) return
  ui.busy = true
  chat.alert = ''
  try {
    await action()
  } catch (e) {
    showAlert(e)
  } finally {
    ui.busy = false
  }
}

// Overlays filled by the chat's own modules: the share sheet, the preview and
// the media actions. Each is open while its value is set.
export const overlays = reactive({
  share: null as unknown,
  shareImporting: false,
  preview: null as unknown,
  media: null as unknown,
})

// Sessions and settings lists that start-up loads.
export const lists = reactive({
  providers: [] as any[],
  engines: [] as any[],
  sessions: [] as any[],
})
