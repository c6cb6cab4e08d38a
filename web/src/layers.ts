import { nextTick } from 'vue'
import { chat, overlays, ui, type View } from './state'
import { answerApproval } from './kernel'
import { hooks } from './chat_hooks'
import { cancelTopSystemAlert } from './system_ui'

export function showView(view: View) {
  hooks.stopReading()
  ui.view = view
  ui.panel = ''
  chat.alert = ''
}

// Closes the topmost open layer; false when nothing was open.
export function closeTopLayer(): boolean {
  if (cancelTopSystemAlert()) return true
  if (overlays.media) {
    overlays.media = null
    return true
  }
  if (overlays.preview) {
    overlays.preview = null
    return true
  }
  if (chat.alert) {
    chat.alert = ''
    return true
  }
  if (overlays.share) {
    if (!overlays.shareImporting) overlays.share = null
    return true
  }
  if (chat.approvals.length > 0) {
    void answerApproval(chat.approvals[0], false)
    return true
  }
  if (ui.panel) {
    ui.panel = ui.panel === 'files' || ui.panel === 'location' ? 'tools' : ''
    return true
  }
  return false
}

const FOCUSABLE =
  'button, input, select, textarea, a[href], summary, iframe, [tabindex]'

function visible(el: Element): boolean {
  return !el.closest('[hidden]') && !(el as HTMLElement).closest('[aria-hidden="true"]')
}

export function focusables(root: Element): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) =>
      !(el as HTMLButtonElement).disabled &&
      el.tabIndex >= 0 &&
      visible(el),
  )
}

function topDialog(): HTMLElement | null {
  const all = document.querySelectorAll<HTMLElement>(
    '[role="dialog"][aria-modal="true"], [role="alertdialog"][aria-modal="true"]',
  )
  return all.length ? all[all.length - 1] : null
}

// Keeps focus inside the topmost modal dialog and gives it back when the
// dialog closes.
export class DialogFocus {
  private top: HTMLElement | null = null
  private returns = new WeakMap<HTMLElement, HTMLElement | null>()
  private activated: HTMLElement | null = null
  private clearActivated = 0

  // The control the user activated in the current event turn.
  noteActivation(target: EventTarget | null) {
    const el = (target as HTMLElement | null)?.closest?.('button, input, a, summary') as HTMLElement | null
    this.activated = el
    window.clearTimeout(this.clearActivated)
    this.clearActivated = window.setTimeout(() => (this.activated = null), 0)
  }

  async update() {
    await nextTick()
    const next = topDialog()
    const prev = this.top
    if (next === prev) return
    this.top = next
    if (!next) {
      const back = prev ? this.returns.get(prev) : null
      if (back && back.isConnected) back.focus()
      return
    }
    if (!this.returns.has(next)) {
      let back: HTMLElement | null =
        this.activated ?? (document.activeElement as HTMLElement | null)
      if (prev && !prev.isConnected) back = this.returns.get(prev) ?? back
      this.returns.set(next, back)
    }
    const prevReturn = prev ? this.returns.get(prev) : null
    if (prevReturn && next.contains(prevReturn)) {
      prevReturn.focus()
      return
    }
    const search = next.querySelector<HTMLElement>('input[type="search"]')
    if (search) {
      search.focus()
      return
    }
    const first = focusables(next)[0]
    if (first) first.focus()
    else {
      if (!next.hasAttribute('tabindex')) next.setAttribute('tabindex', '-1')
      next.focus()
    }
  }

  // Tab and Shift+Tab wrap inside the topmost dialog.
  trapTab(ev: KeyboardEvent) {
    if (ev.key !== 'Tab') return
    const dlg = topDialog()
    if (!dlg) return
    const items = focusables(dlg)
    if (items.length === 0) {
      ev.preventDefault()
      dlg.focus()
      return
    }
    const first = items[0]
    const last = items[items.length - 1]
    const active = document.activeElement as HTMLElement | null
    const inside = !!active && dlg.contains(active)
    if (ev.shiftKey) {
      if (!inside || active === first) {
        ev.preventDefault()
        last.focus()
      }
    } else if (!inside || active === last) {
      ev.preventDefault()
      first.focus()
    }
  }
}
