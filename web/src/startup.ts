import { watch } from 'vue'
import { kernel, handleKernelMessage, sendRequest } from './kernel'
import { chat, connection, kernelInfo, lists, runAction, showAlert, ui, userText } from './state'
import { bridge } from './bridge'
import { setChatModel, defaultModel } from './providers'
import { hooks } from './chat_hooks'
import { locale } from './i18n'
import { KEYS, readKey } from './storage'
import { handOverOriginStores, tellPageState } from './page_state'

// The chat to open at start: "" is a new chat.
export function chooseChat(stored: string | null, sessions: { id: string }[]): string {
  if (stored === '') return ''
  if (stored !== null && sessions.some((s) => s.id === stored)) return stored
  return sessions.length > 0 ? sessions[0].id : ''
}

export function startUp(): Promise<void> {
  bridge().onClosed?.((reason) => {
    connection.state = 'lost'
    connection.reason = userText(reason)
  })
  let handover = ''
  return runAction(async () => {
    handover = await handOverOriginStores()
    const started = await kernel.startKernel(handleKernelMessage)
    if (connection.state === 'starting') connection.state = 'ready'
    kernelInfo.workspace = started.workspace
    kernelInfo.dataHome = started.dataHome
    await sendRequest('config/locale', { locale: locale.value })
    chat.ready = true
    const providers = await sendRequest('provider/list')
    lists.providers = Array.isArray(providers?.providers) ? providers.providers : []
    setChatModel(defaultModel())
    const engines = await sendRequest('search/list')
    lists.engines = Array.isArray(engines?.engines) ? engines.engines : []
    const sessions = await sendRequest('session/list')
    lists.sessions = Array.isArray(sessions?.sessions) ? sessions.sessions : []
    await hooks.openChat(chooseChat(readKey(KEYS.lastChat), lists.sessions))
    await hooks.checkShareInbox()
  }).then(() => {
    // A start that failed says why in the alert bar.
    if (!chat.ready && connection.state === 'starting') connection.state = 'failed'
    if (chat.ready && !chat.alert) tellPageState(handover)
  })
}

// Tells the kernel when the interface language changes after start-up.
export function syncLocale(): () => void {
  const stop = watch(locale, (value) => {
    document.documentElement.lang = value
    if (chat.ready) sendRequest('config/locale', { locale: value }).catch(showAlert)
  })
  document.documentElement.lang = locale.value
  return stop
}

let refreshing = false
let again = false

// Brings the open chat up to date when the app returns to the foreground.
export async function refreshOnForeground(): Promise<void> {
  if (document.visibilityState === 'hidden' || !chat.ready) return
  if (refreshing) return
  refreshing = true
  const actionRunning = ui.busy
  let heldBack = false
  try {
    const jobs: Promise<void>[] = [
      hooks.checkShareInbox().catch(showAlert),
      hooks.refreshPendingWork().catch(showAlert),
    ]
    if (!actionRunning) {
      jobs.push(
        hooks
          .refreshSnapshot(() => {
            if (ui.busy) {
              heldBack = true
              return false
            }
            return true
          })
          .catch(showAlert),
      )
    }
    await Promise.all(jobs)
  } finally {
    refreshing = false
  }
  if (actionRunning || heldBack) {
    again = true
    runWhenIdle()
  }
}

function runWhenIdle() {
  if (!ui.busy) {
    if (again) {
      again = false
      void refreshOnForeground()
    }
    return
  }
  const stop = watch(
    () => ui.busy,
    (busy) => {
      if (busy) return
      stop()
      if (again) {
        again = false
        void refreshOnForeground()
      }
    },
  )
}

export function watchForeground(): () => void {
  const onChange = () => void refreshOnForeground()
  document.addEventListener('visibilitychange', onChange)
  window.addEventListener('focus', onChange)
  return () => {
    document.removeEventListener('visibilitychange', onChange)
    window.removeEventListener('focus', onChange)
  }
}
