// The open chat: opening it in the kernel with the session options, keeping
// its timeline, recovery cards and model in step, stopping its turn and
// reading its replies aloud.
import { nextTick, reactive, watch } from 'vue'
import {
  chat, chatModel, kernelInfo, lists, searchMark, ui, work, showAlert, type Item, type PendingWork,
} from './state'
import { sendRequest } from './kernel'
import { setHooks } from './chat_hooks'
import { locale } from './i18n'
import { KEYS, writeKey } from './storage'
import { approvalOn } from './prefs'
import { chatSessionOptions } from './chat_options'
import { findChatModel, type ModelChoice } from './models'
import { choices, defaultModel, setChatModel } from './providers'
import { emptyDraft, loadDraft, type Draft } from './drafts'
import { bindDraft, checkShareInbox, composer, composerField, saveComposerDraft } from './composer'
import { answerAttachmentRequest } from './attachment_store'
import { reading, readCounter, speak, stopSpeech, SpeechUnavailable } from './speech'
import { jumpToMatch, scrollToEnd } from './timeline_view'
import { forgetCutAnswer, loadCutAnswers } from './partial_answers'

// Before a chat's own model is known, the options take the choice that
// carries the model name the session list shows for it.
function listedChoice(sessionId: string): ModelChoice | null {
  const s = lists.sessions.find((x) => x.id === sessionId)
  const name = typeof s?.model === 'string' ? s.model : ''
  if (!name) return null
  return choices.value.find((c) => c.name === name || name.startsWith(c.name + '@')) ?? null
}

export async function openChat(sessionId: string, query = '', matchItemId = '') {
  chat.lastReply = null
  stopReading()
  ui.panel = ''
  searchMark.itemId = ''
  let draft: Draft
  try {
    draft = await loadDraft(sessionId)
  } catch (e) {
    draft = emptyDraft()
    showAlert(e)
  }
  if (!sessionId) {
    writeKey(KEYS.lastChat, '')
    bindDraft('', draft)
    work.pending = []
    chat.turnId = ''
    chat.running = false
    chat.sessionId = ''
    chat.approvals = []
    chat.items = []
    setChatModel(defaultModel())
    scrollToEnd()
    return
  }
  const r = await sendRequest('session/resume', {
    sessionId,
    refresh: chatSessionOptions(listedChoice(sessionId)),
  })
  if (typeof r?.workspace === 'string' && r.workspace !== kernelInfo.workspace && kernelInfo.workspace) {
    await sendRequest('session/configure', { sessionId, workspace: kernelInfo.workspace })
  }
  chat.sessionId = sessionId
  writeKey(KEYS.lastChat, sessionId)
  bindDraft(sessionId, draft)
  work.pending = []
  chat.items = []
  chat.approvals = []
  chat.turnId = typeof r?.turnId === 'string' ? r.turnId : ''
  chat.running = chat.turnId !== ''
  const choice = findChatModel(choices.value, r?.providerId, r?.model)
  setChatModel(choice, r?.providerId ?? 0, r?.model ?? '')
  if (!chat.running && choice && choice.name !== r?.model) {
    await sendRequest('session/configure', {
      sessionId,
      model: { providerId: choice.provider, model: choice.name, reasoningEffort: r?.reasoningEffort ?? '' },
    })
  }
  // With the setting on, an open chat is made to ask again; with it off the
  // options above carried the default policy.
  if (!chat.running && approvalOn()) {
    await sendRequest('session/configure', { sessionId, approvalPolicy: 'always' })
  }
  await loadSnapshot(sessionId, true)
  await refreshPendingWork(sessionId)
  if (query) await jumpToMatch(query, matchItemId)
  else scrollToEnd()
}

// Re-applies the options to the open chat.
export async function reapplyOptions() {
  if (!chat.sessionId) return
  await sendRequest('session/resume', { sessionId: chat.sessionId, refresh: chatSessionOptions() })
}

export function applySnapshot(snap: any) {
  const turnId = typeof snap?.turnId === 'string' ? snap.turnId : ''
  const items: Item[] = Array.isArray(snap?.items) ? [...snap.items] : []
  for (const live of Array.isArray(snap?.liveItems) ? snap.liveItems : []) items.push({ ...live, turnId })
  chat.items = items
  chat.turnId = turnId
  chat.running = turnId !== ''
  if (!chat.running) chat.lastReply = null
  chat.approvals = Array.isArray(snap?.approvals) ? snap.approvals : []
  void sendPendingInterrupt().catch(showAlert)
}

// Replaces the timeline from "session/snapshot". Unless forced, nothing is
// asked while an action runs; held tells the caller when an answer was held
// back because one started meanwhile.
export async function loadSnapshot(sessionId = chat.sessionId, forced = false, held?: () => void) {
  if (!sessionId) return
  if (!forced && ui.busy) return
  await sendRequest('session/snapshot', { sessionId }, (snap) => {
    if (chat.sessionId !== sessionId) return
    if (!forced && ui.busy) {
      held?.()
      return
    }
    applySnapshot(snap)
  })
}

let workSeq = 0

export async function refreshPendingWork(sessionId = chat.sessionId) {
  const seq = ++workSeq
  if (!sessionId) return
  const r = await sendRequest('session/work', { sessionId })
  if (seq !== workSeq || chat.sessionId !== sessionId) return
  const queued = new Set<string>(Array.isArray(r?.queuedRequestIds) ? r.queuedRequestIds : [])
  const pending: PendingWork[] = Array.isArray(r?.pending) ? r.pending : []
  work.pending = pending.filter((p) => !p.requestId || !queued.has(p.requestId))
  await loadCutAnswers(sessionId, work.pending)
}

export const FOLLOW_UP =
  '请核对上次执行的结果，只继续尚未完成的步骤。发送或写入操作若无法确认结果，请先询问我。'
// The follow-up of a turn cut while it only answered: no tool ran.
export const ANSWER_FOLLOW_UP = '上次的回答中断了，请接着回答。'

export async function resolvePendingWork(record: PendingWork, go: boolean, followUp: string) {
  if (go && record.state !== 'queued') {
    if (!composer.text.includes(followUp)) {
      const base = composer.text.replace(/\s+$/, '')
      composer.text = base ? `${base}\n${followUp}` : followUp
    }
    await saveComposerDraft()
    await nextTick()
    composerField.value?.focus()
    return
  }
  const sessionId = chat.sessionId
  await sendRequest('session/recover', {
    sessionId,
    requestId: record.requestId ?? '',
    turnId: record.turnId ?? '',
    action: go ? 'resume' : 'dismiss',
  })
  if (!go && record.requestId) forgetCutAnswer(sessionId, record.requestId)
  await refreshPendingWork(sessionId)
}

// The items a recovery card lists: after the user message of its request,
// up to the next user message, the tool steps with a result, artifacts or a
// failure.
export function recordedSteps(record: PendingWork, items: Item[]): Item[] {
  if (!record.requestId) return []
  const at = items.findIndex((i) => i.kind === 'userMessage' && i.requestId === record.requestId)
  if (at < 0) return []
  const out: Item[] = []
  for (let i = at + 1; i < items.length; i++) {
    const it = items[i]
    if (it.kind === 'userMessage') break
    const artifacts = Array.isArray(it.artifacts) ? it.artifacts.length : 0
    if (it.toolName && (it.toolResult || artifacts > 0 || it.toolFailed)) out.push(it)
  }
  return out
}

// A stop the user asked for; "turn/interrupt" goes out once per request.
export const stop = reactive({ pending: null as { sent: boolean } | null })

export async function requestStop() {
  if (composer.preparing) {
    composer.preparing.abort()
    return
  }
  if (chat.running && !stop.pending) {
    stop.pending = { sent: false }
    await sendPendingInterrupt()
  }
}

export async function sendPendingInterrupt() {
  const token = stop.pending
  if (!token || !chat.turnId || token.sent) return
  token.sent = true
  const sessionId = chat.sessionId
  try {
    const r = await sendRequest('turn/interrupt', { sessionId, turnId: chat.turnId })
    if (r?.interrupted === false && stop.pending === token) {
      stop.pending = null
      await loadSnapshot(sessionId, true)
    }
  } catch (e) {
    if (stop.pending === token) stop.pending = null
    throw e
  }
}

watch(
  () => chat.running,
  (running) => {
    if (!running) stop.pending = null
  },
)

// Reading aloud.

export function stopReading() {
  stopSpeech()
}

export function toggleAutoRead(on: boolean) {
  reading.auto = on
  writeKey(KEYS.autoRead, on ? 'on' : 'off')
  if (!on) {
    stopReading()
    return
  }
  if (chat.running) return
  const last = [...chat.items].reverse().find((i) => i.kind === 'agentMessage' && typeof i.text === 'string' && i.text.trim())
  if (last) void readAloud(last.id)
}

const BLOCKS = new Set(['P', 'LI', 'PRE', 'BLOCKQUOTE', 'TR', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'BR', 'DIV'])

// The text of a shown reply, each block on a line of its own. Built from
// the nodes, not from the layout: a reply out of sight has no layout.
export function spokenText(el: Element): string {
  let out = ''
  const walk = (n: Node) => {
    if (n.nodeType === Node.TEXT_NODE) {
      out += n.textContent ?? ''
      return
    }
    for (const c of Array.from(n.childNodes)) walk(c)
    if (n instanceof Element && BLOCKS.has(n.tagName)) out += '\n'
  }
  walk(el)
  return out.replace(/\n{2,}/g, '\n')
}

export async function readAloud(itemId: string) {
  stopReading()
  const stamp = readCounter()
  await nextTick()
  if (stamp !== readCounter() || !reading.auto) return
  const el = document.querySelector<HTMLElement>(`[data-reply-id="${CSS.escape(itemId)}"]`)
  const text = el ? spokenText(el).trim() : ''
  if (!text) return
  reading.active = true
  try {
    await speak(text, locale.value, stamp)
  } catch (e) {
    if (stamp === readCounter()) {
      if (e instanceof SpeechUnavailable) showAlert(e.message)
      else showAlert('朗读失败：' + (e instanceof Error ? e.message : String(e)))
    }
  } finally {
    if (stamp === readCounter()) reading.active = false
  }
}

export async function refreshSessionList() {
  const r = await sendRequest('session/list')
  lists.sessions = Array.isArray(r?.sessions) ? r.sessions : []
}

export function installChatHooks() {
  setHooks({
    checkShareInbox,
    answerAttachmentRequest,
    openChat: (id: string) => openChat(id),
    refreshPendingWork: () => refreshPendingWork(),
    refreshSessionList,
    sendPendingInterrupt,
    stopReading,
    readAloud: (_turnId: string, itemId: string) => {
      if (reading.auto) void readAloud(itemId)
    },
    refreshSnapshot: async (apply: () => boolean) => {
      let heldBack = false
      await loadSnapshot(chat.sessionId, false, () => {
        heldBack = true
      })
      if (heldBack) apply()
    },
  })
}
