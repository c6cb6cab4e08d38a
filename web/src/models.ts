// How every model list of the interface shows a model: its mark (name,
// roles, context window), its capability label, and the model choices and
// model keys derived from the provider list.
import { translateFor, type Locale } from './i18n'

export type Role = 'vision' | 'stt' | 'tts' | 'image'
export const ROLES: readonly Role[] = ['vision', 'stt', 'tts', 'image']
// The order of the role rows on the agent page.
export const ROLE_ROWS: readonly Role[] = ['vision', 'image', 'tts', 'stt']

// Labels in capability descriptions.
export const ROLE_LABELS: Record<Role, string> = {
  vision: '图片理解',
  image: '图片生成',
  tts: '语音合成',
  stt: '语音转写',
}
// Labels of the role rows on the agent page.
export const ROLE_ROW_LABELS: Record<Role, string> = {
  vision: '图片理解',
  image: '图片生成',
  tts: '生成语音',
  stt: '转写音频',
}

export type Support = 'supported' | 'unsupported'

export interface Capabilities {
  vision?: Support
  tools?: Support
  reasoning?: Support
  audioInput?: Support
  contextWindow?: number
}

export interface ModelRoute {
  capabilities?: Capabilities
  unverifiedRoles?: string[]
  evidence?: Record<string, { source?: string }>
}

export interface Provider {
  id: number
  name: string
  type: string
  baseUrl: string
  apiProtocol?: string
  models: string[] | null
  enabled: boolean
  apiKeySet: boolean
  apiKeyOptional?: boolean
  modelRoutes?: Record<string, ModelRoute> | null
  [field: string]: unknown
}

export interface ModelChoice {
  key: string
  provider: number
  channel: string
  name: string
  label: string
  vision?: Support
  inferredVision: boolean
  seesImages: boolean
}

export interface ModelMark {
  name: string
  roles: Role[]
  context: number
}

function isRole(v: string): v is Role {
  return (ROLES as readonly string[]).includes(v)
}

export function readModelMark(mark: string): ModelMark {
  let rest = String(mark ?? '').trim()
  let context = 0
  const at = rest.indexOf('@')
  if (at >= 0) {
    const m = /^\s*(\d+)/.exec(rest.slice(at + 1))
    const n = m ? Number(m[1]) : NaN
    if (Number.isFinite(n) && n > 0) context = n
    rest = rest.slice(0, at)
  }
  const hash = rest.indexOf('#')
  if (hash < 0) return { name: rest.trim(), roles: [], context }
  const roles: Role[] = []
  for (const piece of rest.slice(hash + 1).split(',')) {
    const r = piece.trim().toLowerCase()
    if (isRole(r) && !roles.includes(r)) roles.push(r)
  }
  return { name: rest.slice(0, hash).trim(), roles, context }
}

const GUESSES: [string[], Role][] = [
  [['-tts', 'tts-', 'speech-0', 'text-to-speech'], 'tts'],
  [['-asr', 'asr-', 'whisper', 'transcribe', 'speech-to-text'], 'stt'],
  [['-image', 'image-', 'imagen', 'dall-e', 'flux', 'wan2', 'stable-diffusion', 'z-image'], 'image'],
  [['-vl-', '-vl', 'vision'], 'vision'],
]

export function guessModelRole(name: string): Role | null {
  const lower = String(name ?? '').toLowerCase()
  const base = lower.slice(lower.lastIndexOf('/') + 1)
  for (const [fragments, role] of GUESSES) {
    if (fragments.some((f) => base.includes(f))) return role
  }
  return null
}

function thousands(n: number): string {
  return String(Math.trunc(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ',')
}

export interface ModelDescription {
  name: string
  label: string
  vision?: Support
  inferredVision: boolean
  seesImages: boolean
}

// The capability description of one mark, with its provider's routes.
export function describeModel(
  mark: string,
  routes: Record<string, ModelRoute> | null | undefined,
  locale: Locale,
): ModelDescription {
  const t = (text: string, values?: Record<string, string | number>) => translateFor(locale, text, values)
  const parsed = readModelMark(mark)
  const route = routes?.[parsed.name]
  const caps: Capabilities = route?.capabilities ?? {}
  const unverified = new Set(route?.unverifiedRoles ?? [])
  const marked = parsed.roles.filter((r) => !unverified.has(r))
  const vision: Support | undefined =
    unverified.has('vision') && route?.evidence?.vision?.source === 'model-mark' ? undefined : caps.vision

  const labels: string[] = []
  const add = (label: string) => {
    if (!labels.includes(label)) labels.push(label)
  }
  for (const r of marked) {
    if (r === 'vision' && vision === 'unsupported') continue
    add(t(ROLE_LABELS[r]))
  }
  if (vision === 'supported') add(t(ROLE_LABELS.vision))
  const guessed = guessModelRole(parsed.name)
  if (marked.length === 0 && guessed && !labels.includes(t(ROLE_LABELS[guessed])) &&
      !(guessed === 'vision' && vision === 'unsupported')) {
    add(t('{role}（推测）', { role: t(ROLE_LABELS[guessed]) }))
  }
  if (caps.tools === 'supported') add(t('工具调用'))
  if (caps.reasoning === 'supported') add(t('推理'))
  if (caps.audioInput === 'supported') add(t('音频输入'))
  if (labels.length === 0) add(t('能力未标注'))
  const context = caps.contextWindow || parsed.context
  if (context) add(t('{count} 上下文', { count: thousands(context) }))

  return {
    name: parsed.name,
    label: labels.join(' · '),
    vision,
    inferredVision: guessed === 'vision' && vision === undefined && !marked.includes('vision'),
    seesImages: vision === 'supported' || (vision !== 'unsupported' && marked.includes('vision')),
  }
}

export function modelKey(providerId: number, name: string): string {
  return JSON.stringify([providerId, name])
}

// A stored key rebuilt from its provider id and the name of its mark; text
// that does not parse as such a pair is used unchanged.
export function normaliseKey(key: string | null | undefined): string {
  if (!key) return ''
  try {
    const v = JSON.parse(key)
    if (Array.isArray(v) && v.length === 2 && typeof v[0] === 'number' && typeof v[1] === 'string') {
      return modelKey(v[0], readModelMark(v[1]).name)
    }
  } catch {
    // not a key of ours
  }
  return key
}

export function modelChoices(providers: Provider[], locale: Locale): ModelChoice[] {
  const out: ModelChoice[] = []
  for (const p of providers) {
    if (!p.enabled) continue
    for (const mark of p.models ?? []) {
      const d = describeModel(mark, p.modelRoutes, locale)
      if (!d.name) continue
      out.push({ key: modelKey(p.id, d.name), provider: p.id, channel: p.name, ...d })
    }
  }
  return out
}

// The default model of new chats: the stored key's choice, else the first.
export function defaultChoice(choices: ModelChoice[], storedKey: string | null): ModelChoice | null {
  const key = normaliseKey(storedKey)
  return choices.find((c) => c.key === key) ?? choices[0] ?? null
}

// The choice a stored chat uses: the same name under its provider, else the
// name before "@" and a context size.
export function findChatModel(
  choices: ModelChoice[],
  providerId: number | undefined,
  model: string | undefined,
): ModelChoice | null {
  const mine = choices.filter((c) => c.provider === providerId)
  const name = model ?? ''
  const exact = mine.find((c) => c.name === name)
  if (exact) return exact
  const m = /^(.*)@[1-9]\d*$/s.exec(name)
  if (m) return mine.find((c) => c.name === m[1]) ?? null
  return null
}

// The picker's search: every word of the query occurs in the model name,
// provider name and label.
export function filterChoices(choices: ModelChoice[], query: string): ModelChoice[] {
  const words = query.toLowerCase().trim().split(/\s+/).filter(Boolean)
  if (words.length === 0) return choices
  return choices.filter((c) => {
    const hay = `${c.name} ${c.channel} ${c.label}`.toLowerCase()
    return words.every((w) => hay.includes(w))
  })
}

// The "新对话默认模型" and role lists show a choice as provider · name · label.
export function choiceText(c: ModelChoice): string {
  return [c.channel, c.name, c.label].join(' · ')
}

// The choices as the entries of a list.
export function choiceOptions(choices: ModelChoice[]): { value: string; text: string }[] {
  return choices.map((c) => ({ value: c.key, text: choiceText(c) }))
}

// The role models of the session options: the roles whose key is still a
// choice, each as its provider id and model name.
export function roleModels(
  roles: Record<string, string> | undefined,
  choices: ModelChoice[],
): Partial<Record<Role, { providerId: number; model: string }>> {
  const out: Partial<Record<Role, { providerId: number; model: string }>> = {}
  for (const role of ROLES) {
    const key = normaliseKey(roles?.[role])
    if (!key) continue
    const c = choices.find((x) => x.key === key)
    if (c) out[role] = { providerId: c.provider, model: c.name }
  }
  return out
}
