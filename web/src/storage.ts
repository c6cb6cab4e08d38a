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

// Where the keys live once the page has them from the shell (page_state.ts).
// Until then, and when the shell could not be asked, this origin's own local
// storage serves.
export interface KeyStore {
  get(key: string): string | null
  set(key: string, value: string): void
}

let keyStore: KeyStore | null = null

export function useKeyStore(store: KeyStore | null) {
  keyStore = store
}

export function readKey(key: string): string | null {
  return keyStore ? keyStore.get(key) : originKey(key)
}

export function writeKey(key: string, value: string) {
  keyStore?.set(key, value)
  // This origin's copy follows, for a page that cannot reach the shell.
  writeOriginKey(key, value)
}

export function originKey(key: string): string | null {
  try {
    return localStorage.getItem(key)
  } catch {
    return null
  }
}

export function writeOriginKey(key: string, value: string) {
  try {
    localStorage.setItem(key, value)
  } catch {
    // Storage can be full or switched off; the page keeps working without it.
  }
}
