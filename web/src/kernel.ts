// The interface's only way to the kernel: starts it through the shell,
// numbers and sends JSON-RPC requests, matches responses, and routes the
// kernel's notifications and host requests.
import { reactive, toRaw } from 'vue'
import type { Bridge } from './bridge'
import { bridge } from './bridge'
import { APP_VERSION, CLIENT_NAME } from './version'
import { chat, errorText, showAlert, touchTimeline, type Frame, type Item } from './state'
import { hooks } from './chat_hooks'
import { answerEnded, answerGrew } from './partial_answers'

export const FRAME_EVENT = 'kernel-frame'
export const UNSUPPORTED_HOST_REQUEST = 'Unsupported mobile host request'

interface Pending {
  resolve: (v: any) => void
  reject: (e: Error) => void
  onResult?: (result: any) => void
}

export type MessageHandler = (frame: Frame) => void

export class KernelClient {
  private counter = 0
  private pending = new Map<number, Pending>()
  private handler: MessageHandler = () => {}

  constructor(private readonly shell: () => Bridge = bridge) {}

  pendingCount(): number {
    return this.pending.size
  }

  // Subscribes, starts the kernel and performs the "initialize" handshake.
  async startKernel(handler: MessageHandler): Promise<{ workspace: string; dataHome: string }> {
    this.handler = handler
    await this.shell().listen(FRAME_EVENT, (payload) => this.receive(payload))
    const workspace = await this.shell().invoke<string>('kernel_start')
    const result = await this.sendRequest('initialize', {
      clientName: CLIENT_NAME,
      clientVersion: APP_VERSION,
      liveTimeline: true,
    })
    return { workspace, dataHome: result?.dataHome ?? '' }
  }

  sendFrame(frame: Record<string, unknown>): Promise<unknown> {
    const text = JSON.stringify({ jsonrpc: '2.0', ...frame })
    return this.shell().invoke('kernel_send', { frame: text })
  }

  async sendRequest<T = any>(
    method: string,
    params: Record<string, unknown> = {},
    onResult?: (result: any) => void,
  ): Promise<T> {
    const id = ++this.counter
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve, reject, onResult })
      this.sendFrame({ id, method, params }).catch((e) => {
        this.pending.delete(id)
        reject(e instanceof Error ? e : new Error(errorText(e)))
      })
    })
  }

  // The "kernel-frame" listener.
  receive(payload: unknown) {
    let frame: Frame
    try {
      frame = JSON.parse(String(payload))
    } catch {
      return
    }
    if (!frame || typeof frame !== 'object') return
    if (typeof frame.method === 'string') {
      this.handler(frame)
      return
    }
    const id = frame.id as number
    const entry = this.pending.get(id)
    if (!entry) return
    this.pending.delete(id)
    if (frame.error) {
      entry.reject(new Error(frame.error.message))
      return
    }
    try {
      entry.onResult?.(frame.result)
    } catch (e) {
      entry.reject(e instanceof Error ? e : new Error(errorText(e)))
      return
    }
    entry.resolve(frame.result)
  }
}

export const kernel = new KernelClient()

export function sendRequest<T = any>(
  method: string,
  params?: Record<string, unknown>,
  onResult?: (result: any) => void,
): Promise<T> {
  return kernel.sendRequest<T>(method, params, onResult)
}

function answerHost(client: KernelClient, answer: Record<string, unknown>) {
  client.sendFrame(answer).catch(showAlert)
}

// Routes one notification or host request of the kernel.
export function routeKernelMessage(client: KernelClient, frame: Frame) {
  const method = frame.method as string
  const params = frame.params && typeof frame.params === 'object' ? frame.params : {}
  if (method === 'host/requestCancelled') {
    chat.approvals = chat.approvals.filter((a) => !sameId(a.id, params.id))
    return
  }
  if (frame.id !== undefined && frame.id !== null) {
    const id = frame.id
    if (method === 'attachment/request') {
      hooks.answerAttachmentRequest(params).then(
        (result) => answerHost(client, { id, result }),
        (e) => answerHost(client, { id, error: { code: -32602, message: errorText(e) } }),
      )
    } else if (method === 'approval/request') {
      if (params.sessionId === chat.sessionId && chat.sessionId !== '' &&
          !chat.approvals.some((a) => sameId(a.id, id))) {
        chat.approvals.push(frame)
      }
    } else {
      answerHost(client, { id, error: { code: -32601, message: UNSUPPORTED_HOST_REQUEST } })
    }
    return
  }
  if (typeof params.sessionId !== 'string' || params.sessionId !== chat.sessionId ||
      chat.sessionId === '') {
    return
  }
  if (method === 'session/queueUpdated' || method === 'turn/completed') {
    hooks.refreshPendingWork().catch(showAlert)
  }
  if (method === 'turn/started') {
    chat.turnId = typeof params.turnId === 'string' ? params.turnId : ''
    chat.running = true
    hooks.sendPendingInterrupt().catch(showAlert)
    return
  }
  if (method === 'turn/completed') {
    const turnId = typeof params.turnId === 'string' ? params.turnId : ''
    chat.turnId = ''
    chat.running = false
    answerEnded(params.sessionId)
    chat.approvals = chat.approvals.filter((a) => a.params?.turnId !== turnId)
    if (params.error) {
      showAlert(String(params.error))
    } else if (chat.lastReply && chat.lastReply.turnId === turnId) {
      hooks.readAloud(chat.lastReply.turnId, chat.lastReply.itemId)
    }
    chat.lastReply = null
    hooks.refreshSessionList().catch(showAlert)
    return
  }
  if (params.item && typeof params.item === 'object') {
    const item: Item = { ...params.item, turnId: params.turnId }
    if (item.kind === 'agentMessage') {
      chat.lastReply = { turnId: params.turnId ?? '', itemId: item.id }
    }
    const at = toRaw(chat.items).findIndex((i) => i.id === item.id)
    if (at >= 0) chat.items[at] = item
    else chat.items.push(item)
    touchTimeline()
    if (item.kind === 'agentMessage') answerGrew()
    return
  }
  if (method === 'item/delta') {
    // The raw item: only the timeline shows streamed text, and it follows
    // the signal below.
    const target = toRaw(chat.items).find((i) => i.id === params.itemId)
    if (target) {
      target.text = (target.text ?? '') + (params.delta ?? '')
      touchTimeline()
      if (target.kind === 'agentMessage') answerGrew()
    }
  }
}

export function handleKernelMessage(frame: Frame) {
  routeKernelMessage(kernel, frame)
}

function sameId(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b)
}

const answer = reactive({ sending: false })

export function isAnswering(): boolean {
  return answer.sending
}

// Answers the first pending approval; refused while another answer is sent.
export async function answerApproval(frame: Frame, approved: boolean, client: KernelClient = kernel) {
  if (answer.sending) return
  answer.sending = true
  try {
    await client.sendFrame({ id: frame.id, result: { approved, scope: 'once' } })
    chat.approvals = chat.approvals.filter((a) => a !== frame && !sameId(a.id, frame.id))
  } catch (e) {
    showAlert(e)
  } finally {
    answer.sending = false
  }
}
