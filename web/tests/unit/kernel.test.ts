import { describe, expect, it, beforeEach } from 'vitest'
import { FakeBridge, fakeKernel } from './fake_bridge'
import { KernelClient, routeKernelMessage, answerApproval } from '../../src/kernel'
import { chat } from '../../src/state'
import { setHooks, hooks } from '../../src/chat_hooks'

const flush = () => new Promise((r) => setTimeout(r, 0))

function frame(obj: object) {
  return JSON.stringify({ jsonrpc: '2.0', ...obj }) + '\n'
}

let b: FakeBridge
let client: KernelClient

beforeEach(() => {
  b = new FakeBridge()
  client = new KernelClient(() => b)
  Object.assign(chat, {
    sessionId: 's_1', items: [], running: false, turnId: '', approvals: [], lastReply: null, alert: '', ready: true,
  })
})

describe('startKernel', () => {
  it('listens before kernel_start and sends initialize as request 1', async () => {
    fakeKernel(b, { initialize: () => ({ version: '3.15.18', dataHome: '/data/private', tools: [] }) })
    const got = await client.startKernel(() => {})
    expect(got).toEqual({ workspace: '/data/workspace', dataHome: '/data/private' })
    expect(b.calls.map((c) => c.cmd)).toEqual(['listen', 'kernel_start', 'kernel_send'])
    expect(b.calls[0].args).toEqual({ event: 'kernel-frame' })
    expect(b.calls[1].args).toEqual({})
    expect(b.sent()[0]).toEqual({
      jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { clientName: 'norvel-mobile', clientVersion: '3.15.18', liveTimeline: true },
    })
    expect(Object.keys(JSON.parse(String(b.calls[2].args.frame)))[0]).toBe('jsonrpc')
  })

  it('rejects with the shell text when kernel_start fails', async () => {
    b.handlers.kernel_start = () => { throw new Error('Permission denied') }
    await expect(client.startKernel(() => {})).rejects.toThrow('Permission denied')
  })
})

describe('sendRequest', () => {
  beforeEach(async () => {
    b.handlers.kernel_send = () => null
    await b.listen('kernel-frame', (p) => client.receive(p))
  })

  it('matches responses by id and ignores strays and bad frames', async () => {
    const p1 = client.sendRequest('a')
    const p2 = client.sendRequest('b', { x: 1 })
    expect(b.sent().map((f) => f.id)).toEqual([1, 2])
    expect(b.sent()[0].params).toEqual({})
    b.emit('kernel-frame', frame({ id: 2, result: { two: true } }))
    b.emit('kernel-frame', frame({ id: 99, result: {} }))
    b.emit('kernel-frame', 'not json')
    b.emit('kernel-frame', frame({ id: 1, error: { code: -32602, message: 'invalid params' } }))
    await expect(p2).resolves.toEqual({ two: true })
    await expect(p1).rejects.toThrow('invalid params')
    b.emit('kernel-frame', frame({ id: 2, result: { again: true } }))
    expect(client.pendingCount()).toBe(0)
  })

  it('runs onResult while the frame is handled, before later frames', async () => {
    const order: string[] = []
    const p = client.sendRequest('session/snapshot', {}, () => order.push('snapshot'))
    b.emit('kernel-frame', frame({ id: 1, result: {} }))
    order.push('next frame')
    await p
    expect(order).toEqual(['snapshot', 'next frame'])
    const q = client.sendRequest('x', {}, () => { throw new Error('bad result') })
    b.emit('kernel-frame', frame({ id: 2, result: {} }))
    await expect(q).rejects.toThrow('bad result')
  })

  it('drops the pending entry when the send fails', async () => {
    b.handlers.kernel_send = () => { throw new Error('frame too large') }
    await expect(client.sendRequest('x')).rejects.toThrow('frame too large')
    expect(client.pendingCount()).toBe(0)
  })
})

describe('routing', () => {
  const route = (obj: object) => routeKernelMessage(client, JSON.parse(frame(obj)))

  beforeEach(() => {
    b.handlers.kernel_send = () => null
    setHooks({ refreshPendingWork: async () => {}, refreshSessionList: async () => {}, sendPendingInterrupt: async () => {} })
  })

  it('refuses host requests it does not serve', async () => {
    for (const method of ['userInput/request', 'appConfig/request', 'browser/request', 'computer/request', 'schedule/request']) {
      route({ id: 'request_7', method, params: { sessionId: 's_1' } })
    }
    await flush()
    const sent = b.sent()
    expect(sent).toHaveLength(5)
    for (const s of sent) {
      expect(s).toEqual({ jsonrpc: '2.0', id: 'request_7', error: { code: -32601, message: 'Unsupported mobile host request' } })
    }
  })

  it('answers every host request as this host does, open chat or not', async () => {
    setHooks({
      answerAttachmentRequest: async (p: any) => {
        if (!p.attachmentId) return { text: '[]' }
        throw new Error('无法解析文档')
      },
    })
    const table: [string, string, object | undefined][] = [
      ['userInput/request', 's_other', { code: -32601, message: 'Unsupported mobile host request' }],
      ['browser/request', 's_1', { code: -32601, message: 'Unsupported mobile host request' }],
      ['computer/request', 's_other', { code: -32601, message: 'Unsupported mobile host request' }],
      ['appConfig/request', 's_1', { code: -32601, message: 'Unsupported mobile host request' }],
      ['schedule/request', 's_other', { code: -32601, message: 'Unsupported mobile host request' }],
      ['attachment/request', 's_other', undefined],
    ]
    let id = 40
    for (const [method, sessionId, error] of table) {
      id++
      const before = b.sent().length
      route({ id, method, params: { sessionId, attachmentId: 'a1' } })
      await flush()
      const answer = b.sent().slice(before)
      expect(answer, method).toEqual([
        { jsonrpc: '2.0', id, error: error ?? { code: -32602, message: '无法解析文档' } },
      ])
    }
    route({ id: 50, method: 'attachment/request', params: { sessionId: 's_other' } })
    await flush()
    expect(b.sent().slice(-1)[0]).toEqual({ jsonrpc: '2.0', id: 50, result: { text: '[]' } })

    // An approval waits for the sheet, which answers once; a withdrawn one
    // is dropped unanswered.
    const before = b.sent().length
    route({ id: 51, method: 'approval/request', params: { sessionId: 's_1', turnId: 't_1', title: 'a' } })
    route({ id: 52, method: 'approval/request', params: { sessionId: 's_1', turnId: 't_1', title: 'b' } })
    await flush()
    expect(b.sent().length).toBe(before)
    expect(chat.approvals.map((a) => a.id)).toEqual([51, 52])
    await answerApproval(chat.approvals[0], true, client)
    expect(b.sent().slice(-1)[0]).toEqual({ jsonrpc: '2.0', id: 51, result: { approved: true, scope: 'once' } })
    route({ method: 'host/requestCancelled', params: { id: 52, method: 'approval/request' } })
    expect(chat.approvals).toEqual([])
    expect(b.sent().length).toBe(before + 1)
  })

  it('answers attachment requests for any chat, errors with -32602', async () => {
    setHooks({ answerAttachmentRequest: async (p: any) => ({ text: `read ${p.attachmentId}` }) })
    route({ id: 5, method: 'attachment/request', params: { sessionId: 's_other', attachmentId: 'a1' } })
    await flush()
    expect(b.sent()[0]).toEqual({ jsonrpc: '2.0', id: 5, result: { text: 'read a1' } })
    setHooks({ answerAttachmentRequest: async () => { throw new Error('此会话中找不到附件') } })
    route({ id: 6, method: 'attachment/request', params: { sessionId: 's_1' } })
    await flush()
    expect(b.sent()[1]).toEqual({ jsonrpc: '2.0', id: 6, error: { code: -32602, message: '此会话中找不到附件' } })
  })

  it('queues approvals of the open chat once and drops withdrawn ones', () => {
    const approval = { id: 'request_1', method: 'approval/request', params: { sessionId: 's_1', turnId: 't_1', title: 'x' } }
    route(approval)
    route(approval)
    route({ ...approval, id: 'request_2', params: { sessionId: 's_2', turnId: 't_9' } })
    route({ ...approval, id: 'request_3' })
    expect(chat.approvals.map((a) => a.id)).toEqual(['request_1', 'request_3'])
    route({ method: 'host/requestCancelled', params: { id: 'request_1', method: 'approval/request' } })
    expect(chat.approvals.map((a) => a.id)).toEqual(['request_3'])
    route({ method: 'turn/completed', params: { sessionId: 's_1', turnId: 't_1' } })
    expect(chat.approvals).toEqual([])
    expect(b.sent()).toEqual([])
  })

  it('applies items and deltas of the open chat only', () => {
    route({ method: 'item/delta', params: { sessionId: 's_1', turnId: 't_1', itemId: 'i1', delta: 'lost' } })
    route({ method: 'turn/started', params: { sessionId: 's_1', turnId: 't_1' } })
    expect(chat.running).toBe(true)
    expect(chat.turnId).toBe('t_1')
    route({ method: 'item/started', params: { sessionId: 's_1', turnId: 't_1', item: { id: 'i1', kind: 'agentMessage' } } })
    route({ method: 'item/delta', params: { sessionId: 's_1', turnId: 't_1', itemId: 'i1', delta: 'Hel' } })
    route({ method: 'item/delta', params: { sessionId: 's_1', turnId: 't_1', itemId: 'i1', delta: 'lo' } })
    route({ method: 'item/delta', params: { sessionId: 's_2', turnId: 't_1', itemId: 'i1', delta: '!!' } })
    route({ method: 'item/delta', params: { turnId: 't_1', itemId: 'i1', delta: '??' } })
    expect(chat.items).toEqual([{ id: 'i1', kind: 'agentMessage', text: 'Hello', turnId: 't_1' }])
    expect(chat.lastReply).toEqual({ turnId: 't_1', itemId: 'i1' })
    route({ method: 'item/completed', params: { sessionId: 's_1', turnId: 't_1', item: { id: 'i1', kind: 'agentMessage', text: 'Hello!' } } })
    expect(chat.items).toEqual([{ id: 'i1', kind: 'agentMessage', text: 'Hello!', turnId: 't_1' }])
  })

  it('ends a turn: error shows and nothing is read aloud', () => {
    const read: string[] = []
    let lists = 0
    let work = 0
    setHooks({
      readAloud: (t, i) => read.push(`${t}/${i}`),
      refreshSessionList: async () => { lists++ },
      refreshPendingWork: async () => { work++ },
    })
    chat.running = true
    chat.lastReply = { turnId: 't_1', itemId: 'i1' }
    route({ method: 'turn/completed', params: { sessionId: 's_1', turnId: 't_1', error: '模型服务不可用' } })
    expect(chat.alert).toBe('模型服务不可用')
    expect(read).toEqual([])
    expect(chat.lastReply).toBeNull()
    expect(chat.running).toBe(false)
    chat.lastReply = { turnId: 't_2', itemId: 'i2' }
    route({ method: 'turn/completed', params: { sessionId: 's_1', turnId: 't_2' } })
    expect(read).toEqual(['t_2/i2'])
    expect([lists, work]).toEqual([2, 2])
    route({ method: 'session/queueUpdated', params: { sessionId: 's_1' } })
    expect(work).toBe(3)
    setHooks({ readAloud: () => {} })
  })
})

describe('answerApproval', () => {
  it('sends scope once, removes it on success and keeps it on failure', async () => {
    const f = { id: 'request_4', method: 'approval/request', params: { sessionId: 's_1' } }
    chat.approvals = [f]
    b.handlers.kernel_send = () => { throw new Error('kernel unavailable') }
    await answerApproval(chat.approvals[0], true, client)
    expect(chat.approvals).toHaveLength(1)
    expect(chat.alert).toBe('Norvel 的内核没有运行。请刷新页面重试。')
    b.handlers.kernel_send = () => null
    const first = answerApproval(chat.approvals[0], false, client)
    const second = answerApproval(chat.approvals[0], true, client)
    await Promise.all([first, second])
    expect(b.sent().slice(-1)[0]).toEqual({ jsonrpc: '2.0', id: 'request_4', result: { approved: false, scope: 'once' } })
    expect(b.sent().filter((s) => s.result)).toHaveLength(2)
    expect(chat.approvals).toEqual([])
  })
})

void hooks
