import type { Bridge, EventHandler } from '../../src/bridge'

// A shell stand-in: records calls, answers through a table of handlers and
// emits events to listeners like the real shell.
export class FakeBridge implements Bridge {
  calls: { cmd: string; args: Record<string, unknown> }[] = []
  listeners = new Map<string, EventHandler[]>()
  handlers: Record<string, (args: any) => unknown> = {}
  feed = 'http://127.0.0.1:1/downloads/latest.json'

  async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ cmd, args })
    const h = this.handlers[cmd]
    if (!h) throw new Error(`command ${cmd} not found`)
    return (await h(args)) as T
  }

  async listen(event: string, handler: EventHandler) {
    this.calls.push({ cmd: 'listen', args: { event } })
    const list = this.listeners.get(event) ?? []
    list.push(handler)
    this.listeners.set(event, list)
    return () => {}
  }

  async releaseFeed() {
    return this.feed
  }

  emit(event: string, payload: unknown) {
    for (const h of this.listeners.get(event) ?? []) h(payload)
  }

  // Frames the page sent through kernel_send, parsed.
  sent(): any[] {
    return this.calls.filter((c) => c.cmd === 'kernel_send').map((c) => JSON.parse(String(c.args.frame)))
  }
}

// A kernel that answers requests by method with a table of results.
export function fakeKernel(b: FakeBridge, results: Record<string, (params: any) => unknown>) {
  b.handlers.kernel_start = () => '/data/workspace'
  b.handlers.kernel_send = (args: any) => {
    const frame = JSON.parse(args.frame)
    if (frame.method && frame.id !== undefined) {
      const fn = results[frame.method]
      // A result may be a promise; a thrown error becomes an error frame.
      const reply = fn
        ? Promise.resolve()
            .then(() => fn(frame.params))
            .then(
              (result) => ({ jsonrpc: '2.0', id: frame.id, result }),
              (e) => ({ jsonrpc: '2.0', id: frame.id, error: { code: -32603, message: String(e?.message ?? e) } }),
            )
        : Promise.resolve({ jsonrpc: '2.0', id: frame.id, error: { code: -32601, message: 'method not found' } })
      void reply.then((r) => b.emit('kernel-frame', JSON.stringify(r) + '\n'))
    }
    return null
  }
}
