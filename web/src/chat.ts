// Plain behaviours of the open chat that start-up and the kernel client need.
// The chat view's modules build on these.
import { chat, lists } from './state'
import { sendRequest } from './kernel'
import { setHooks } from './chat_hooks'
import { locale } from './i18n'
import { KEYS, writeKey } from './storage'

export const work = { pending: [] as any[] }

export function resetChat(sessionId: string) {
  chat.sessionId = sessionId
  chat.items = []
  chat.approvals = []
  chat.running = false
  chat.turnId = ''
  chat.lastReply = null
}

function applySnapshot(sessionId: string, snap: any) {
  if (chat.sessionId !== sessionId) return
  chat.items = Array.isArray(snap?.items) ? snap.items : []
  for (const live of Array.isArray(snap?.liveItems) ? snap.liveItems : []) {
    const at = chat.items.findIndex((i) => i.id === live.id)
    const item = { ...live, turnId: snap.turnId }
    if (at >= 0) chat.items[at] = item
    else chat.items.push(item)
  }
  chat.approvals = Array.isArray(snap?.approvals) ? snap.approvals : []
  chat.turnId = typeof snap?.turnId === 'string' ? snap.turnId : ''
  chat.running = chat.turnId !== ''
}

export async function openChat(sessionId: string) {
  resetChat(sessionId)
  writeKey(KEYS.lastChat, sessionId)
  if (!sessionId) return
  await sendRequest('session/resume', { sessionId, refresh: { locale: locale.value } })
  await sendRequest('session/snapshot', { sessionId }, (snap) => applySnapshot(sessionId, snap))
  await refreshPendingWork()
}

export async function refreshPendingWork() {
  const sessionId = chat.sessionId
  if (!sessionId) {
    work.pending = []
    return
  }
  const res = await sendRequest('session/work', { sessionId })
  if (chat.sessionId === sessionId) work.pending = Array.isArray(res?.pending) ? res.pending : []
}

export async function refreshSessionList() {
  const res = await sendRequest('session/list')
  lists.sessions = Array.isArray(res?.sessions) ? res.sessions : []
}

export async function refreshSnapshot(apply: () => boolean) {
  const sessionId = chat.sessionId
  if (!sessionId) return
  await sendRequest('session/snapshot', { sessionId }, (snap) => {
    if (apply()) applySnapshot(sessionId, snap)
  })
}

export function installChatHooks() {
  setHooks({ openChat, refreshPendingWork, refreshSessionList, refreshSnapshot })
}
