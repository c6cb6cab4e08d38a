// Local-storage keys of the interface. Values are texts.
export const KEYS = {
  agentPrefs: 'mobile-agent-prefs',
  approval: 'mobile-approval',
  autoRead: 'mobile-auto-read',
  language: 'mobile-language',
  lastChat: 'mobile-last-chat',
  mcp: 'mobile-mcp',
  model: 'mobile-model',
} as const

export function readKey(key: string): string | null {
  try {
    return localStorage.getItem(key)
  } catch {
    return null
  }
}

export function writeKey(key: string, value: string) {
  try {
    localStorage.setItem(key, value)
  } catch {
    // Storage can be full or switched off; the page keeps working without it.
  }
}
