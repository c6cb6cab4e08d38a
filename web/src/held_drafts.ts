// Draft texts the shell has not kept yet: typed while the link to the shell
// is lost, or while it refused the write. The tab keeps them until a write
// reaches the shell: in its session storage, which a reload of the same
// address keeps, and, when the page goes, in the window's name, which the
// tab keeps when the shell's new address is on another port (another origin,
// whose storage this one cannot reach). The next page load in the tab hands
// them to the shell before any draft is read (page_state.ts).
//
// A held text remembers the shell's text it was typed over. When another
// page has changed the shell's draft since, both are kept, the shell's first.

const SESSION_KEY = 'norvel-held-drafts'
const NAME_MARK = 'norvel-held-drafts:'

export interface HeldText {
  text: string
  // The shell's text of the draft when typing began.
  base: string
}

interface Entry extends HeldText {
  seq: number
}

const held = new Map<string, Entry>()
// The shell's last known text of each draft.
const known = new Map<string, string>()
let seq = 0

function persist() {
  try {
    if (held.size === 0) sessionStorage.removeItem(SESSION_KEY)
    else sessionStorage.setItem(SESSION_KEY, JSON.stringify(Object.fromEntries(entries())))
  } catch {
    // Storage can be full or switched off; the page still has the texts.
  }
}

function entries(): [string, HeldText][] {
  return [...held].map(([k, e]) => [k, { text: e.text, base: e.base }])
}

// Holds a text that is about to be written; answers the write's stamp.
export function holdText(key: string, text: string): number {
  const base = held.get(key)?.base ?? known.get(key) ?? ''
  held.set(key, { text, base, seq: ++seq })
  persist()
  return seq
}

// The shell took a write of key made at stamp: its text is known, and the
// held text goes unless something newer was typed since.
export function textKept(key: string, text: string, stamp: number) {
  const e = held.get(key)
  if (!e || e.seq <= stamp) {
    known.set(key, text)
    if (e) {
      held.delete(key)
      persist()
    }
  }
}

// The shell's text of a draft, as read.
export function textRead(key: string, text: string) {
  known.set(key, text)
}

export function heldText(key: string): string | null {
  return held.get(key)?.text ?? null
}

export function heldTexts(): [string, HeldText][] {
  return entries()
}

export function stampNow(): number {
  return seq
}

// What a held text becomes in the shell, given the shell's text now.
export function mergedText(h: HeldText, current: string): string {
  if (current === h.base || current === h.text || current === '') return h.text
  if (h.text === '' || current.includes(h.text)) return current
  return `${current}\n${h.text}`
}

function parse(text: string | null): Record<string, HeldText> {
  if (!text) return {}
  try {
    const v = JSON.parse(text)
    if (!v || typeof v !== 'object') return {}
    const out: Record<string, HeldText> = {}
    for (const [k, e] of Object.entries(v as Record<string, any>)) {
      if (typeof e?.text === 'string' && typeof e?.base === 'string') out[k] = { text: e.text, base: e.base }
    }
    return out
  } catch {
    return {}
  }
}

// Takes what earlier loads of this tab held: the window's name is cleared
// at once, so no later page in the tab reads it.
export function takeHeldTexts(win: Window = window) {
  const fromName = win.name.startsWith(NAME_MARK) ? parse(win.name.slice(NAME_MARK.length)) : {}
  if (win.name.startsWith(NAME_MARK)) win.name = ''
  let fromSession: Record<string, HeldText> = {}
  try {
    fromSession = parse(sessionStorage.getItem(SESSION_KEY))
  } catch {}
  for (const [k, e] of Object.entries({ ...fromSession, ...fromName })) {
    held.set(k, { ...e, seq: ++seq })
  }
  persist()
}

// When the page goes, what it holds moves to the window's name; the
// session storage keeps it only for a page that went without a word.
export function carryHeldTexts(win: Window = window): () => void {
  const onHide = () => {
    if (held.size === 0) return
    win.name = NAME_MARK + JSON.stringify(Object.fromEntries(entries()))
    try {
      sessionStorage.removeItem(SESSION_KEY)
    } catch {}
  }
  // A page kept whole and shown again holds them itself.
  const onShow = (ev: PageTransitionEvent) => {
    if (!ev.persisted || !win.name.startsWith(NAME_MARK)) return
    win.name = ''
    persist()
  }
  win.addEventListener('pagehide', onHide)
  win.addEventListener('pageshow', onShow)
  return () => {
    win.removeEventListener('pagehide', onHide)
    win.removeEventListener('pageshow', onShow)
  }
}

// Forgets everything (tests start from an empty tab).
export function resetHeldTexts() {
  held.clear()
  known.clear()
  try {
    sessionStorage.removeItem(SESSION_KEY)
  } catch {}
}
