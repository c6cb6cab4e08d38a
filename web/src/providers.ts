// The model side of the settings: the model choices over the provider list,
// the chat's model picker, the default model of new chats, capability
// detection and the approval preference.
import { computed, reactive } from 'vue'
import { chat, chatModel, lists } from './state'
import { locale, translate } from './i18n'
import { sendRequest } from './kernel'
import { defaultChoice, modelChoices, type ModelChoice, type Provider } from './models'
import { KEYS, readKey, writeKey } from './storage'
import { approvalOn } from './prefs'

export const choices = computed<ModelChoice[]>(() => modelChoices(lists.providers as Provider[], locale.value))

export const defaultModelKey = reactive({ value: readKey(KEYS.model) })

export function defaultModel(): ModelChoice | null {
  return defaultChoice(choices.value, defaultModelKey.value)
}

export function setChatModel(choice: ModelChoice | null, providerId = 0, model = '') {
  chatModel.choice = choice
  chatModel.providerId = choice ? choice.provider : providerId
  chatModel.model = choice ? choice.name : model
}

// Without an open chat the current model is the default choice.
export function useDefaultModelWhenNoChat() {
  if (!chat.sessionId) setChatModel(defaultModel())
}

export async function chooseChatModel(choice: ModelChoice) {
  if (chat.sessionId) {
    await sendRequest('session/configure', {
      sessionId: chat.sessionId,
      model: { providerId: choice.provider, model: choice.name },
    })
  }
  setChatModel(choice)
}

export function setDefaultModel(key: string) {
  defaultModelKey.value = key
  writeKey(KEYS.model, key)
  useDefaultModelWhenNoChat()
}

// Replaces one provider record; a saved one goes to the end of the list.
export function replaceProvider(p: Provider, last = false) {
  const list = lists.providers as Provider[]
  const at = list.findIndex((x) => x.id === p.id)
  if (last || at < 0) {
    if (at >= 0) list.splice(at, 1)
    list.push(p)
  } else {
    list[at] = p
  }
}

export const detection = reactive({
  running: new Set<number>(),
  outcome: '',
  // The provider whose last detection failed, for its retry: a local
  // provider has no detection button of its own.
  failed: null as number | null,
})

export async function detectCapabilities(id: number) {
  if (detection.running.has(id)) return
  detection.running.add(id)
  detection.outcome = ''
  detection.failed = null
  const notes: string[] = []
  const failed = (...notes: string[]) => {
    detection.outcome = [translate('自动识别失败，可重试'), ...notes].join(' · ')
    detection.failed = id
  }
  try {
    try {
      const r = await sendRequest('provider/models', { id })
      if (r?.provider) replaceProvider(r.provider)
    } catch (e) {
      notes.push(e instanceof Error ? e.message : String(e))
    }
    const p = (lists.providers as Provider[]).find((x) => x.id === id)
    if (p?.apiKeyOptional) {
      if (notes.length) failed(...notes)
      return
    }
    try {
      const r = await sendRequest('provider/autoMark', { id })
      if (r?.provider) replaceProvider(r.provider)
      const name = r?.provider?.name ?? p?.name ?? ''
      if (r?.note) notes.push(String(r.note))
      detection.outcome = [
        translate('{name}：匹配 {matched} 个，按名称推测 {guessed} 个，未匹配 {unmatched} 个', {
          name,
          matched: r?.matched ?? 0,
          guessed: r?.guessed ?? 0,
          unmatched: r?.unmatched ?? 0,
        }),
        ...notes,
      ].join(' · ')
    } catch (e) {
      notes.push(e instanceof Error ? e.message : String(e))
      failed(...notes)
    }
  } finally {
    detection.running.delete(id)
  }
}

// After the editor saved a provider: it goes last, the default model is
// re-chosen when no chat is open, and its capabilities are detected when
// its key, address or models changed.
export function providerSaved(saved: Provider, keySent: boolean, before: Provider | null) {
  replaceProvider(saved, true)
  useDefaultModelWhenNoChat()
  const changed =
    !before || keySent || before.baseUrl !== saved.baseUrl ||
    JSON.stringify(before.models ?? []) !== JSON.stringify(saved.models ?? [])
  if (changed) void detectCapabilities(saved.id)
}

export const approvalSetting = reactive({ on: approvalOn() })

// The box "工作区内写文件也需确认". The kernel takes "always" for an open
// chat directly; the default policy reaches it through the options that
// "session/resume" re-applies, which reload an idle chat whose policy
// differs.
export async function setApprovalPreference(checked: boolean, reapply: () => Promise<void>) {
  const before = approvalSetting.on
  approvalSetting.on = checked
  try {
    if (chat.sessionId) {
      if (checked) {
        await sendRequest('session/configure', { sessionId: chat.sessionId, approvalPolicy: 'always' })
      } else {
        writeKey(KEYS.approval, 'off')
        await reapply()
      }
    }
  } catch (e) {
    approvalSetting.on = before
    writeKey(KEYS.approval, before ? 'on' : 'off')
    throw e
  }
  writeKey(KEYS.approval, checked ? 'on' : 'off')
}
