// Word (.docx) and PowerPoint (.pptx) packages: the text of their XML parts,
// relationships between parts, and the sections each format yields.
import { DOMParser } from '@xmldom/xmldom'
import type { Counters } from './archive'
import { openArchive } from './archive'
import { fail, type DocumentSection, type Sections } from './shaping'

type Files = Map<string, Uint8Array>

const decoder = new TextDecoder('utf-8')

export function parsePart(files: Files, path: string): Document {
  const bytes = files.get(path)
  if (!bytes) fail('Office document is missing required content')
  return parseXML(decoder.decode(bytes))
}

export function parseXML(text: string): Document {
  if (/<!DOCTYPE|<!ENTITY/i.test(text)) fail('XML entities are not supported')
  const parser = new DOMParser({
    onError: (level: string) => {
      if (level !== 'warning') throw new Error('invalid')
    },
  })
  try {
    const doc = parser.parseFromString(text, 'text/xml') as unknown as Document
    if (!doc?.documentElement) throw new Error('invalid')
    return doc
  } catch {
    fail('Invalid Office XML')
  }
}

function localName(node: Node): string {
  return (node as Element).localName ?? ''
}

// The text of an element by the rules of both formats: runs, tabs and breaks,
// cells, rows and paragraphs. Walked with a stack of its own, so deeply
// nested markup cannot exhaust the call stack.
export function elementText(root: Element): string {
  interface Frame {
    el: Element
    next: number
    parts: string[]
  }
  const leaf = (el: Element): string | null => {
    switch (localName(el)) {
      case 't': {
        let s = ''
        for (let c = el.firstChild; c; c = c.nextSibling) {
          if (c.nodeType === 3 || c.nodeType === 4) s += c.nodeValue ?? ''
        }
        return s
      }
      case 'tab':
        return '\t'
      case 'br':
      case 'cr':
        return '\n'
      default:
        return null
    }
  }
  const close = (el: Element, parts: string[]): string => {
    const joined = parts.join('')
    switch (localName(el)) {
      case 'tc':
        return joined.replace(/\s+$/, '') + '\t'
      case 'tr':
        return joined.replace(/\s+$/, '') + '\n'
      case 'p':
        return joined + '\n'
      default:
        return joined
    }
  }
  const top = leaf(root)
  if (top !== null) return top.replace(/\s+$/, '')
  const stack: Frame[] = [{ el: root, next: 0, parts: [] }]
  const kids = new Map<Element, Element[]>()
  const children = (el: Element): Element[] => {
    let list = kids.get(el)
    if (!list) {
      list = []
      for (let c = el.firstChild; c; c = c.nextSibling) if (c.nodeType === 1) list.push(c as Element)
      kids.set(el, list)
    }
    return list
  }
  let result = ''
  while (stack.length) {
    const f = stack[stack.length - 1]
    const list = children(f.el)
    if (f.next < list.length) {
      const child = list[f.next++]
      const text = leaf(child)
      if (text !== null) f.parts.push(text)
      else stack.push({ el: child, next: 0, parts: [] })
      continue
    }
    stack.pop()
    kids.delete(f.el)
    const text = close(f.el, f.parts)
    if (stack.length) stack[stack.length - 1].parts.push(text)
    else result = text
  }
  return result.replace(/\s+$/, '')
}

function dirOf(path: string): string {
  const i = path.lastIndexOf('/')
  return i < 0 ? '' : path.slice(0, i + 1)
}

// A package path without "." and ".." steps.
export function normalisePath(path: string): string {
  const out: string[] = []
  for (const part of path.split('/')) {
    if (part === '' || part === '.') continue
    if (part === '..') out.pop()
    else out.push(part)
  }
  return out.join('/')
}

// Relationship id to target part, for the part at `path`; with `type`, only
// relationships whose type ends in "/" and that type.
export function relationships(files: Files, path: string, type = ''): Map<string, string> {
  const dir = dirOf(path)
  const relsPath = dir + '_rels/' + path.slice(dir.length) + '.rels'
  const out = new Map<string, string>()
  if (!files.has(relsPath)) return out
  const doc = parsePart(files, relsPath)
  const rels = doc.getElementsByTagNameNS('*', 'Relationship')
  for (let i = 0; i < rels.length; i++) {
    const rel = rels[i]
    if (rel.getAttribute('TargetMode') === 'External') continue
    if (type && !(rel.getAttribute('Type') ?? '').endsWith('/' + type)) continue
    const target = rel.getAttribute('Target') ?? ''
    const id = rel.getAttribute('Id') ?? ''
    if (!id || !target) continue
    out.set(id, normalisePath(target.startsWith('/') ? target : dir + target))
  }
  return out
}

const REL_NAMESPACES = [
  'http://schemas.openxmlformats.org/officeDocument/2006/relationships',
  'http://purl.oclc.org/ooxml/officeDocument/relationships',
]

function relId(el: Element): string {
  for (const ns of REL_NAMESPACES) {
    const v = el.getAttributeNS(ns, 'id')
    if (v) return v
  }
  return ''
}

// ---- Word ---------------------------------------------------------------------

const WORD_EXTRA = /^word\/(header|footer|footnotes|endnotes)[^/]*\.xml$/

export function docxParts(files: Files): string[] {
  if (!files.has('word/document.xml')) fail('Word document is missing its body')
  const extra = [...files.keys()].filter((p) => WORD_EXTRA.test(p)).sort()
  return ['word/document.xml', ...extra]
}

export async function docxSections(name: string, bytes: Uint8Array, counters: Counters): Promise<Sections> {
  const { files } = await openArchive(name, bytes, counters, 'document.docx')
  const parts = docxParts(files)
  return {
    count: parts.length,
    at: (i: number) => ({ number: i + 1, kind: 'document-part', label: parts[i] }),
    read: (n: number): DocumentSection => ({
      number: n,
      kind: 'document-part',
      label: parts[n - 1],
      text: elementText(parsePart(files, parts[n - 1]).documentElement),
    }),
  }
}

// ---- PowerPoint ------------------------------------------------------------------

export function slidePaths(files: Files): string[] {
  const doc = parsePart(files, 'ppt/presentation.xml')
  const rels = relationships(files, 'ppt/presentation.xml')
  const ids = doc.getElementsByTagNameNS('*', 'sldId')
  const out: string[] = []
  for (let i = 0; i < ids.length; i++) out.push(rels.get(relId(ids[i])) ?? '')
  return out
}

const NOTES_PLACEHOLDERS = new Set(['sldNum', 'dt', 'hdr', 'ftr'])

export function notesText(files: Files, notesPath: string): string {
  const doc = parsePart(files, notesPath)
  const shapes = doc.getElementsByTagNameNS('*', 'sp')
  const drop: Element[] = []
  for (let i = 0; i < shapes.length; i++) {
    const ph = shapes[i].getElementsByTagNameNS('*', 'ph')[0]
    if (ph && NOTES_PLACEHOLDERS.has(ph.getAttribute('type') ?? '')) drop.push(shapes[i])
  }
  for (const sp of drop) sp.parentNode?.removeChild(sp)
  return elementText(doc.documentElement)
}

export function slideText(files: Files, path: string, number: number): string {
  if (!path || !files.has(path)) fail('PowerPoint slide is missing')
  const body = elementText(parsePart(files, path).documentElement)
  const notes = [...relationships(files, path, 'notesSlide').values()]
    .filter((p) => files.has(p))
    .map((p) => notesText(files, p))
    .filter((t) => t !== '')
  let text = `[Slide ${number}]\n${body}`
  if (notes.length) text += '\n[Speaker notes]\n' + notes.join('\n')
  return text
}

export async function pptxSections(name: string, bytes: Uint8Array, counters: Counters): Promise<Sections> {
  const { files } = await openArchive(name, bytes, counters, 'document.pptx')
  const slides = slidePaths(files)
  return {
    count: slides.length,
    at: (i: number) => ({ number: i + 1, kind: 'slide', label: `Slide ${i + 1}` }),
    read: (n: number): DocumentSection => ({
      number: n,
      kind: 'slide',
      label: `Slide ${n}`,
      text: slideText(files, slides[n - 1], n),
    }),
  }
}
