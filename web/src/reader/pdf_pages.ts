// Page images of PDF files, on the page's thread: the rendering build of the
// PDF library parses in a worker of its own, and each page is drawn on a
// canvas that is emptied right after its PNG is taken.
import * as pdfjs from 'pdfjs-dist'
import workerURL from 'pdfjs-dist/build/pdf.worker.mjs?url'
import type { PageRenderer, PDFDocument } from '../pages'
import { storedAttachment } from '../attachment_store'

pdfjs.GlobalWorkerOptions.workerSrc = workerURL

export const RENDERED_SIDE = 1600

type Doc = pdfjs.PDFDocumentProxy

export async function withPDF<T>(file: Blob, action: (doc: PDFDocument) => Promise<T>): Promise<T> {
  const data = new Uint8Array(await file.arrayBuffer())
  const task = pdfjs.getDocument({
    data,
    isEvalSupported: false,
    cMapUrl: '/cmaps/',
    cMapPacked: true,
    useSystemFonts: true,
    wasmUrl: '/wasm/',
    standardFontDataUrl: '/standard_fonts/',
  })
  let doc: Doc
  try {
    doc = await task.promise
  } catch (e) {
    await task.destroy()
    throw e
  }
  try {
    return await action(doc as unknown as PDFDocument)
  } finally {
    await doc.destroy()
  }
}

export async function renderPage(document: PDFDocument, n: number): Promise<string> {
  const page = await (document as unknown as Doc).getPage(n)
  const canvas = window.document.createElement('canvas')
  try {
    const base = page.getViewport({ scale: 1 })
    const viewport = page.getViewport({ scale: RENDERED_SIDE / Math.max(base.width, base.height) })
    canvas.width = Math.ceil(viewport.width)
    canvas.height = Math.ceil(viewport.height)
    const context = canvas.getContext('2d')
    if (!context) throw new Error('无法解析文档')
    await page.render({ canvasContext: context, canvas, viewport }).promise
    const url = canvas.toDataURL('image/png')
    return url.slice(url.indexOf(',') + 1)
  } finally {
    page.cleanup()
    canvas.width = 0
    canvas.height = 0
  }
}

export async function renderStoredPage(chatId: string, attachmentId: string, n: number): Promise<string> {
  const record = await storedAttachment(chatId, attachmentId)
  if (!record || !record.file || !/\.pdf$/i.test(record.file.name)) throw new Error('此会话中找不到附件')
  return withPDF(record.file, (doc) => renderPage(doc, n))
}

export const pdfPages: PageRenderer = { withPDF, renderPage, renderStoredPage }
