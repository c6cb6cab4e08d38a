// The document reader: turns one attached file into a section index, an
// archive's member index, or one window of a section's text.
import { newCounters, openArchive, type Counters } from './archive'
import { docxSections, pptxSections } from './ooxml'
import {
  checkQuery, extensionOf, fail, familyOf, indexPage, readWindow, sectionIndex, selectSection,
  type CheckedQuery, type DocumentQuery, type Sections,
} from './shaping'

export type { DocumentQuery } from './shaping'

const decoder = new TextDecoder('utf-8')

function textSections(label: string, bytes: Uint8Array): Sections {
  const section = { number: 1, kind: 'text', label, text: decoder.decode(bytes) }
  return { count: 1, at: () => ({ number: 1, kind: 'text', label }), read: () => section }
}

async function documentSections(
  name: string,
  bytes: Uint8Array,
  counters: Counters,
): Promise<Sections & { close?(): Promise<void> }> {
  const ext = extensionOf(name)
  switch (ext) {
    case 'pdf':
      return (await import('./pdf_text')).pdfSections(bytes)
    case 'docx':
      return docxSections(name, bytes, counters)
    case 'pptx':
      return pptxSections(name, bytes, counters)
    case 'xls':
    case 'xlsx':
      return (await import('./spreadsheet')).workbookSections(name, ext, bytes, counters)
    case 'doc':
      return (await import('./legacy')).docSections(bytes)
    case 'ppt':
      return (await import('./legacy')).pptSections(bytes)
  }
  fail('Unsupported document or archive format')
}

async function shape(sections: Sections & { close?(): Promise<void> }, query: CheckedQuery, text = false) {
  try {
    if (query.mode === 'index') return sectionIndex(sections.count, (i) => sections.at(i), query)
    const n = text ? 1 : selectSection(sections.count, query)
    return readWindow((await sections.read(n)).text, query)
  } finally {
    await sections.close?.()
  }
}

async function readMember(name: string, bytes: Uint8Array, query: CheckedQuery, counters: Counters) {
  const family = familyOf(name)
  if (family === 'text') return shape(textSections(name, bytes), query, true)
  return shape(await documentSections(name, bytes, counters), query)
}

async function archive(name: string, bytes: Uint8Array, query: CheckedQuery, counters: Counters) {
  let opened = await openArchive(name, bytes, counters)
  if (/\.(tar\.gz|tgz)$/i.test(name) && opened.members.length === 1) {
    const inner = opened.members[0].name
    opened = await openArchive(inner + '.tar', opened.files.get(inner)!, counters)
  }
  if (query.member !== '') {
    const data = opened.files.get(query.member)
    if (!data) fail('Archive member does not exist; read the archive index first')
    const family = familyOf(query.member)
    if (family !== 'document' && family !== 'text') {
      fail('Archive member format is not supported for text extraction; the original archive is retained')
    }
    return readMember(query.member, data, query, counters)
  }
  const page = indexPage(
    opened.members.length,
    (i) => {
      const m = opened.members[i]
      const f = familyOf(m.name)
      return { name: m.name, size: m.size, supported: f === 'document' || f === 'text' }
    },
    query,
  )
  const out: Record<string, unknown> = {
    text: 'Archive member index; specify member to read a file',
    truncated: page.truncated,
    members: page.entries,
    total: page.total,
  }
  if (page.nextOffset !== undefined) out.nextOffset = page.nextOffset
  return out
}

export async function parseDocumentAttachment(name: string, bytes: Uint8Array, query?: DocumentQuery) {
  const q = checkQuery(bytes, query)
  const family = familyOf(name)
  if (!family) fail('Unsupported document or archive format')
  const counters = newCounters()
  if (family === 'archive') return archive(name, bytes, q, counters)
  if (family === 'text') return shape(textSections(name, bytes), q, true)
  return shape(await documentSections(name, bytes, counters), q)
}
