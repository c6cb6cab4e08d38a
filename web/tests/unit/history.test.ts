import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { createHistorySearch, searchRequestId } from '../../src/history'

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

function kernel() {
  const sent: { method: string; params: any }[] = []
  const answers = new Map<string, (v: any) => void>()
  const fails = new Map<string, (e: Error) => void>()
  const send = (method: string, params: any) => {
    sent.push({ method, params })
    if (method === 'session/search/cancel') return Promise.resolve({ cancelled: true })
    return new Promise((resolve, reject) => {
      answers.set(params.requestId, resolve)
      fails.set(params.requestId, reject)
    })
  }
  return { sent, send, answers, fails }
}

describe('history search', () => {
  test('request ids are four unsigned 32-bit numbers', () => {
    expect(searchRequestId()).toMatch(/^\d{1,10}-\d{1,10}-\d{1,10}-\d{1,10}$/)
  })

  test('typing quickly sends one search, 180 ms after the last key', async () => {
    const k = kernel()
    const s = createHistorySearch(k.send)
    s.setQuery('a')
    vi.advanceTimersByTime(100)
    s.setQuery('ab')
    vi.advanceTimersByTime(100)
    s.setQuery('abc ')
    expect(s.state.searching).toBe(true)
    vi.advanceTimersByTime(179)
    expect(k.sent).toEqual([])
    vi.advanceTimersByTime(1)
    expect(k.sent).toHaveLength(1)
    expect(k.sent[0].method).toBe('session/search')
    expect(k.sent[0].params.keyword).toBe('abc')
    k.answers.get(k.sent[0].params.requestId)!({ sessions: [{ id: 's_1', title: 't', snippet: '…abc…' }] })
    await vi.runAllTimersAsync()
    expect(s.state.results).toHaveLength(1)
    expect(s.state.searching).toBe(false)
  })

  test('typing during a search cancels it and its late answer is not shown', async () => {
    const k = kernel()
    const s = createHistorySearch(k.send)
    s.setQuery('old')
    vi.advanceTimersByTime(180)
    const first = k.sent[0].params.requestId
    s.setQuery('new')
    expect(k.sent[1]).toEqual({ method: 'session/search/cancel', params: { requestId: first } })
    k.answers.get(first)!({ sessions: [{ id: 'stale' }] })
    await Promise.resolve()
    expect(s.state.results).toEqual([])
    vi.advanceTimersByTime(180)
    const second = k.sent[2].params.requestId
    k.fails.get(second)!(new Error('search unavailable'))
    await vi.runAllTimersAsync()
    expect(s.state.error).toBe('search unavailable')
  })

  test('clearing the query shows the list again without a request; leaving cancels', async () => {
    const k = kernel()
    const s = createHistorySearch(k.send)
    s.setQuery('x')
    s.setQuery('  ')
    vi.advanceTimersByTime(500)
    expect(k.sent).toEqual([])
    expect(s.state.searching).toBe(false)
    s.setQuery('y')
    vi.advanceTimersByTime(180)
    s.cancel()
    expect(k.sent.map((x) => x.method)).toEqual(['session/search', 'session/search/cancel'])
  })
})
