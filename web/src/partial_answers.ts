// What the answer of a running turn has said so far, kept by the shell while
// it streams. The kernel records an answer once it is complete; when the
// process is killed in the middle of one, the chat's card for the cut turn
// shows what had streamed. The shell keeps one record per chat in the store
// "answers": a list of {requestId, text}, the answers of the cut turns whose
// cards are shown and the one streaming now.
import { reactive, toRaw } from 'vue'
import { chat, type PendingWork } from './state'
import { invoke } from './bridge'
import { inTurn } from './page_files'

export interface KeptAnswer {
  requestId: string
  text: string
}

// How long streamed text waits before it goes to the shell: what a kill
// takes at most.
export const ANSWER_WRITE_MS = 300

// The answers of the shown chat's cut turns.
export const cutAnswers = reactive({ sessionId: '', entries: [] as KeptAnswer[] })

let timer: ReturnType<typeof setTimeout> | undefined
// The chat whose answer grew since its last write, and the request it
// answers.
let live: { sessionId: string; requestId: string } | null = null
// The chats whose streamed answer this page load has written.
const written = new Set<string>()

// The running turn's answer: the agent's messages after the last message of
// the user, whose request the turn answers.
function streamed(): KeptAnswer | null {
  const items = toRaw(chat.items)
  let at = items.length - 1
  while (at >= 0 && items[at].kind !== 'userMessage') at--
  const requestId = at >= 0 ? String(items[at].requestId ?? '') : ''
  if (!requestId) return null
  const parts: string[] = []
  for (let i = at + 1; i < items.length; i++) {
    const text = items[i].kind === 'agentMessage' ? String(items[i].text ?? '').trim() : ''
    if (text) parts.push(text)
  }
  return { requestId, text: parts.join('\n\n') }
}

function parse(v: unknown): KeptAnswer[] {
  if (typeof v !== 'string') return []
  try {
    const list = JSON.parse(v)
    return Array.isArray(list)
      ? list.filter((e) => typeof e?.requestId === 'string' && typeof e?.text === 'string')
      : []
  } catch {
    return []
  }
}

function write(sessionId: string, entries: KeptAnswer[]): Promise<unknown> {
  const value = entries.length ? JSON.stringify(entries) : null
  return inTurn(
    () => invoke('page_write', { writes: [{ store: 'answers', key: sessionId, value }] }),
    `answers\n${sessionId}`,
  )
}

function cutOf(sessionId: string): KeptAnswer[] {
  return cutAnswers.sessionId === sessionId ? cutAnswers.entries.map((e) => ({ ...e })) : []
}

// Writes the streamed answer now. A write that fails is let go: the answer
// is on the screen, and the kernel records it once complete.
export function flushAnswer() {
  clearTimeout(timer)
  timer = undefined
  const grew = live
  live = null
  if (!grew || grew.sessionId !== chat.sessionId || !chat.running) return
  const now = streamed()
  if (!now || now.requestId !== grew.requestId || !now.text) return
  const entries = cutOf(grew.sessionId).filter((e) => e.requestId !== now.requestId)
  written.add(grew.sessionId)
  write(grew.sessionId, [...entries, now]).catch(() => {})
}

// The running turn's answer grew: it goes to the shell within a moment.
export function answerGrew() {
  if (!chat.running || !chat.sessionId) return
  if (!live) {
    const now = streamed()
    if (!now) return
    live = { sessionId: chat.sessionId, requestId: now.requestId }
  }
  if (timer === undefined) timer = setTimeout(flushAnswer, ANSWER_WRITE_MS)
}

// A turn of the chat ended: the kernel has recorded its answer, and only the
// cut turns' answers stay.
export function answerEnded(sessionId: string) {
  if (live?.sessionId === sessionId) {
    clearTimeout(timer)
    timer = undefined
    live = null
  }
  // What an earlier load wrote goes when the chat's cards are listed next.
  if (!written.delete(sessionId)) return
  write(sessionId, cutOf(sessionId)).catch(() => {})
}

// Reads the answers of the chat's cut turns, as its cards are listed; the
// answers of turns no card shows any more go, unless one may be streaming.
export async function loadCutAnswers(sessionId: string, pending: PendingWork[]) {
  const cut = new Set(pending.filter((p) => p.state !== 'queued' && p.requestId).map((p) => p.requestId))
  let kept: KeptAnswer[]
  try {
    kept = parse(await inTurn(() => invoke('page_read', { store: 'answers', key: sessionId })))
  } catch {
    return
  }
  if (chat.sessionId !== sessionId) return
  const entries = kept.filter((e) => cut.has(e.requestId))
  Object.assign(cutAnswers, { sessionId, entries })
  if (entries.length < kept.length && !chat.running) write(sessionId, entries).catch(() => {})
}

// A cut turn's card was dismissed: its answer goes.
export function forgetCutAnswer(sessionId: string, requestId: string) {
  if (cutAnswers.sessionId !== sessionId) return
  cutAnswers.entries = cutAnswers.entries.filter((e) => e.requestId !== requestId)
  write(sessionId, cutOf(sessionId)).catch(() => {})
}

export function cutAnswerOf(sessionId: string, requestId: string | undefined): string {
  if (!requestId || cutAnswers.sessionId !== sessionId) return ''
  return cutAnswers.entries.find((e) => e.requestId === requestId)?.text ?? ''
}
