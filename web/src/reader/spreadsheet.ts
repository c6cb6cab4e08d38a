// Excel workbooks (.xlsx and legacy .xls) through SheetJS: sheet names for
// the index, one sheet's cells for a read. Formulas are shown, never run.
import * as XLSX from 'xlsx'
import type { Counters } from './archive'
import { openArchive } from './archive'
import { fail, type Sections } from './shaping'

const CFB_SIGNATURE = [0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1]

export function isCompoundFile(bytes: Uint8Array): boolean {
  return CFB_SIGNATURE.every((b, i) => bytes[i] === b)
}

// A ZIP local file header first.
function isZipPackage(bytes: Uint8Array): boolean {
  return bytes[0] === 0x50 && bytes[1] === 0x4b && bytes[2] === 0x03 && bytes[3] === 0x04
}

function shown(cell: XLSX.CellObject): string {
  if (cell.t === 'b') return cell.v ? 'TRUE' : 'FALSE'
  if (cell.w !== undefined) return cell.w
  if (cell.v === undefined || cell.v === null) return ''
  return String(cell.v)
}

function hasValue(cell: XLSX.CellObject): boolean {
  return cell.t !== 'z' && cell.v !== undefined && cell.v !== null
}

// One line per cell, by row and then by column: the address, ": " and what
// the cell holds.
export function sheetLines(sheet: XLSX.WorkSheet): string[] {
  const cells: { r: number; c: number; addr: string; cell: XLSX.CellObject }[] = []
  for (const addr of Object.keys(sheet)) {
    if (addr.startsWith('!')) continue
    const { r, c } = XLSX.utils.decode_cell(addr)
    cells.push({ r, c, addr, cell: sheet[addr] as XLSX.CellObject })
  }
  cells.sort((a, b) => a.r - b.r || a.c - b.c)
  return cells.map(({ addr, cell }) => {
    let value: string
    if (cell.f) {
      value = '=' + cell.f + (hasValue(cell) ? ` [cached: ${shown(cell)}]` : ' [no cached result; not evaluated]')
    } else {
      value = hasValue(cell) ? shown(cell) : ''
    }
    return `${addr}: ${value}`
  })
}

export async function workbookSections(
  name: string,
  ext: 'xls' | 'xlsx',
  bytes: Uint8Array,
  counters: Counters,
): Promise<Sections> {
  if (ext === 'xls') {
    if (!isCompoundFile(bytes)) fail('Invalid Excel binary file')
  } else {
    const pkg = await openArchive(name, bytes, counters, 'document.xlsx')
    // SheetJS guesses the format from the bytes and has readers for many
    // more than these two. Only a ZIP package with its content types goes
    // to it: the other archives the extractor opens (tar, 7z, rar) it would
    // read as text, HTML or XML.
    if (!isZipPackage(bytes) || !pkg.files.has('[Content_Types].xml')) {
      fail('Office document is missing required content')
    }
  }
  const names = XLSX.read(bytes, { type: 'array', bookSheets: true }).SheetNames
  return {
    count: names.length,
    at: (i) => ({ number: i + 1, kind: 'sheet', label: names[i] }),
    read: (n) => {
      const label = names[n - 1]
      const book = XLSX.read(bytes, {
        type: 'array',
        sheets: label,
        cellText: true,
        cellNF: true,
        cellFormula: true,
        sheetStubs: true,
        dateNF: 'yyyy-mm-dd',
      })
      // Its own sheet only: a sheet named "constructor" is no inherited member.
      const sheet = Object.prototype.hasOwnProperty.call(book.Sheets, label) ? book.Sheets[label] : undefined
      if (!sheet) fail('Worksheet is missing')
      return { number: n, kind: 'sheet', label, text: `[Sheet: ${label}]\n` + sheetLines(sheet).join('\n') }
    },
  }
}
