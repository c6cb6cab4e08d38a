// What the document reader shares between its formats: which names it reads,
// the checks of a reading request, and how sections become the answer the
// model pages through (an index page, or one byte window of a section's
// UTF-8 text).

export const MAX_INPUT = 25 * 1024 * 1024

export interface DocumentQuery {
  mode?: string
  member?: string
  section?: number
  offset?: number
  limit?: number
}

export interface DocumentSection {
  number: number
  kind: string
  label: string
  text: string
}

// The sections of one document: how many, the index entry of each, and the
// full section when one is read.
export interface Sections {
  count: number
  at(i: number): { number: number; kind: string; label: string }
  read(n: number): DocumentSection | Promise<DocumentSection>
}

// A failure whose text is the reader's own answer to the model.
export class ReaderError extends Error {}

export function fail(text: string): never {
  throw new ReaderError(text)
}

const DOCUMENTS = ['pdf', 'doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx'] as const
const ARCHIVES = ['zip', '7z', 'rar', 'tar', 'gz', 'tgz'] as const
const TEXTS = [
  'txt', 'md', 'markdown', 'json', 'jsonl', 'yaml', 'yml', 'toml', 'ini', 'conf', 'env', 'csv',
  'tsv', 'log', 'sql', 'sh', 'bash', 'zsh', 'py', 'go', 'rs', 'java', 'kt', 'c', 'h', 'cc', 'cpp',
  'hpp', 'cs', 'rb', 'php', 'swift', 'ts', 'tsx', 'js', 'jsx', 'mjs', 'cjs', 'vue', 'css', 'scss',
  'less', 'html', 'htm', 'xml', 'svg', 'gradle', 'properties', 'diff', 'patch', 'gitignore',
  'dockerfile', 'makefile',
] as const

export type Family = 'document' | 'archive' | 'text' | ''

// The text after the last "/" or "\", then after its last ".", lower-cased;
// a name without a dot is its own extension.
export function extensionOf(name: string): string {
  const base = name.slice(Math.max(name.lastIndexOf('/'), name.lastIndexOf('\\')) + 1)
  return base.slice(base.lastIndexOf('.') + 1).toLowerCase()
}

export function familyOf(name: string): Family {
  const ext = extensionOf(name)
  if ((DOCUMENTS as readonly string[]).includes(ext)) return 'document'
  if ((ARCHIVES as readonly string[]).includes(ext)) return 'archive'
  if ((TEXTS as readonly string[]).includes(ext)) return 'text'
  return ''
}

function safeInteger(v: unknown, min: number, max = Number.MAX_SAFE_INTEGER): boolean {
  return typeof v === 'number' && Number.isSafeInteger(v) && v >= min && v <= max
}

// A request after its checks, each field its own (a limit left out stays
// undefined: its default depends on what is paged). Reading goes by these
// values only: a parser that pollutes Object.prototype on a hostile file
// cannot widen a window or move it past what was checked.
export interface CheckedQuery {
  readonly mode: 'index' | 'read'
  readonly member: string
  readonly section: number
  readonly offset: number
  readonly limit: number | undefined
}

const given = <T>(v: T | undefined, otherwise: T): T => (v === undefined ? otherwise : v)

// The checks every request passes before anything is read.
export function checkQuery(bytes: Uint8Array, query: DocumentQuery | undefined): CheckedQuery {
  if (bytes.length === 0 || bytes.length > MAX_INPUT) {
    fail('Document/archive must be nonempty and at most 25 MiB')
  }
  if (!query) return Object.freeze({ mode: 'index', member: '', section: 1, offset: 0, limit: undefined })
  const { mode, limit } = query
  const bad = 'Invalid attachment read range'
  if (mode !== 'index' && mode !== 'read') fail(bad)
  const offset = given(query.offset, 0)
  const section = given(query.section, 1)
  if (!safeInteger(offset, 0)) fail(bad)
  const checked = given(limit, 50)
  if (mode === 'index' ? !safeInteger(checked, 1, 100) : !safeInteger(checked, 4, 32768)) fail(bad)
  if (!safeInteger(section, 1)) fail(bad)
  return Object.freeze({ mode, member: given(query.member, ''), section, offset, limit })
}

export interface SectionIndex {
  text: 'Document section index'
  truncated: boolean
  sections: { number: number; kind: string; label: string }[]
  total: number
  nextOffset?: number
}

// One page of entries: `at(i)` gives entry i of `total`, so a document with a
// million pages never builds a million entries.
export function indexPage<T>(total: number, at: (i: number) => T, query: DocumentQuery) {
  const offset = query.offset ?? 0
  const limit = query.limit ?? 50
  const end = Math.min(total, offset + limit)
  const entries: T[] = []
  for (let i = offset; i < end; i++) entries.push(at(i))
  const truncated = end < total
  return { entries, truncated, total, nextOffset: truncated ? end : undefined }
}

export function sectionIndex(
  total: number,
  at: (i: number) => { number: number; kind: string; label: string },
  query: DocumentQuery,
): SectionIndex {
  const page = indexPage(total, at, query)
  const out: SectionIndex = {
    text: 'Document section index',
    truncated: page.truncated,
    sections: page.entries,
    total,
  }
  if (page.nextOffset !== undefined) out.nextOffset = page.nextOffset
  return out
}

export interface ReadWindow {
  text: string
  truncated: boolean
  total: number
  nextOffset?: number
}

const encoder = new TextEncoder()

// One window of a section's text, cut at byte offsets that never split a
// character.
export function readWindow(text: string, query: DocumentQuery): ReadWindow {
  if (text.trim() === '') {
    fail('No readable text was found; the file may be empty, encrypted, or damaged')
  }
  const bytes = encoder.encode(text)
  const offset = query.offset ?? 0
  const limit = query.limit ?? 16384
  if (offset > bytes.length || (offset < bytes.length && (bytes[offset] & 0xc0) === 0x80)) {
    fail('Invalid UTF-8 byte offset; use nextOffset from the previous result')
  }
  let end = Math.min(bytes.length, offset + limit)
  // Step back over a character the window would cut.
  while (end < bytes.length && end > offset && (bytes[end] & 0xc0) === 0x80) end--
  const window = new TextDecoder().decode(bytes.subarray(offset, end))
  const truncated = end < bytes.length
  const out: ReadWindow = { text: window, truncated, total: bytes.length }
  if (truncated) out.nextOffset = end
  return out
}

// The one section a "read" asks for.
export function selectSection(count: number, query: DocumentQuery): number {
  const n = query.section ?? 1
  if (n > count) fail('Document section does not exist; read the index first')
  return n
}
