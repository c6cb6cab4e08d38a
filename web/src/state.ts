import { reactive } from 'vue'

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

export type View = 'chat' | 'settings' | 'search' | 'mcp' | 'channel' | 'agent'
export type Panel = '' | 'history' | 'tools' | 'files' | 'models' | 'location'

export const ui = reactive({
  view: 'chat' as View,
  panel: '' as Panel,
  busy: false,
})

// What start-up keeps from the kernel.
export const kernelInfo = reactive({ workspace: '', dataHome: '' })

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message
  if (typeof e === 'string') return e
  return String(e)
}

export function showAlert(e: unknown) {
  chat.alert = errorText(e)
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
