// The system's own interface as the page shows it for the shell: alerts the
// device plugin puts up (dictation's), telling the shell whether the page is
// seen, which stands for the app being in the foreground, and that the page
// has written what it had to when the shell is about to stop.
import { reactive } from 'vue'
import { bridge, type HostMessage } from './bridge'
import { whenStored } from './page_files'
import { flushAnswer } from './partial_answers'

export interface SystemAlertAction {
  title: string
  style: string // "cancel" or "default"
}

export interface SystemAlert {
  id: number
  title: string
  message: string
  actions: SystemAlertAction[]
}

export const systemAlerts = reactive<SystemAlert[]>([])

export function handleHostMessage(msg: HostMessage) {
  const id = Number(msg.alert)
  if (msg.type === 'alert') {
    const actions = Array.isArray(msg.actions)
      ? msg.actions.map((a: any) => ({ title: String(a?.title ?? ''), style: String(a?.style ?? 'default') }))
      : []
    const alert = { id, title: String(msg.title ?? ''), message: String(msg.message ?? ''), actions }
    const at = systemAlerts.findIndex((a) => a.id === id)
    if (at >= 0) systemAlerts.splice(at, 1, alert)
    else systemAlerts.push(alert)
  } else if (msg.type === 'alertMessage') {
    const a = systemAlerts.find((x) => x.id === id)
    if (a) a.message = String(msg.message ?? '')
  } else if (msg.type === 'alertDismiss') {
    const at = systemAlerts.findIndex((a) => a.id === id)
    if (at >= 0) systemAlerts.splice(at, 1)
  } else if (msg.type === 'stopping') {
    // The shell waits for what the page still has to write.
    flushAnswer()
    void whenStored().then(() => bridge().postHostMessage?.({ type: 'saved' })?.catch(() => {}))
  }
}

// A tapped button: the alert goes at once, as the system's do.
export function answerSystemAlert(id: number, action: number) {
  const at = systemAlerts.findIndex((a) => a.id === id)
  if (at < 0) return
  systemAlerts.splice(at, 1)
  void bridge().postHostMessage?.({ type: 'alertAction', alert: id, action })?.catch(() => {})
}

// Escape on an alert taps its cancel button, when it has one.
export function cancelTopSystemAlert(): boolean {
  const top = systemAlerts[systemAlerts.length - 1]
  if (!top) return false
  const cancel = top.actions.findIndex((a) => a.style === 'cancel')
  if (cancel >= 0) answerSystemAlert(top.id, cancel)
  return true
}

function reportState() {
  const visible = document.visibilityState !== 'hidden'
  void bridge().postHostMessage?.({ type: 'appState', visible })?.catch(() => {})
}

// Receives the shell's alerts and reports the page's visibility from now on.
export function installSystemUI(): () => void {
  bridge().onHostMessage?.(handleHostMessage)
  document.addEventListener('visibilitychange', reportState)
  if (document.visibilityState === 'hidden') reportState()
  return () => document.removeEventListener('visibilitychange', reportState)
}
