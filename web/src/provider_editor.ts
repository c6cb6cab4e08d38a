// The provider editor's rules: presets, address checks, fetching models and
// saving, kept apart from the form so that they can be tested alone.
import { reactive } from 'vue'
import { sendRequest } from './kernel'
import { describeModel, readModelMark, type ModelRoute, type Provider } from './models'
import { translateFor, type Locale } from './i18n'

export interface Preset {
  id: string
  name: string
  port: number
}

export const PRESETS: Preset[] = [
  { id: 'ollama', name: 'Ollama', port: 11434 },
  { id: 'lm-studio', name: 'LM Studio', port: 1234 },
  { id: 'local', name: '自定义本地服务', port: 8080 },
]

export const OPENAI_COMPATIBLE = 'openai-compatible'

export function isPreset(type: string): boolean {
  return PRESETS.some((p) => p.id === type)
}

// The example address shown in the field: a computer on the user's network
// for a local server, a cloud endpoint otherwise.
export function placeholderAddress(local: boolean, type: string): string {
  const p = PRESETS.find((x) => x.id === type)
  if (local) return `http://192.168.1.20:${p?.port ?? 8080}/v1`
  return 'https://api.example.com/v1'
}

export type Status = { text: string; values?: Record<string, string | number> }

export class EditorError extends Error {}

export function createEditor(provider: Provider | null, send = sendRequest) {
  const s = reactive({
    type: provider?.type ?? OPENAI_COMPATIBLE,
    name: provider?.name ?? '',
    address: provider?.baseUrl ?? '',
    key: '',
    candidates: [...(provider?.models ?? [])] as string[],
    enabled: [...(provider?.models ?? [])] as string[],
    routes: { ...(provider?.modelRoutes ?? {}) } as Record<string, ModelRoute>,
    found: null as Set<string> | null,
    status: null as Status | null,
    running: '' as '' | 'fetch' | 'save',
    closed: false,
    manual: '',
  })

  const local = () => !!provider?.apiKeyOptional || isPreset(s.type)

  // A change of address or key forgets what the last fetch found.
  function credentialsChanged() {
    s.routes = {}
    s.found = null
    s.status = null
    if (!(provider && s.address === provider.baseUrl)) {
      s.candidates = []
      s.enabled = []
    }
  }

  // The name filled in is the user's to keep, so it is written in the
  // language of the screen.
  function chooseType(type: string, locale: Locale) {
    if (provider) return
    s.type = type
    const preset = PRESETS.find((p) => p.id === type)
    s.name = type === 'local' ? translateFor(locale, '本地模型') : preset ? preset.name : ''
    s.address = ''
    s.key = ''
    credentialsChanged()
  }

  function checkAddress(): string {
    const address = s.address.trim()
    let url: URL
    try {
      url = new URL(address)
    } catch (e) {
      throw new EditorError(e instanceof Error ? e.message : String(e))
    }
    const schemeOK = url.protocol === 'https:' || (url.protocol === 'http:' && local())
    if (!schemeOK || url.username || url.password) throw new EditorError('请输入 HTTPS 服务地址')
    if (provider && address !== provider.baseUrl && !s.key.trim() &&
        !(local() && !provider.apiKeySet)) {
      throw new EditorError('更换地址后，请重新填写 API Key')
    }
    return address
  }

  async function fetchModels() {
    if (s.running) return
    s.running = 'fetch'
    s.status = null
    try {
      const address = checkAddress()
      if (!provider && !local() && !s.key.trim()) throw new EditorError('请填写 API Key')
      const r =
        provider && !s.key.trim() && address === provider.baseUrl
          ? await send('provider/models', { id: provider.id })
          : await send('provider/discover', {
              baseUrl: address,
              type: s.type,
              apiKey: s.key.trim(),
              apiProtocol: provider?.apiProtocol || 'chat-completions',
            })
      if (s.closed) return
      const routes: Record<string, ModelRoute> = { ...s.routes }
      for (const [name, caps] of Object.entries(r?.capabilities ?? {})) {
        routes[name] = { ...(routes[name] ?? {}), capabilities: caps as ModelRoute['capabilities'] }
      }
      Object.assign(routes, r?.provider?.modelRoutes ?? {})
      s.routes = routes
      const answered: string[] = Array.isArray(r?.models) ? r.models : []
      const found = new Set(answered.map((m) => readModelMark(m).name))
      s.found = found
      const byName = new Map(s.candidates.map((c) => [readModelMark(c).name, c]))
      const next: string[] = []
      const nextEnabled = new Set(s.enabled)
      for (const m of answered) {
        const name = readModelMark(m).name
        if (next.some((c) => readModelMark(c).name === name)) continue
        const old = byName.get(name)
        next.push(old ?? m)
        if (!old && !provider) nextEnabled.add(m)
      }
      for (const c of s.candidates) if (!found.has(readModelMark(c).name)) next.push(c)
      s.candidates = next
      s.enabled = next.filter((c) => nextEnabled.has(c))
      s.status = answered.length
        ? { text: '已连接 · 发现 {count} 个模型', values: { count: answered.length } }
        : { text: '渠道没有返回模型，可手动填写模型 ID' }
    } catch (e) {
      if (!s.closed) s.status = { text: e instanceof Error ? e.message : String(e) }
    } finally {
      s.running = ''
    }
  }

  function addManual() {
    const name = readModelMark(s.manual).name
    if (!name) return
    const existing = s.candidates.find((c) => readModelMark(c).name === name) ?? name
    if (!s.candidates.includes(existing)) s.candidates.push(existing)
    if (!s.enabled.includes(existing)) s.enabled.push(existing)
    s.manual = ''
  }

  function toggle(mark: string, on: boolean) {
    if (on && !s.enabled.includes(mark)) {
      s.enabled = s.candidates.filter((c) => c === mark || s.enabled.includes(c))
    } else if (!on) {
      s.enabled = s.enabled.filter((c) => c !== mark)
    }
  }

  // Saves; resolves with the answered record and whether a key was sent, or
  // null when it failed (the status line says why).
  async function save(): Promise<{ provider: Provider; keySent: boolean } | null> {
    if (s.running) return null
    s.running = 'save'
    s.status = null
    try {
      const name = s.name.trim()
      const baseUrl = checkAddress()
      const models = [...s.enabled]
      if (!name || models.length === 0) throw new EditorError('请填写渠道名称并启用至少一个模型')
      if (!provider && !local() && !s.key.trim()) throw new EditorError('请填写 API Key')
      const key = s.key.trim()
      const withKey = key ? { apiKey: key } : {}
      const saved: Provider = provider
        ? await send('provider/update', { id: provider.id, name, baseUrl, models, ...withKey })
        : await send('provider/create', {
            name,
            baseUrl,
            models,
            ...withKey,
            type: s.type,
            apiProtocol: 'chat-completions',
            enabled: true,
          })
      s.key = ''
      return { provider: saved, keySent: key !== '' }
    } catch (e) {
      s.status = { text: e instanceof Error ? e.message : String(e) }
      return null
    } finally {
      s.running = ''
    }
  }

  // The header's back acts only when nothing runs or a fetch runs.
  function canLeave(): boolean {
    return s.running === '' || s.running === 'fetch'
  }

  function describe(mark: string, locale: Locale) {
    return describeModel(mark, s.routes, locale)
  }

  return {
    state: s,
    local,
    chooseType,
    credentialsChanged,
    checkAddress,
    fetchModels,
    addManual,
    toggle,
    save,
    canLeave,
    describe,
    close() {
      s.closed = true
    },
  }
}
