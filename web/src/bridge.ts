/*
 * The page's link to the application shell.
 *
 * The shell serves this page on 127.0.0.1 and carries every command call and
 * event over one WebSocket at "/ipc" on the page's own origin. Messages are
 * JSON texts:
 *
 *   1. Handshake. The page's address carries the run's token in its fragment
 *      ("#t=TOKEN"); the fragment never reaches the network. The page's first
 *      message is {"token": TOKEN}. The shell answers
 *      {"type": "ready", "releaseFeed": URL} and from then on serves calls, or
 *      closes the socket (code 1008) on a wrong token, a token that does not
 *      come within a few seconds, a foreign Origin or a foreign Host. One page
 *      is served at a time: a newly authenticated page takes the place of the
 *      previous one, whose socket is closed. A page that reads so little that
 *      the shell holds too much for it is closed (code 1013).
 *   2. Calls. Page: {"type": "invoke", "id": N, "cmd": NAME, "args": {...}},
 *      N numbered by the page. Shell: {"type": "result", "id": N, "ok": true,
 *      "value": V} or {"type": "result", "id": N, "ok": false, "error": TEXT}.
 *      NAME is a shell command ("kernel_start") or a plugin command
 *      ("plugin:opener|open_url"); the shell checks plugin commands against the
 *      window's grants before they run.
 *   3. Events. "plugin:event|listen" {"event": NAME} answers a listener id L;
 *      the shell then sends {"type": "event", "event": NAME, "listener": L,
 *      "payload": P} for every emission, until "plugin:event|unlisten"
 *      {"event": NAME, "eventId": L}. The shell registers a listener before it
 *      reads the page's next message, so a listener is in place before any
 *      call made after it.
 *
 *   4. The system's interface. The shell draws its own alerts over the page:
 *      {"type": "alert", "alert": A, "title": T, "message": M, "actions":
 *      [{"title": T, "style": "cancel" | "default"}, ...]}, then
 *      {"type": "alertMessage", "alert": A, "message": M} when its text
 *      changes and {"type": "alertDismiss", "alert": A} when it goes. The page
 *      answers a tapped button with {"type": "alertAction", "alert": A,
 *      "action": INDEX} (the alert is gone from then on) and tells whether it
 *      is seen with {"type": "appState", "visible": BOOL}; a page that says
 *      nothing counts as seen.
 *   5. Stopping. A shell asked to stop sends {"type": "stopping"} and keeps
 *      serving until the page answers {"type": "saved"}, once the writes it
 *      has on their way are done, or until a few seconds have passed.
 *
 * There is no reconnection: when the socket closes, waiting calls fail and
 * later calls fail at once. A new token in the address (the app started
 * again and its new address opened in this tab) loads the page anew.
 */

export type EventHandler = (payload: unknown) => void

export interface Bridge {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>
  listen(event: string, handler: EventHandler): Promise<() => void>
  // The release feed's document address the shell names in its handshake.
  releaseFeed(): Promise<string>
  // Calls handler once when the link to the shell is lost, with the reason.
  onClosed?(handler: (reason: string) => void): void
  // The system's interface: the shell's alerts, and the page's answers and
  // state.
  onHostMessage?(handler: (msg: HostMessage) => void): void
  postHostMessage?(msg: HostMessage): Promise<void>
}

export type HostMessage = { type: string; [member: string]: unknown }

const HOST_MESSAGES = new Set(['alert', 'alertMessage', 'alertDismiss', 'stopping'])

interface Waiter {
  resolve: (v: unknown) => void
  reject: (e: Error) => void
  // Runs synchronously with the answer, before any later message.
  onValue?: (v: unknown) => void
}

export const IPC_CLOSED = 'IPC connection closed'

export function tokenFromHash(hash: string): string {
  const params = new URLSearchParams(hash.replace(/^#/, ''))
  return params.get('t') ?? ''
}

// Opening the address of a new run in the same tab changes only the part
// after "#", which loads nothing by itself: the page is loaded again so that
// it connects with the new token.
export function reloadOnNewToken(win: Window = window): () => void {
  const token = tokenFromHash(win.location.hash)
  const onChange = () => {
    if (tokenFromHash(win.location.hash) !== token) win.location.reload()
  }
  win.addEventListener('hashchange', onChange)
  return () => win.removeEventListener('hashchange', onChange)
}

type SocketFactory = (url: string) => WebSocket

export class SocketBridge implements Bridge {
  private socket: WebSocket | null = null
  private opened: Promise<void> | null = null
  private feed = ''
  private closedReason = ''
  private nextId = 0
  private waiting = new Map<number, Waiter>()
  private handlers = new Map<number, EventHandler>()
  private closeHandlers: ((reason: string) => void)[] = []
  private hostHandler: ((msg: HostMessage) => void) | null = null

  constructor(
    private readonly url: string,
    private readonly token: string,
    private readonly makeSocket: SocketFactory = (u) => new WebSocket(u),
  ) {}

  private connect(): Promise<void> {
    if (this.opened) return this.opened
    this.opened = new Promise<void>((resolve, reject) => {
      let ready = false
      const ws = this.makeSocket(this.url)
      this.socket = ws
      ws.onopen = () => ws.send(JSON.stringify({ token: this.token }))
      ws.onmessage = (ev: MessageEvent) => {
        let msg: any
        try {
          msg = JSON.parse(String(ev.data))
        } catch {
          return
        }
        if (!ready) {
          if (msg && msg.type === 'ready') {
            ready = true
            this.feed = typeof msg.releaseFeed === 'string' ? msg.releaseFeed : ''
            resolve()
          }
          return
        }
        this.dispatch(msg)
      }
      ws.onclose = (ev: CloseEvent) => {
        this.closedReason = ev.reason ? `${IPC_CLOSED}: ${ev.reason}` : IPC_CLOSED
        this.socket = null
        if (!ready) reject(new Error(this.closedReason))
        for (const w of this.waiting.values()) w.reject(new Error(this.closedReason))
        this.waiting.clear()
        this.handlers.clear()
        for (const h of this.closeHandlers.splice(0)) h(this.closedReason)
      }
    })
    return this.opened
  }

  private dispatch(msg: any) {
    if (!msg || typeof msg !== 'object') return
    if (msg.type === 'result') {
      const w = this.waiting.get(msg.id)
      if (!w) return
      this.waiting.delete(msg.id)
      if (msg.ok) {
        w.onValue?.(msg.value ?? null)
        w.resolve(msg.value ?? null)
      }
      else w.reject(new Error(typeof msg.error === 'string' ? msg.error : String(msg.error)))
    } else if (msg.type === 'event') {
      const h = this.handlers.get(msg.listener)
      if (h) h(msg.payload)
    } else if (HOST_MESSAGES.has(msg.type)) {
      this.hostHandler?.(msg)
    }
  }

  onHostMessage(handler: (msg: HostMessage) => void) {
    this.hostHandler = handler
  }

  async postHostMessage(msg: HostMessage): Promise<void> {
    await this.connect()
    this.socket?.send(JSON.stringify(msg))
  }

  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.call<T>(cmd, args)
  }

  private async call<T>(
    cmd: string,
    args: Record<string, unknown>,
    onValue?: (v: unknown) => void,
  ): Promise<T> {
    await this.connect()
    const ws = this.socket
    if (!ws) throw new Error(this.closedReason || IPC_CLOSED)
    const id = ++this.nextId
    return new Promise<T>((resolve, reject) => {
      this.waiting.set(id, { resolve: resolve as (v: unknown) => void, reject, onValue })
      ws.send(JSON.stringify({ type: 'invoke', id, cmd, args }))
    })
  }

  async listen(event: string, handler: EventHandler): Promise<() => void> {
    // The shell answers before it sends any event to the new listener; the
    // handler is bound while that answer is handled, so none is missed.
    const id = await this.call<number>('plugin:event|listen', { event }, (v) => {
      this.handlers.set(v as number, handler)
    })
    return () => {
      this.handlers.delete(id)
      void this.invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {})
    }
  }

  onClosed(handler: (reason: string) => void) {
    if (this.closedReason) handler(this.closedReason)
    else this.closeHandlers.push(handler)
  }

  async releaseFeed(): Promise<string> {
    await this.connect()
    return this.feed
  }
}

let current: Bridge | null = null

// The bridge of this page; tests install their own with setBridge.
export function bridge(): Bridge {
  if (!current) {
    const proto = location.protocol === 'https:' ? 'wss:' : 'ws:'
    current = new SocketBridge(`${proto}//${location.host}/ipc`, tokenFromHash(location.hash))
  }
  return current
}

export function setBridge(b: Bridge | null) {
  current = b
}

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return bridge().invoke<T>(cmd, args)
}

export function listen(event: string, handler: EventHandler): Promise<() => void> {
  return bridge().listen(event, handler)
}
