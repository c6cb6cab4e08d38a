// What the kernel client and the start-up call on the chat side. Each entry
// starts with a plain behaviour and is replaced by the chat's own modules.
import type { Frame } from './state'

export interface ChatHooks {
  // Reloads the open chat's pending work ("session/work").
  refreshPendingWork: () => Promise<void>
  // Sends a stop the user asked for before the running turn's id was known.
  sendPendingInterrupt: () => Promise<void>
  // Reloads the chat list ("session/list").
  refreshSessionList: () => Promise<void>
  // Opens a chat by session id; "" opens a new chat.
  openChat: (sessionId: string) => Promise<void>
  // Reads a reply aloud when the user turned that on.
  readAloud: (turnId: string, itemId: string) => void
  // Answers an "attachment/request" with the document reader's text.
  answerAttachmentRequest: (params: any) => Promise<{ text: string }>
  // Looks at the share inbox.
  checkShareInbox: () => Promise<void>
  // Stops reading aloud.
  stopReading: () => void
  // The open chat's snapshot, when the app comes back to the foreground.
  refreshSnapshot: (apply: () => boolean) => Promise<void>
  // Called for each host request frame before routing (unused by default).
  onHostRequest?: (frame: Frame) => void
}

const nothing = async () => {}

export const hooks: ChatHooks = {
  refreshPendingWork: nothing,
  sendPendingInterrupt: nothing,
  refreshSessionList: nothing,
  openChat: nothing,
  readAloud: () => {},
  answerAttachmentRequest: async () => {
    throw new Error('此会话中找不到附件')
  },
  checkShareInbox: nothing,
  stopReading: () => {},
  refreshSnapshot: nothing,
}

export function setHooks(part: Partial<ChatHooks>) {
  Object.assign(hooks, part)
}
