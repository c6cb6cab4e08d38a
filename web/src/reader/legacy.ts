// Legacy Word (.doc) and PowerPoint (.ppt) files: the compound file is opened
// with cfb, the text is taken from the binary streams and written as
// Markdown. Every offset read from the file is checked against its stream.
import * as CFB from 'cfb'
import type { DocumentSection, Sections } from './shaping'

class Damaged extends Error {}

function damaged(what: string): never {
  throw new Damaged(what)
}

function stream(cfb: CFB.CFB$Container, name: string): Uint8Array | null {
  const entry = CFB.find(cfb, name)
  if (!entry || !entry.content) return null
  const c = entry.content as unknown
  return c instanceof Uint8Array ? c : Uint8Array.from(c as ArrayLike<number>)
}

function openCompound(bytes: Uint8Array): CFB.CFB$Container {
  try {
    return CFB.read(bytes, { type: 'array' })
  } catch (e) {
    damaged(`Could not open the compound file: ${e instanceof Error ? e.message : String(e)}`)
  }
}

class Reader {
  constructor(readonly b: Uint8Array, readonly what: string) {}
  u8(at: number): number {
    if (at < 0 || at >= this.b.length) damaged(this.what)
    return this.b[at]
  }
  u16(at: number): number {
    return this.u8(at) | (this.u8(at + 1) << 8)
  }
  u32(at: number): number {
    return (this.u16(at) | (this.u16(at + 2) << 16)) >>> 0
  }
  slice(at: number, len: number): Uint8Array {
    if (at < 0 || len < 0 || at + len > this.b.length) damaged(this.what)
    return this.b.subarray(at, at + len)
  }
}

const cp1252 = new TextDecoder('windows-1252')
const utf16 = new TextDecoder('utf-16le')
const latin1 = new TextDecoder('latin1')

// ---- Word -----------------------------------------------------------------------

// The document's characters in order: the piece table maps character
// positions to stretches of the WordDocument stream, each 8-bit or UTF-16.
export function wordText(bytes: Uint8Array): { main: string; notes: string } {
  const cfb = openCompound(bytes)
  const docStream = stream(cfb, 'WordDocument')
  if (!docStream) damaged('Word document has no WordDocument stream')
  const doc = new Reader(docStream, 'Word document is damaged')
  if (doc.u16(0) !== 0xa5ec) damaged('Not a Word document')
  const flags = doc.u16(0x0a)
  if (flags & 0x0100) damaged('Encrypted Word documents are not supported')
  const table = stream(cfb, flags & 0x0200 ? '1Table' : '0Table')
  if (!table) damaged('Word document has no table stream')
  const csw = doc.u16(32)
  const lwAt = 34 + csw * 2
  const cslw = doc.u16(lwAt)
  const lw = (i: number) => (i < cslw ? doc.u32(lwAt + 2 + i * 4) : 0)
  const ccpText = lw(3)
  const ccpFtn = lw(4)
  const ccpHdd = lw(5)
  const ccpAtn = lw(7)
  const ccpEdn = lw(8)
  const fcAt = lwAt + 2 + cslw * 4
  const cbRgFcLcb = doc.u16(fcAt)
  if (cbRgFcLcb <= 33) damaged('Word document is damaged')
  const fcClx = doc.u32(fcAt + 2 + 33 * 8)
  const lcbClx = doc.u32(fcAt + 2 + 33 * 8 + 4)
  const tbl = new Reader(table, 'Word document is damaged')
  tbl.slice(fcClx, lcbClx)
  // Skip the property runs, then read the piece table.
  let at = fcClx
  const end = fcClx + lcbClx
  while (at < end && tbl.u8(at) === 0x01) at += 3 + tbl.u16(at + 1)
  if (at >= end || tbl.u8(at) !== 0x02) damaged('Word document is damaged')
  const lcb = tbl.u32(at + 1)
  const plc = at + 5
  tbl.slice(plc, lcb)
  const n = Math.floor((lcb - 4) / 12)
  if (n <= 0) damaged('Word document is damaged')
  const total = ccpText + ccpFtn + ccpHdd + ccpAtn + ccpEdn
  const parts: string[] = []
  let got = 0
  for (let i = 0; i < n && got < total; i++) {
    const cpStart = tbl.u32(plc + i * 4)
    const cpEnd = tbl.u32(plc + (i + 1) * 4)
    if (cpEnd < cpStart) damaged('Word document is damaged')
    const pcd = plc + (n + 1) * 4 + i * 8
    const fcRaw = tbl.u32(pcd + 2)
    const compressed = (fcRaw & 0x40000000) !== 0
    const fc = fcRaw & 0x3fffffff
    const len = Math.min(cpEnd - cpStart, total - got)
    if (compressed) parts.push(cp1252.decode(doc.slice(fc / 2, len)))
    else parts.push(utf16.decode(doc.slice(fc, len * 2)))
    got += len
  }
  const all = parts.join('')
  const notesStart = ccpText + ccpHdd
  return {
    main: all.slice(0, ccpText),
    notes: all.slice(ccpText, ccpText + ccpFtn) + all.slice(notesStart + ccpAtn, notesStart + ccpAtn + ccpEdn),
  }
}

// Keeps the shown result of every field (the part between its separator and
// its end) and drops its instructions.
function dropFieldCodes(text: string): string {
  let out = ''
  const stack: boolean[] = [] // per open field: past its separator
  for (const ch of text) {
    if (ch === '\x13') {
      stack.push(false)
      continue
    }
    if (ch === '\x14') {
      if (stack.length) stack[stack.length - 1] = true
      continue
    }
    if (ch === '\x15') {
      stack.pop()
      continue
    }
    if (stack.length && !stack[stack.length - 1]) continue
    out += ch
  }
  return out
}

function cleanRun(s: string): string {
  return s
    .replace(/\x0b/g, '  \n')
    .replace(/\x1e/g, '-')
    .replace(/\t/g, ' ')
    // eslint-disable-next-line no-control-regex
    .replace(/[\x00-\x08\x0c\x0e-\x1f]/g, '')
    .trim()
}

// Word's characters as Markdown: paragraphs apart, table rows as Markdown
// table rows (a cell ends with a cell mark; a second mark right after one
// ends the row).
export function wordMarkdown(raw: string): string {
  const text = dropFieldCodes(raw).replace(/\x0c/g, '\r')
  const blocks: string[] = []
  let para = ''
  let row: string[] = []
  let rows: string[][] = []
  let afterCell = false
  const flushTable = () => {
    if (!rows.length) return
    const width = Math.max(...rows.map((r) => r.length))
    const line = (r: string[]) => '| ' + [...r, ...Array(width - r.length).fill('')].join(' | ') + ' |'
    blocks.push([line(rows[0]), '|' + ' --- |'.repeat(width), ...rows.slice(1).map(line)].join('\n'))
    rows = []
  }
  for (const ch of text) {
    if (ch === '\x07') {
      if (afterCell && para === '') {
        rows.push(row)
        row = []
        afterCell = false
        continue
      }
      row.push(cleanRun(para).replace(/\|/g, '\\|').replace(/\s*\n\s*/g, ' '))
      para = ''
      afterCell = true
      continue
    }
    if (ch === '\r') {
      if (row.length || afterCell) {
        para += '\n'
        continue
      }
      flushTable()
      const p = cleanRun(para)
      if (p) blocks.push(p)
      para = ''
      continue
    }
    if (afterCell && row.length && para === '' && ch !== '\x07') afterCell = false
    para += ch
  }
  if (row.length) rows.push(row)
  flushTable()
  const last = cleanRun(para)
  if (last) blocks.push(last)
  return blocks.join('\n\n')
}

export function docSections(bytes: Uint8Array): Sections {
  let markdown: string
  try {
    const { main, notes } = wordText(bytes)
    markdown = wordMarkdown(main)
    const n = wordMarkdown(notes)
    if (n) markdown += '\n\n---\n\n' + n
  } catch (e) {
    throw e instanceof Damaged ? new Error(e.message) : e
  }
  const section: DocumentSection = { number: 1, kind: 'document', label: 'Document', text: markdown }
  return { count: 1, at: () => ({ number: 1, kind: 'document', label: 'Document' }), read: () => section }
}

// ---- PowerPoint -----------------------------------------------------------------

interface Rec {
  type: number
  instance: number
  container: boolean
  body: number // offset of the record's data
  len: number
}

function recordAt(r: Reader, at: number, limit: number): Rec {
  const verInst = r.u16(at)
  const type = r.u16(at + 2)
  const len = r.u32(at + 4)
  if (at + 8 + len > limit) damaged('PowerPoint file is damaged')
  return { type, instance: verInst >> 4, container: (verInst & 0x0f) === 0x0f, body: at + 8, len }
}

function children(r: Reader, parent: Rec): Rec[] {
  const out: Rec[] = []
  const end = parent.body + parent.len
  for (let at = parent.body; at + 8 <= end; ) {
    const rec = recordAt(r, at, end)
    out.push(rec)
    at = rec.body + rec.len
  }
  return out
}

const RT = {
  document: 0x03e8,
  slide: 0x03ee,
  slideAtom: 0x03ef,
  notes: 0x03f0,
  slidePersist: 0x03f3,
  slideList: 0x0ff0,
  textHeader: 0x0f9f,
  textChars: 0x0fa0,
  textBytes: 0x0fa8,
  userEdit: 0x0ff5,
  persistDir: 0x1772,
  cryptSession: 0x2f14,
} as const

interface Text {
  type: number // the text header's kind: 0 title, 1 body, 2 notes, 4 other, 5-8 body variants
  text: string
}

// The text atoms inside a record, in order, each with the kind of the text
// header before it.
function textsIn(r: Reader, root: Rec): Text[] {
  const out: Text[] = []
  let kind = 4
  const stack: { recs: Rec[]; i: number }[] = [{ recs: [root], i: 0 }]
  while (stack.length) {
    const top = stack[stack.length - 1]
    if (top.i >= top.recs.length) {
      stack.pop()
      continue
    }
    const rec = top.recs[top.i++]
    if (rec.container) {
      if (stack.length > 64) damaged('PowerPoint file is damaged')
      stack.push({ recs: children(r, rec), i: 0 })
      continue
    }
    if (rec.type === RT.textHeader && rec.len >= 4) kind = r.u32(rec.body)
    else if (rec.type === RT.textChars) out.push({ type: kind, text: utf16.decode(r.slice(rec.body, rec.len)) })
    else if (rec.type === RT.textBytes) out.push({ type: kind, text: latin1.decode(r.slice(rec.body, rec.len)) })
  }
  return out
}

interface Deck {
  slides: { texts: Text[]; notes: Text[] }[]
}

export function pptDeck(bytes: Uint8Array): Deck {
  const cfb = openCompound(bytes)
  const main = stream(cfb, 'PowerPoint Document')
  const user = stream(cfb, 'Current User')
  if (!main || !user) damaged('Not a PowerPoint file')
  const r = new Reader(main, 'PowerPoint file is damaged')
  const cu = new Reader(user, 'PowerPoint file is damaged')
  if (cu.u32(12) === 0xf3d1c4df) damaged('Encrypted PowerPoint files are not supported')
  let edit = cu.u32(16)
  // Persist id to stream offset; later edits win.
  const persist = new Map<number, number>()
  let docRef = -1
  const seen = new Set<number>()
  while (edit !== 0 && !seen.has(edit) && seen.size < 4096) {
    seen.add(edit)
    const ue = recordAt(r, edit, main.length)
    if (ue.type !== RT.userEdit) damaged('PowerPoint file is damaged')
    if (docRef < 0) {
      docRef = r.u32(ue.body + 16)
      if (ue.len >= 32 && r.u32(ue.body + 28) !== 0) damaged('Encrypted PowerPoint files are not supported')
    }
    const dir = recordAt(r, r.u32(ue.body + 12), main.length)
    if (dir.type !== RT.persistDir) damaged('PowerPoint file is damaged')
    for (let at = dir.body; at + 4 <= dir.body + dir.len; ) {
      const head = r.u32(at)
      const first = head & 0xfffff
      const count = head >>> 20
      at += 4
      for (let k = 0; k < count; k++, at += 4) {
        if (!persist.has(first + k)) persist.set(first + k, r.u32(at))
      }
    }
    edit = r.u32(ue.body + 8)
  }
  const docAt = persist.get(docRef)
  if (docAt === undefined) damaged('PowerPoint file is damaged')
  const doc = recordAt(r, docAt, main.length)
  if (doc.type !== RT.document) damaged('PowerPoint file is damaged')

  // The lists of slides (instance 0) and notes (instance 2): each persist
  // atom is followed by the outline texts of its slide.
  const lists = new Map<number, { ref: number; id: number; texts: Text[] }[]>()
  for (const rec of children(r, doc)) {
    if (rec.type !== RT.slideList) continue
    const list: { ref: number; id: number; texts: Text[] }[] = []
    let kind = 4
    for (const item of children(r, rec)) {
      if (item.type === RT.slidePersist) list.push({ ref: r.u32(item.body), id: r.u32(item.body + 12), texts: [] })
      else if (item.type === RT.textHeader && item.len >= 4) kind = r.u32(item.body)
      else if (list.length && (item.type === RT.textChars || item.type === RT.textBytes)) {
        const text = item.type === RT.textChars ? utf16.decode(r.slice(item.body, item.len)) : latin1.decode(r.slice(item.body, item.len))
        list[list.length - 1].texts.push({ type: kind, text })
      }
    }
    lists.set(rec.instance, list)
  }
  const notesById = new Map<number, Text[]>()
  for (const n of lists.get(2) ?? []) {
    const at = persist.get(n.ref)
    const texts = [...n.texts]
    if (at !== undefined) {
      const rec = recordAt(r, at, main.length)
      if (rec.type === RT.notes) texts.push(...textsIn(r, rec))
    }
    notesById.set(n.id, texts)
  }
  const slides: Deck['slides'] = []
  for (const s of lists.get(0) ?? []) {
    const at = persist.get(s.ref)
    const texts = [...s.texts]
    let notes: Text[] = []
    if (at !== undefined) {
      const rec = recordAt(r, at, main.length)
      if (rec.type === RT.slide) {
        texts.push(...textsIn(r, rec))
        const atom = children(r, rec).find((c) => c.type === RT.slideAtom)
        if (atom && atom.len >= 20) notes = notesById.get(r.u32(atom.body + 16)) ?? []
      }
    }
    slides.push({ texts, notes })
  }
  return { slides }
}

function lines(text: string): string[] {
  return text
    .split(/[\r\n\x0b]/)
    .map((l) => l.replace(/[\x00-\x08\x0e-\x1f]/g, '').trim())
    .filter((l) => l !== '')
}

// One slide as Markdown: its title as a heading, body texts as paragraphs,
// then its speaker notes.
export function slideMarkdown(slide: Deck['slides'][number]): string {
  const out: string[] = []
  for (const t of slide.texts) {
    const ls = lines(t.text)
    if (!ls.length) continue
    if (t.type === 0 || t.type === 6) out.push('## ' + ls.join(' '))
    else out.push(ls.join('\n'))
  }
  const notes = slide.notes.filter((t) => t.type === 2).flatMap((t) => lines(t.text))
  if (notes.length) out.push('> ' + notes.join('\n> '))
  return out.join('\n\n')
}

export function pptSections(bytes: Uint8Array): Sections {
  let deck: Deck
  try {
    deck = pptDeck(bytes)
  } catch (e) {
    throw e instanceof Damaged ? new Error(e.message) : e
  }
  const texts = deck.slides.map(slideMarkdown)
  return {
    count: texts.length,
    at: (i) => ({ number: i + 1, kind: 'slide', label: `Slide ${i + 1}` }),
    read: (n) => ({ number: n, kind: 'slide', label: `Slide ${n}`, text: texts[n - 1] }),
  }
}
