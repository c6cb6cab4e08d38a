// What the device plugin offers the composer: the share inbox and
// dictation. Each is installed by the plugin's page side where the shell has
// it; without it the composer offers neither.
export interface Share {
  id: string
  text: string
  files: { name: string; type: string }[]
}

export interface ShareInbox {
  // The oldest share, or null when the inbox is empty.
  oldest(): Promise<Share | null>
  // One file of a share as Base64.
  file(id: string, index: number): Promise<string>
  // Tells the plugin the share is done with; it deletes it.
  acknowledge(id: string): Promise<void>
}

export type Dictation = (locale: string) => Promise<{ text: string }>

export const device: { shareInbox: ShareInbox | null; dictation: Dictation | null } = {
  shareInbox: null,
  dictation: null,
}
