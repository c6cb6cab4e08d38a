// The answer a turn streams is kept by the shell until the turn ends, so
// the card of a turn cut by a kill can show it; answers no card shows go.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { usePageStore, type FakePageStore } from './fake_page_store'
import { whenStored } from '../../src/page_files'
import { chat } from '../../src/state'
import {
  ANSWER_WRITE_MS, answerEnded, answerGrew, cutAnswerOf, flushAnswer, loadCutAnswers,
} from '../../src/partial_answers'

let store: FakePageStore
const kept = () => {
  const v = store.records.get('answers\ns1')
  return v === undefined ? null : JSON.parse(String(v))
}
const user = (requestId: string) => ({ id: `u-${requestId}`, kind: 'userMessage', text: 'q', requestId })
const answer = (id: string, text: string) => ({ id, kind: 'agentMessage', text })
// Lets the timers and the store's queue run to their end.
async function settle() {
  await vi.advanceTimersByTimeAsync(ANSWER_WRITE_MS)
  const stored = whenStored()
  await vi.advanceTimersByTimeAsync(10)
  await stored
}

beforeEach(() => {
  vi.useFakeTimers()
  store = usePageStore().store
  Object.assign(chat, { sessionId: 's1', running: true, items: [] })
  answerEnded('s1')
})
afterEach(() => {
  flushAnswer()
  vi.useRealTimers()
})

describe('kept answers', () => {
  test.each([
    {
      name: 'a streaming answer is kept within a moment, all its messages',
      items: [user('r0'), answer('a0', 'done before'), user('r1'), answer('a1', 'first part'), answer('a2', 'second')],
      ends: false,
      kept: [{ requestId: 'r1', text: 'first part\n\nsecond' }],
    },
    { name: 'a turn that ends leaves nothing', items: [user('r1'), answer('a1', 'all of it')], ends: true, kept: null },
    { name: 'input without a request id keeps nothing', items: [{ ...user(''), requestId: undefined }, answer('a1', 'x')], ends: false, kept: null },
  ])('$name', async (c) => {
    chat.items = c.items as any
    answerGrew()
    expect(kept(), 'nothing before the moment passes').toBe(null)
    if (c.ends) {
      chat.running = false
      answerEnded('s1')
    }
    await settle()
    expect(kept()).toEqual(c.kept)
  })

  test('the cards read the answers of their cut turns; the others go', async () => {
    const entries = [{ requestId: 'cut', text: 'half' }, { requestId: 'gone', text: 'stale' }]
    store.records.set('answers\ns1', JSON.stringify(entries))
    chat.running = false
    const loaded = loadCutAnswers('s1', [{ requestId: 'cut', state: 'running' }, { requestId: 'gone', state: 'queued' }])
    await settle()
    await loaded
    await settle()
    expect(cutAnswerOf('s1', 'cut')).toBe('half')
    expect(cutAnswerOf('s1', 'gone')).toBe('')
    expect(kept()).toEqual([{ requestId: 'cut', text: 'half' }])

    // The next turn's answer is kept beside it, and its end leaves the cut
    // turn's answer.
    chat.running = true
    chat.items = [user('next'), answer('n1', 'new text')] as any
    answerGrew()
    await settle()
    expect(kept()).toEqual([{ requestId: 'cut', text: 'half' }, { requestId: 'next', text: 'new text' }])
    chat.running = false
    answerEnded('s1')
    await settle()
    expect(kept()).toEqual([{ requestId: 'cut', text: 'half' }])
  })
})
