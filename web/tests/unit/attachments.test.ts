// @vitest-environment node
// The per-chat attachment store and the answers to "attachment/request";
// the reader's worker and its time limit, with a worker that is told what to
// answer.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import {
  answerAttachmentRequest, setDocumentReader, storeAttachments,
} from '../../src/attachment_store'
import { readDocument, READ_LIMIT_MS } from '../../src/reader/reader'
import type { FakeBridge } from './fake_bridge'
import { usePageStore } from './fake_page_store'

const A = 'a'.repeat(32)
const B = 'b'.repeat(32)
const file = (name: string, text = 'hello') => new File([text], name)

let b: FakeBridge
beforeEach(() => {
  ;({ b } = usePageStore())
})

describe('attachment store', () => {
  test('lists a chat’s attachments by id and reads one through the reader', async () => {
    expect(await answerAttachmentRequest({ sessionId: 's_1' })).toEqual({ text: '[]' })
    await storeAttachments('s_1', [
      { id: B, file: file('b.txt', 'bbbb'), name: 'b (1).txt' },
      { id: A, file: file('a.md'), name: 'a.md' },
    ])
    await storeAttachments('s_2', [{ id: 'c'.repeat(32), file: file('c.txt'), name: 'c.txt' }])
    const list = JSON.parse((await answerAttachmentRequest({ sessionId: 's_1', mode: 'index' })).text)
    expect(list).toEqual([
      { id: A, name: 'a.md', size: 5 },
      { id: B, name: 'b (1).txt', size: 4 },
    ])
    const seen: unknown[] = []
    setDocumentReader(async (f, query) => {
      seen.push([f.size, query])
      return { text: 'Document section index', truncated: false, sections: [], total: 0 }
    })
    const answer = await answerAttachmentRequest({ sessionId: 's_1', attachmentId: B, mode: 'read', section: 2, offset: 4, limit: 8 })
    expect(JSON.parse(answer.text)).toEqual({ text: 'Document section index', truncated: false, sections: [], total: 0 })
    expect(seen).toEqual([[4, { mode: 'read', section: 2, offset: 4, limit: 8 }]])
    await expect(answerAttachmentRequest({ sessionId: 's_2', attachmentId: A, mode: 'index' })).rejects.toThrow('此会话中找不到附件')
    // Each file went to the shell once, though a chat may name it again.
    await storeAttachments('s_1', [{ id: A, file: file('a.md'), name: 'a.md' }])
    expect(b.calls.filter((c) => c.cmd === 'page_file_put').map((c) => c.args.id)).toEqual([B, A, 'c'.repeat(32)])
  })

  test.each([
    ['an id that is no attachment id', { sessionId: 's_1', attachmentId: '../../etc/passwd' }],
    ['no chat', { attachmentId: A }],
    ['another chat', { sessionId: 's_9', attachmentId: A }],
  ])('%s is not found', async (_, params) => {
    await storeAttachments('s_1', [{ id: A, file: file('a.md'), name: 'a.md' }])
    await expect(answerAttachmentRequest(params)).rejects.toThrow('此会话中找不到附件')
    expect(b.calls.some((c) => c.cmd === 'page_file')).toBe(false)
  })
})

// A worker that answers what the test says, or nothing.
class FakeWorker {
  static made: FakeWorker[] = []
  onmessage: ((ev: MessageEvent) => void) | null = null
  onerror: ((ev: ErrorEvent) => void) | null = null
  posted: unknown[] = []
  terminated = false
  constructor(private answer: (w: FakeWorker, msg: any) => void) {
    FakeWorker.made.push(this)
  }
  postMessage(msg: unknown) {
    this.posted.push(msg)
    queueMicrotask(() => this.answer(this, msg))
  }
  terminate() {
    this.terminated = true
  }
  reply(data: unknown) {
    this.onmessage?.({ data } as MessageEvent)
  }
  fail(message: string) {
    this.onerror?.({ message, preventDefault() {} } as unknown as ErrorEvent)
  }
}

describe('document worker', () => {
  afterEach(() => {
    vi.useRealTimers()
    FakeWorker.made = []
  })
  const spawn = (answer: (w: FakeWorker, msg: any) => void) => () => new FakeWorker(answer) as unknown as Worker

  test('each request gets a worker of its own that ends with its one answer', async () => {
    const f = file('a.txt')
    const ok = readDocument(f, { mode: 'index' }, { spawn: spawn((w) => w.reply({ result: { total: 1 } })) })
    await expect(ok).resolves.toEqual({ total: 1 })
    await expect(
      readDocument(f, {}, { spawn: spawn((w) => w.reply({ error: 'Invalid PDF file' })) }),
    ).rejects.toThrow('Invalid PDF file')
    await expect(readDocument(f, {}, { spawn: spawn((w) => w.fail('')) })).rejects.toThrow('无法解析文档')
    await expect(readDocument(f, {}, { spawn: spawn((w) => w.fail('boom')) })).rejects.toThrow('boom')
    expect(FakeWorker.made).toHaveLength(4)
    expect(FakeWorker.made.every((w) => w.terminated)).toBe(true)
    expect(FakeWorker.made[0].posted).toEqual([{ file: f, query: { mode: 'index' } }])
  })

  test('a worker that does not answer in time is terminated and the next request gets a new one', async () => {
    vi.useFakeTimers()
    const stuck = readDocument(file('x.pdf'), { mode: 'read' }, { spawn: spawn(() => {}) })
    const outcome: Promise<Error> = stuck.then(() => new Error("answered"), (e: Error) => e)
    await vi.advanceTimersByTimeAsync(READ_LIMIT_MS - 1)
    expect(FakeWorker.made[0].terminated).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect((await outcome).message).toBe('文档解析超时')
    expect(FakeWorker.made[0].terminated).toBe(true)
    // A late answer of the old worker changes nothing.
    FakeWorker.made[0].reply({ result: 'late' })
    const next = readDocument(file('y.txt'), { mode: 'index' }, { spawn: spawn((w) => w.reply({ result: 'fresh' })) })
    await expect(next).resolves.toBe('fresh')
    expect(FakeWorker.made).toHaveLength(2)
  })
})
