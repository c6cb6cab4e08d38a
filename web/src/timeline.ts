// Turns the items of the open chat into the blocks the chat view shows:
// tool steps grouped into blocks, replies rendered, media collected once per
// user turn.
import { toRaw } from 'vue'
import type { Item } from './state'
import type { Locale } from './i18n'
import { isMediaFile, makeRenderer, workspacePath } from './markdown'
import { scanMessage, type PageLink } from './pages'

export interface TimelineEntry {
  item: Item
  html: string
  media: string[]
  steps: Item[]
  sourceMessage: { text: string; links: PageLink[] } | null
}

const TITLES: Record<string, string> = {
  exec: '处理任务',
  generate_image: '生成图片',
  read_file: '读取文件',
  write_file: '写入文件',
  edit_file: '编辑文件',
  list_dir: '查看文件夹',
  search_files: '查找文件',
  current_time: '查看时间',
  web_search: '搜索网页',
  read_office: '读取文档',
  write_docx: '创建文档',
  edit_docx: '编辑文档',
  write_xlsx: '创建表格',
  write_pptx: '创建演示文稿',
  speak: '生成语音',
  transcribe_audio: '转写音频',
}

// The tool a block is about: its one tool other than exec, else exec.
export function blockTool(steps: Item[]): string {
  const names = new Set<string>()
  for (const s of steps) {
    const n = typeof s.toolName === 'string' ? s.toolName : ''
    if (n && n !== 'exec') names.add(n)
  }
  return names.size === 1 ? [...names][0] : 'exec'
}

export function toolTitle(tool: string): string {
  return TITLES[tool] ?? '使用工具'
}

// "少于 1 秒" or "{count} 秒"; durations of a step's phases in ms or s.
export function formatDuration(ms: number): string {
  return ms < 1000 ? `${Math.round(ms)} ms` : `${(ms / 1000).toFixed(2)} s`
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : ''
}

function artifactsOf(item: Item, workspace: string): string[] {
  const list = Array.isArray(item.artifacts) ? (item.artifacts as unknown[]) : []
  const out: string[] = []
  for (const a of list) {
    if (typeof a !== 'string') continue
    const p = workspacePath(a, workspace, false)
    if (p !== null) out.push(p)
  }
  return out
}

function timed(item: Item): boolean {
  return (
    item.preparationMs !== undefined || item.firstByteMs !== undefined ||
    (typeof item.ttftMs === 'number' && item.ttftMs > 0)
  )
}

export type TimelineBuilder = (items: Item[]) => TimelineEntry[]

export function buildTimeline(workspace: string, locale: Locale): TimelineBuilder {
  const render = makeRenderer(workspace, locale)
  // Rendered replies per item object, reused while the text is the same.
  const rendered = new WeakMap<object, { text: string; html: string; media: string[] }>()
  // A serial per item object, so an entry can tell whether its items changed.
  const serials = new WeakMap<object, number>()
  let nextSerial = 0
  let previous = new Map<string, { sig: string; entry: TimelineEntry }>()

  const serial = (item: Item) => {
    const raw = toRaw(item)
    let n = serials.get(raw)
    if (n === undefined) {
      n = ++nextSerial
      serials.set(raw, n)
    }
    return n
  }
  const renderReply = (item: Item) => {
    const raw = toRaw(item)
    const text = str(item.text)
    const hit = rendered.get(raw)
    if (hit && hit.text === text) return hit
    const r = { text, ...render(text) }
    rendered.set(raw, r)
    return r
  }

  return (items: Item[]) => {
    const entries: TimelineEntry[] = []
    const sigs: string[] = []
    let shown = new Set<string>()
    let execBlocks = new Map<string, number>()
    const fresh = (paths: string[]) => {
      const out: string[] = []
      for (const p of paths) {
        if (!isMediaFile(p) || shown.has(p)) continue
        shown.add(p)
        out.push(p)
      }
      return out
    }
    for (const item of items) {
      if (item.kind === 'userMessage') {
        shown = new Set()
        execBlocks = new Map()
      }
      if (item.kind === 'notice' && item.phase === 'save') continue
      const artifacts = artifactsOf(item, workspace)
      let html = ''
      let candidates = artifacts
      if (item.kind === 'agentMessage') {
        const r = renderReply(item)
        html = r.html
        candidates = [...artifacts, ...r.media]
      }
      const media = fresh(candidates)
      const images = Array.isArray(item.images) ? item.images.length : 0
      if (!str(item.text) && !str(item.toolName) && images === 0 && media.length === 0 &&
          !(item.kind === 'llm' && timed(item))) {
        continue
      }
      const sig = `${serial(item)}:${str(item.text).length}`
      if (item.kind === 'toolCall') {
        let block: number | undefined
        const parent = str(item.parentId)
        if (parent && execBlocks.has(parent)) {
          block = execBlocks.get(parent)
        } else if (!parent && item.toolName === 'generate_image' && entries.length > 0) {
          const last = entries.length - 1
          const prev = entries[last]
          if (prev.item.toolName === 'exec' && artifacts.some((a) => prev.media.includes(a))) block = last
        }
        if (block !== undefined) {
          entries[block].steps.push(item)
          entries[block].media.push(...media)
          sigs[block] += `|${sig}:${media.join(',')}`
          if (item.toolName === 'exec') execBlocks.set(item.id, block)
          continue
        }
      }
      const entry: TimelineEntry = {
        item,
        html,
        media,
        steps: item.kind === 'toolCall' ? [item] : [],
        sourceMessage: item.kind === 'userMessage' ? scanMessage(str(item.text)) : null,
      }
      if (item.kind === 'toolCall' && item.toolName === 'exec') execBlocks.set(item.id, entries.length)
      entries.push(entry)
      sigs.push(`${sig}:${media.join(',')}`)
    }
    // Unchanged blocks keep their object, so their view is not redrawn.
    const next = new Map<string, { sig: string; entry: TimelineEntry }>()
    for (let i = 0; i < entries.length; i++) {
      const key = entries[i].item.id
      const old = previous.get(key)
      if (old && old.sig === sigs[i]) entries[i] = old.entry
      next.set(key, { sig: sigs[i], entry: entries[i] })
    }
    previous = next
    return entries
  }
}

// The entry a search result points at: the one holding the matched item
// (by id or call id), else the first whose text, tool result or summary
// holds the query.
export function findMatch(entries: TimelineEntry[], query: string, matchItemId?: string): TimelineEntry | null {
  const itemsOf = (e: TimelineEntry) => [e.item, ...e.steps]
  if (matchItemId) {
    const hit = entries.find((e) => itemsOf(e).some((i) => i.id === matchItemId || i.callId === matchItemId))
    if (hit) return hit
  }
  const q = query.toLocaleLowerCase()
  if (!q) return null
  return (
    entries.find((e) =>
      itemsOf(e).some((i) =>
        [i.text, i.toolResult, i.summary].some((v) => typeof v === 'string' && v.toLocaleLowerCase().includes(q)),
      ),
    ) ?? null
  )
}
