// @vitest-environment node
/// <reference types="node" />
// The document reader on real files made by Debian's tools: the checks of a
// request, index pages and byte windows, each format, and the archive rules.
import { describe, expect, inject, test } from 'vitest'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { installNodeRuntime } from './node_reader'
import { parseDocumentAttachment } from '../../src/reader/document-parser'
import { extensionOf, familyOf, readWindow } from '../../src/reader/shaping'

installNodeRuntime()
const dir = inject('documents')
const file = (name: string) => new Uint8Array(readFileSync(join(dir, name)))
const parse = (name: string, query?: Record<string, unknown>, bytes = file(name)) =>
  parseDocumentAttachment(name, bytes, query as never) as Promise<any>
const read = (name: string, extra: Record<string, unknown> = {}) => parse(name, { mode: 'read', ...extra })
const index = (name: string, extra: Record<string, unknown> = {}) => parse(name, { mode: 'index', ...extra })

describe('names', () => {
  test.each([
    ['REPORT.PDF', 'pdf', 'document'],
    ['dir/x\\y.DOCX', 'docx', 'document'],
    ['Makefile', 'makefile', 'text'],
    ['Dockerfile', 'dockerfile', 'text'],
    ['.gitignore', 'gitignore', 'text'],
    ['a.tar.gz', 'gz', 'archive'],
    ['notes', 'notes', ''],
    ['photo.png', 'png', ''],
  ])('%s', (name, ext, family) => {
    expect(extensionOf(name)).toBe(ext)
    expect(familyOf(name)).toBe(family)
  })
})

describe('request checks', () => {
  const RANGE = 'Invalid attachment read range'
  test.each([
    [{ mode: 'list' }, RANGE],
    [{}, RANGE],
    [{ mode: 'index', offset: -1 }, RANGE],
    [{ mode: 'index', offset: 1.5 }, RANGE],
    [{ mode: 'index', offset: 2 ** 53 }, RANGE],
    [{ mode: 'index', limit: 0 }, RANGE],
    [{ mode: 'index', limit: 101 }, RANGE],
    [{ mode: 'read', limit: 3 }, RANGE],
    [{ mode: 'read', limit: 32769 }, RANGE],
    [{ mode: 'read', section: 0 }, RANGE],
    [{ mode: 'read', limit: '10' }, RANGE],
  ])('%j', async (query, message) => {
    await expect(parse('notes.md', query)).rejects.toThrow(message)
  })

  test('reading goes by the values that were checked', async () => {
    // A parser that pollutes Object.prototype on a hostile file, after the
    // checks saw nothing there: the window stays the checked one.
    const clean = await read('notes.md')
    let reads = 0
    Object.defineProperty(Object.prototype, 'limit', {
      configurable: true,
      get: () => (reads++ === 0 ? undefined : 4),
    })
    try {
      expect(await read('notes.md')).toEqual(clean)
    } finally {
      delete (Object.prototype as Record<string, unknown>).limit
    }
  })

  test('sizes and formats', async () => {
    const SIZE = 'Document/archive must be nonempty and at most 25 MiB'
    await expect(parse('a.txt', { mode: 'index' }, new Uint8Array(0))).rejects.toThrow(SIZE)
    await expect(parse('a.txt', { mode: 'index' }, new Uint8Array(25 * 1024 * 1024 + 1))).rejects.toThrow(SIZE)
    await expect(parse('notes', { mode: 'index' })).rejects.toThrow('Unsupported document or archive format')
    // A read with a window of 32768 bytes is allowed; 4 is the smallest.
    expect((await read('notes.md', { limit: 32768 })).truncated).toBe(false)
  })
})

describe('paging', () => {
  test('an index page of a 120-page PDF', async () => {
    const last = await index('long.pdf', { offset: 100 })
    expect(last.sections.map((s: any) => s.number)).toEqual(Array.from({ length: 20 }, (_, i) => 101 + i))
    expect(last).toMatchObject({ truncated: false, total: 120 })
    expect(last).not.toHaveProperty('nextOffset')
    const first = await index('long.pdf')
    expect(first.sections).toHaveLength(50)
    expect(first).toMatchObject({ text: 'Document section index', truncated: true, nextOffset: 50, total: 120 })
    expect(first.sections[0]).toEqual({ number: 1, kind: 'page', label: 'Page 1' })
  })

  test('windows of four bytes walk the text once, never splitting a character', async () => {
    const whole = readFileSync(join(dir, 'notes.md'), 'utf8')
    let text = ''
    let offset = 0
    let steps = 0
    for (;;) {
      const w = await read('notes.md', { offset, limit: 4 })
      expect(w.text.length).toBeGreaterThan(0)
      text += w.text
      steps++
      if (!w.truncated) break
      offset = w.nextOffset
    }
    expect(text).toBe(whole)
    expect(steps).toBeGreaterThan(1000)
  })

  test('offsets', async () => {
    const total = Buffer.byteLength(readFileSync(join(dir, 'notes.md'), 'utf8'))
    const OFFSET = 'Invalid UTF-8 byte offset; use nextOffset from the previous result'
    // "多" starts at byte 9 and takes three bytes.
    await expect(read('notes.md', { offset: 10 })).rejects.toThrow(OFFSET)
    await expect(read('notes.md', { offset: total + 1 })).rejects.toThrow(OFFSET)
    expect(await read('notes.md', { offset: total })).toEqual({ text: '', truncated: false, total })
    const first = await read('notes.md')
    expect(first).toMatchObject({ truncated: false, total })
    expect(() => readWindow(' \n\t', {})).toThrow('No readable text was found; the file may be empty, encrypted, or damaged')
    // A text file is read whatever section is asked for.
    expect((await read('notes.md', { section: 3, limit: 7 })).text).toBe('# Notes')
  })

  test('a read without section or limit takes the first section in 16 KiB', async () => {
    const w = await read('long.pdf')
    expect(w.text.startsWith('[Page 1]\nPage 1 line 1:')).toBe(true)
    const big = new TextEncoder().encode('x'.repeat(20000))
    const window = await parse('big.txt', { mode: 'read' }, big)
    expect(window).toMatchObject({ truncated: true, nextOffset: 16384, total: 20000 })
    expect(window.text).toHaveLength(16384)
  })
})

describe('formats', () => {
  test('Word', async () => {
    const idx = await index('report.docx')
    expect(idx.sections.map((s: any) => [s.kind, s.label])).toEqual([
      ['document-part', 'word/document.xml'],
      ['document-part', 'word/footer1.xml'],
      ['document-part', 'word/header1.xml'],
    ])
    const body = (await read('report.docx')).text
    expect(body).toContain('季度报告 Quarterly report\n第一段：')
    expect(body).toContain('区域\tQ1\tQ2\nNorth\t10\t12\nClosing paragraph with a tab\there.')
    expect((await read('report.docx', { section: 3 })).text).toBe('Header of the report')
    await expect(read('report.docx', { section: 4 })).rejects.toThrow('Document section does not exist; read the index first')
  })

  test('legacy Word as Markdown', async () => {
    expect((await index('report.doc')).sections).toEqual([{ number: 1, kind: 'document', label: 'Document' }])
    const text = (await read('report.doc')).text
    expect(text).toContain('季度报告 Quarterly report\n\n第一段：')
    expect(text).toContain('| 区域 | Q1 | Q2 |\n| --- | --- | --- |\n| North | 10 | 12 |')
  })

  test('PDF', async () => {
    for (const name of ['report.pdf', 'REPORT.PDF']) {
      const text = (await read(name)).text
      expect(text.startsWith('[Page 1]\n')).toBe(true)
      expect(text).toContain('Closing paragraph with a tab')
    }
    expect((await index('scan.pdf')).total).toBe(2)
    await expect(read('scan.pdf')).rejects.toThrow('This PDF page has no selectable text; scanned pages need OCR')
    expect((await read('scan.pdf', { section: 2 })).text).toBe('[Page 2]\nSecond page has text ')
    await expect(read('fake.pdf')).rejects.toThrow('Invalid PDF file')
  })

  test('spreadsheets', async () => {
    expect((await index('book.xlsx')).sections.map((s: any) => s.label)).toEqual(['数据', 'Second'])
    expect((await read('book.xlsx')).text).toBe(
      '[Sheet: 数据]\nA1: 名称\nB1: Amount\nA2: apples\nB2: 12\nC2: TRUE\nD2: 2024-03-05\nE2: =B2*2 [no cached result; not evaluated]',
    )
    expect((await read('book.xlsx', { section: 2 })).text).toBe('[Sheet: Second]\nA1: first\nB3: later')
    const xls = (await read('book.xls')).text
    expect(xls).toContain('E2: =B2*2 [cached: 24]')
    expect(xls).toContain('D2: 2024-03-05')
    await expect(read('bad.xls')).rejects.toThrow('Invalid Excel binary file')
    // The spreadsheet library reads only a ZIP package, never whatever else
    // the extractor opens.
    for (const query of [{ mode: 'index' }, { mode: 'read' }]) {
      await expect(parse('tarred.xlsx', query)).rejects.toThrow('Office document is missing required content')
    }
  })

  test('PowerPoint', async () => {
    expect((await index('deck.pptx')).sections).toEqual([
      { number: 1, kind: 'slide', label: 'Slide 1' },
      { number: 2, kind: 'slide', label: 'Slide 2' },
    ])
    expect((await read('deck.pptx')).text).toBe(
      '[Slide 1]\nOpening slide\nFirst point\nSecond point 第二点\n[Speaker notes]\nSay hello to everyone',
    )
    expect((await index('holes.pptx')).total).toBe(2)
    await expect(read('holes.pptx', { section: 2 })).rejects.toThrow('PowerPoint slide is missing')
    const legacy = (await read('deck.ppt', { section: 2 })).text
    expect(legacy).toContain('Results')
    expect(legacy).toContain('Mention the numbers')
    expect(legacy).not.toContain('Footer text')
    expect((await index('deck.ppt')).total).toBe(2)
  })

  test('Office XML that is not what it should be', async () => {
    expect((await read('deep.docx')).text).toBe('deep')
    await expect(read('entity.docx')).rejects.toThrow('XML entities are not supported')
    await expect(read('badxml.docx')).rejects.toThrow('Invalid Office XML')
    await expect(index('nobody.docx')).rejects.toThrow('Word document is missing its body')
  })
})

describe('archives', () => {
  test('member index and members', async () => {
    const idx = await index('bundle.zip')
    expect(idx).toMatchObject({ text: 'Archive member index; specify member to read a file', truncated: false, total: 4 })
    expect(idx.members.map((m: any) => [m.name, m.supported])).toEqual([
      ['docs/readme.md', true],
      ['data.bin', false],
      ['report.docx', true],
      ['inner.zip', false],
    ])
    expect(idx.members[0].size).toBe(26)
    // Without a member, a read answers the member index too.
    expect((await read('bundle.zip')).members).toHaveLength(4)
    expect((await read('bundle.zip', { member: 'docs/readme.md' })).text).toBe('Readme inside the archive\n')
    expect((await index('bundle.zip', { member: 'report.docx' })).total).toBe(3)
    expect((await read('bundle.zip', { member: 'report.docx', section: 3 })).text).toBe('Header of the report')
    await expect(read('bundle.zip', { member: 'inner.zip' })).rejects.toThrow(
      'Archive member format is not supported for text extraction; the original archive is retained',
    )
    await expect(read('bundle.zip', { member: 'nope.txt' })).rejects.toThrow(
      'Archive member does not exist; read the archive index first',
    )
    const page = await index('bundle.zip', { offset: 1, limit: 2 })
    expect(page).toMatchObject({ truncated: true, nextOffset: 3, total: 4 })
  })

  test.each([
    ['bundle.7z', ['docs/readme.md', 'report.docx']],
    ['bundle.tar', ['docs/readme.md']],
    ['bundle.tgz', ['docs/readme.md']],
    ['bundle.tar.gz', ['docs/readme.md']],
    ['single.txt.gz', ['single.txt']],
  ])('%s', async (name, members) => {
    expect((await index(name)).members.map((m: any) => m.name)).toEqual(members)
    expect((await read(name, { member: members[0] })).text.length).toBeGreaterThan(0)
  })

  test.each([
    ['unsafe0.zip', 'Archive contains an unsafe file path'],
    ['unsafe1.zip', 'Archive contains an unsafe file path'],
    ['unsafe2.zip', 'Archive contains an unsafe file path'],
    ['unsafe3.zip', 'Archive contains an unsafe file path'],
    ['link.zip', 'Archive links are not supported'],
    ['locked.zip', 'Password-protected archives are not supported'],
    ['many.zip', 'Archive exceeds the limit of 512 entries or 64 MiB expanded data'],
    ['bomb.zip', 'Archive exceeds the limit of 512 entries or 64 MiB expanded data'],
    ['longnames.zip', 'Archive listing is too large'],
    ['broken.zip', 'Archive is damaged, encrypted, or uses an unsupported compression method'],
    ['liar.zip', 'Archive is damaged, encrypted, or uses an unsupported compression method'],
  ])('%s is refused', async (name, message) => {
    await expect(index(name)).rejects.toThrow(message)
  })

  test("a package inside an archive counts toward the archive's limits", async () => {
    expect((await index('crowded.zip')).total).toBe(506)
    await expect(read('crowded.zip', { member: 'report.docx' })).rejects.toThrow(
      'Archive exceeds the limit of 512 entries or 64 MiB expanded data',
    )
  })
})
