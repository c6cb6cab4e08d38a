// The rules of the web-search and MCP settings: which engine chats use, the
// checks of the engine and server forms, the MCP entries kept in local
// storage, and the catalog entries of the MCP market.
import { reactive } from 'vue'
import { KEYS, writeKey } from './storage'
import { readMCPEntries, type MCPEntry } from './prefs'

// ---- Search engines ---------------------------------------------------------------

export interface SearchEngine {
  id: number
  provider: string
  name: string
  baseUrl: string
  apiKeySet: boolean
  enabled: boolean
}

export const SEARCH_PROVIDERS = [
  { id: 'tavily', label: 'Tavily' },
  { id: 'serpapi', label: 'SerpAPI' },
  { id: 'aliyun-iqs', label: '阿里云 IQS' },
] as const

export function providerLabel(provider: string): string {
  return SEARCH_PROVIDERS.find((p) => p.id === provider)?.label ?? provider
}

// The engine chats use: the first one that is enabled and has its key.
export function engineInUse<T extends { enabled?: boolean; apiKeySet?: boolean }>(engines: T[]): T | undefined {
  return engines.find((e) => e.enabled && e.apiKeySet)
}

export interface EngineForm {
  name: string
  provider: string
  key: string
  enabled: boolean
}

export function engineForm(engine: SearchEngine | null, engines: SearchEngine[]): EngineForm {
  if (engine) return { name: engine.name, provider: engine.provider, key: '', enabled: engine.enabled }
  return { name: '', provider: 'tavily', key: '', enabled: !engineInUse(engines) }
}

// The request that saves the form, or the form's failure.
export function engineRequest(form: EngineForm, engine: SearchEngine | null): { method: string; params: Record<string, unknown> } {
  const record: Record<string, unknown> = {
    name: form.name.trim() || providerLabel(form.provider),
    provider: form.provider,
    enabled: form.enabled,
  }
  const key = form.key.trim()
  const changed = !!engine && engine.provider !== form.provider
  if (key) record.apiKey = key
  else if (!engine || !engine.apiKeySet || changed) throw new Error('请填写所选引擎的 API Key')
  if (changed) record.baseUrl = ''
  if (engine) return { method: 'search/update', params: { id: engine.id, ...record } }
  return { method: 'search/create', params: record }
}

// ---- MCP entries --------------------------------------------------------------------

export const mcp = reactive({ entries: readMCPEntries() })

// Replaces the entries shown and stored.
export function setMCPEntries(entries: MCPEntry[]) {
  mcp.entries = entries
  writeKey(KEYS.mcp, JSON.stringify(entries))
}

const NAME = /^[A-Za-z0-9_-]{1,40}$/

export function checkServerName(name: string, entries: MCPEntry[], self: MCPEntry | null): string {
  const trimmed = name.trim()
  if (!NAME.test(trimmed)) throw new Error('服务名称限 1–40 位字母、数字、下划线或短横线')
  if (entries.some((e) => e !== self && e.name === trimmed)) throw new Error('服务名称已存在')
  return trimmed
}

// A plain server address: a complete https URL without credentials, query
// or fragment, in its normalised form. A refusal names what is wrong with
// the address given. Plain http is refused on every host, loopback too.
export function serverAddress(text: string): string {
  let u: URL
  try {
    u = new URL(text.trim())
  } catch {
    throw new Error('请输入完整的 HTTPS 地址')
  }
  if (u.protocol === 'http:') throw new Error('这是 http 地址：请改用以 https:// 开头的地址')
  if (u.protocol !== 'https:' || !u.hostname) throw new Error('请输入以 https:// 开头的地址')
  if (u.username || u.password) throw new Error('请去掉地址中的用户名和密码')
  if (u.href.includes('?')) throw new Error('请去掉地址中的查询参数（“?”及其后的部分）')
  if (u.href.includes('#')) throw new Error('请去掉地址中的片段（“#”及其后的部分）')
  return u.href
}

// Four random unsigned 32-bit numbers, joined with "-".
export function newConnectionId(): string {
  return Array.from(crypto.getRandomValues(new Uint32Array(4))).join('-')
}

// ---- The MCP market -------------------------------------------------------------------

// The catalog is searched this long after the last change of source, query
// or language.
export const CATALOG_PAUSE_MS = 220

export type MarketSource = 'featured' | 'registry' | 'modelscope'

export interface HeaderHint {
  name: string
  description?: string
  isRequired?: boolean
}

export interface CatalogEntry {
  id: string
  title: string
  description?: string
  url?: string
  pageUrl?: string
  headers?: HeaderHint[]
  restriction?: string
  source?: MarketSource
}

export const SOURCES: { id: MarketSource; button: string; label: string }[] = [
  { id: 'featured', button: '精选', label: '精选' },
  { id: 'registry', button: '官方目录', label: 'MCP 官方 Registry' },
  { id: 'modelscope', button: '魔搭广场', label: '魔搭 MCP 广场' },
]

export const FEATURED: CatalogEntry[] = [
  {
    id: 'microsoft-learn',
    title: 'Microsoft Learn',
    description: '查询微软官方技术文档和代码示例。',
    url: 'https://learn.microsoft.com/api/mcp',
  },
  {
    id: 'deepwiki',
    title: 'DeepWiki',
    description: '阅读公开代码仓库的文档，并回答与仓库有关的问题。',
    url: 'https://mcp.deepwiki.com/mcp',
  },
]

export function featuredEntries(query: string, translate: (t: string) => string): CatalogEntry[] {
  const q = query.trim().toLowerCase()
  return FEATURED.filter((e) =>
    [e.id, e.title, translate(e.description ?? '')].some((t) => t.toLowerCase().includes(q)),
  )
}

// Catalog pages joined: one entry per id, a later one replacing the earlier
// in its place.
export function mergeEntries(shown: CatalogEntry[], page: CatalogEntry[]): CatalogEntry[] {
  const out = [...shown]
  for (const e of page) {
    const at = out.findIndex((x) => x.id === e.id)
    if (at >= 0) out[at] = e
    else out.push(e)
  }
  return out
}

export function marketKey(source: MarketSource, id: string): string {
  return `${source}:${id}`
}

// The MCP entry that stands for a catalog entry: the one with its market key
// or, when the catalog entry has an address, the one with that address.
export function matchingEntry(entries: MCPEntry[], source: MarketSource, entry: CatalogEntry): MCPEntry | undefined {
  const key = marketKey(source, entry.id)
  return (
    entries.find((e) => e.marketKey === key) ??
    (entry.url ? entries.find((e) => e.url === entry.url || e.publicEndpoint === entry.url) : undefined)
  )
}

export interface SavedConnection {
  entry: CatalogEntry
  marketKey: string
  source: MarketSource
  connectionId: string
  revision: number
  tools: string[]
}

function freeName(base: string, entries: MCPEntry[]): string {
  if (!entries.some((e) => e.name === base)) return base
  for (let n = 2; ; n++) {
    const name = `${base}-${n}`
    if (!entries.some((e) => e.name === name)) return name
  }
}

export function derivedName(id: string): string {
  const last = id.split('/').pop() ?? ''
  return last.replace(/[^A-Za-z0-9_-]/g, '-').slice(0, 32) || 'mcp'
}

// The entries after a market connection was saved.
export function recordSavedConnection(entries: MCPEntry[], saved: SavedConnection): MCPEntry[] {
  const old = matchingEntry(entries, saved.source, saved.entry)
  const name = old ? old.name : freeName(derivedName(saved.entry.id), entries)
  const next: MCPEntry = {
    name,
    title: saved.entry.title,
    connectionId: saved.connectionId,
    revision: saved.revision,
    marketKey: saved.marketKey,
    marketEntryId: saved.entry.id,
    marketSource: saved.source,
    publicEndpoint: saved.entry.url,
    headerHints: saved.entry.headers ?? [],
    pageUrl: saved.entry.pageUrl,
    enabled: true,
    tools: saved.tools,
  }
  return old ? entries.map((e) => (e === old ? next : e)) : [...entries, next]
}

export interface HeaderField {
  name: string
  value: string
  required: boolean
  description?: string
}

// The parameters of a connection test or save.
export function connectionParams(
  id: string,
  url: string,
  headers: HeaderField[],
  savedView: boolean,
): Record<string, unknown> {
  if (savedView) return { id, keepSaved: true }
  const map: Record<string, string> = {}
  const seen = new Set<string>()
  for (const h of headers) {
    if (h.required && !h.value.trim()) throw new Error('请填写必需的请求头')
  }
  for (const h of headers) {
    const name = h.name.trim()
    const value = h.value.trim()
    if (!name || !value) continue
    if (seen.has(name.toLowerCase())) throw new Error('请求头名称不能重复')
    seen.add(name.toLowerCase())
    map[name] = value
  }
  return { id, url: url.trim(), headers: map }
}

// The probe's tool names of a plain address, or its failure.
export function probeTools(answer: any): string[] {
  if (answer?.ok === false) throw new Error(answer.error || '连接失败')
  return Array.isArray(answer?.tools) ? answer.tools.map((t: { name: string }) => t.name) : []
}
