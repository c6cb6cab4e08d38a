import { describe, expect, it } from 'vitest'
import { SocketBridge, tokenFromHash, IPC_CLOSED, reloadOnNewToken } from '../../src/bridge'

// A WebSocket stand-in driven by the test as the shell.
class FakeSocket {
  sent: any[] = []
  onopen: (() => void) | null = null
  onmessage: ((ev: { data: string }) => void) | null = null
  onclose: ((ev: { reason: string }) => void) | null = null
  constructor(public url: string) {
    queueMicrotask(() => this.onopen?.())
  }
  send(text: string) {
    this.sent.push(JSON.parse(text))
  }
  reply(obj: unknown) {
    this.onmessage?.({ data: JSON.stringify(obj) })
  }
  close(reason = '') {
    this.onclose?.({ reason })
  }
}

const flush = () => new Promise((r) => setTimeout(r, 0))

function make() {
  let sock: FakeSocket | null = null
  const b = new SocketBridge('ws://127.0.0.1:5/ipc', 'tok', (u) => {
    sock = new FakeSocket(u)
    return sock as unknown as WebSocket
  })
  return { b, sock: () => sock! }
}

describe('tokenFromHash', () => {
  it('reads t from the fragment', () => {
    expect(tokenFromHash('#t=abc123')).toBe('abc123')
    expect(tokenFromHash('#x=1&t=ff')).toBe('ff')
    expect(tokenFromHash('')).toBe('')
  })
})

describe('reloadOnNewToken', () => {
  it('loads the page again when the address gets another token, and only then', () => {
    const listeners: (() => void)[] = []
    const win = {
      location: { hash: '#t=old', reload: () => reloads++ },
      addEventListener: (_: string, f: () => void) => listeners.push(f),
      removeEventListener: () => listeners.splice(0),
    }
    let reloads = 0
    const stop = reloadOnNewToken(win as unknown as Window)
    const change = (hash: string) => {
      win.location.hash = hash
      for (const f of listeners) f()
    }
    change('#t=old&x=1')
    expect(reloads).toBe(0)
    change('#t=new')
    expect(reloads).toBe(1)
    stop()
    change('#t=other')
    expect(reloads).toBe(1)
  })
})

describe('SocketBridge', () => {
  it('authenticates first, then numbers calls and maps results', async () => {
    const { b, sock } = make()
    const p = b.invoke('kernel_start')
    await flush()
    expect(sock().sent).toEqual([{ token: 'tok' }])
    sock().reply({ type: 'ready', releaseFeed: 'http://127.0.0.1:9/downloads/latest.json' })
    await flush()
    const q = b.invoke('kernel_send', { frame: '{}' })
    await flush()
    expect(sock().sent.slice(1)).toEqual([
      { type: 'invoke', id: 1, cmd: 'kernel_start', args: {} },
      { type: 'invoke', id: 2, cmd: 'kernel_send', args: { frame: '{}' } },
    ])
    sock().reply({ type: 'result', id: 2, ok: false, error: 'kernel unavailable' })
    sock().reply({ type: 'result', id: 1, ok: true, value: '/w' })
    await expect(p).resolves.toBe('/w')
    await expect(q).rejects.toThrow('kernel unavailable')
    await expect(b.releaseFeed()).resolves.toBe('http://127.0.0.1:9/downloads/latest.json')
  })

  it('delivers events to their listener', async () => {
    const { b, sock } = make()
    const got: unknown[] = []
    const l = b.listen('kernel-frame', (p) => got.push(p))
    await flush()
    sock().reply({ type: 'ready', releaseFeed: '' })
    await flush()
    expect(sock().sent[1]).toEqual({ type: 'invoke', id: 1, cmd: 'plugin:event|listen', args: { event: 'kernel-frame' } })
    sock().reply({ type: 'result', id: 1, ok: true, value: 7 })
    sock().reply({ type: 'event', event: 'kernel-frame', listener: 7, payload: '{"id":1}\n' })
    await l
    sock().reply({ type: 'event', event: 'kernel-frame', listener: 7, payload: 'two' })
    sock().reply({ type: 'event', event: 'kernel-frame', listener: 8, payload: 'other' })
    expect(got).toEqual(['{"id":1}\n', 'two'])
  })

  it('fails waiting and later calls when the socket closes', async () => {
    const { b, sock } = make()
    const p = b.invoke('x')
    await flush()
    sock().close('invalid token')
    await expect(p).rejects.toThrow(`${IPC_CLOSED}: invalid token`)
    await expect(b.invoke('y')).rejects.toThrow(IPC_CLOSED)
  })
})
