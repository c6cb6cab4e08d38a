// Page links and page images of a message: the links that cite a photo or a
// PDF page, the block that introduces a message's images, and the image
// limits of one message.
import { translate } from './i18n'

export const IMAGE_LIMIT = 4
export const IMAGE_BYTES = 4 * 1024 * 1024
export const IMAGES_BYTES = 8 * 1024 * 1024

const SCAN_LINK = /^#scan-[0-9a-f]{32}-[1-9]\d{0,5}$/
export const SCAN_HEADER =
  '图片按以下顺序排列。请用 Markdown 链接引用依据的原页，例如 [第 2 页](对应的页链接)。'
export const SCAN_HEADER_EN =
  'The images are in this order. Cite the source pages using Markdown links, e.g. [page 2](its page link).'

export function scanLink(link: string): boolean {
  return SCAN_LINK.test(link)
}

export function sourceLink(id: string, page: number): string {
  return `#scan-${id}-${page}`
}

// The id and page number a page link names.
export function parseScanLink(link: string): { id: string; page: number } | null {
  if (!scanLink(link)) return null
  const m = /^#scan-([0-9a-f]{32})-(\d+)$/.exec(link)!
  return { id: m[1], page: Number(m[2]) }
}

export function scanPrompt(lines: string[]): string {
  return [translate(SCAN_HEADER), ...lines].join('\n')
}

export interface PageLink {
  label: string
  link: string
}

// A stored user message split into its own text and its page links.
export function scanMessage(text: string): { text: string; links: PageLink[] } {
  const whole = { text, links: [] as PageLink[] }
  const headers = [SCAN_HEADER, SCAN_HEADER_EN]
  for (const header of headers) {
    let at = -1
    for (let from = text.length; from >= 0; ) {
      const i = text.lastIndexOf(header + '\n', from)
      if (i < 0) break
      if (i === 0 || text[i - 1] === '\n') {
        at = i
        break
      }
      from = i - 1
    }
    if (at < 0) continue
    const lines = text.slice(at + header.length + 1).split('\n')
    if (lines.length > IMAGE_LIMIT) return whole
    const links: PageLink[] = []
    for (const line of lines) {
      const space = line.lastIndexOf(' ')
      const label = space > 0 ? line.slice(0, space) : ''
      const link = space > 0 ? line.slice(space + 1) : ''
      if (!label || !scanLink(link)) return whole
      links.push({ label, link })
    }
    return { text: text.slice(0, at).replace(/\s+$/, ''), links }
  }
  return whole
}

export function base64Bytes(b64: string): Uint8Array {
  const bin = atob(b64)
  const out = new Uint8Array(bin.length)
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i)
  return out
}

// Size of a Base64 image: three quarters of its length without "=".
export function base64Size(b64: string): number {
  return Math.floor((b64.replace(/=+$/, '').length * 3) / 4)
}

export function checkImages(images: string[]) {
  let total = 0
  for (const img of images) {
    const size = base64Size(img)
    total += size
    if (size > IMAGE_BYTES) throw new Error('所选页面超过图片限制，请减少页数或缩小图片')
  }
  if (images.length > IMAGE_LIMIT || total > IMAGES_BYTES) {
    throw new Error('所选页面超过图片限制，请减少页数或缩小图片')
  }
}

const PAGE_CHOICE = '请选择有效页码，每次最多 4 页'

// The user's page choice ("1,3-4") as page numbers.
export function pageNumbers(text: string, pageCount: number): number[] {
  const out: number[] = []
  for (const piece of text.split(/[,，\s]+/)) {
    if (!piece) continue
    const m = /^(\d+)(?:[-–](\d+))?$/.exec(piece)
    if (!m) throw new Error(PAGE_CHOICE)
    const n = Number(m[1])
    const last = m[2] === undefined ? n : Number(m[2])
    if (n < 1 || last < n || last > pageCount || last - n > 3) throw new Error(PAGE_CHOICE)
    for (let p = n; p <= last; p++) if (!out.includes(p)) out.push(p)
    if (out.length > IMAGE_LIMIT) throw new Error(PAGE_CHOICE)
  }
  return out
}

// The PDF library that renders pages, loaded on first use.
export interface PDFDocument {
  numPages: number
}
export interface PageRenderer {
  withPDF<T>(file: Blob, action: (doc: PDFDocument) => Promise<T>): Promise<T>
  renderPage(doc: PDFDocument, page: number): Promise<string>
  renderStoredPage(chatId: string, attachmentId: string, page: number): Promise<string>
}

let renderer: Promise<PageRenderer> | null = null

export function pageRenderer(): Promise<PageRenderer> {
  if (!renderer) {
    const loading = import('./reader/pdf_pages').then((m) => m.pdfPages)
    renderer = loading
    loading.catch(() => {
      if (renderer === loading) renderer = null
    })
  }
  return renderer
}
