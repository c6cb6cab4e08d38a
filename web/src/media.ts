// Previews and the actions on generated files: the full-window image or web
// preview, saving a workspace file, sharing it, and opening a cited page.
import { chat, overlays, runAction, showAlert } from './state'
import { invoke } from './bridge'
import { base64Bytes, parseScanLink, pageRenderer } from './pages'
import { translate } from './i18n'

export interface Preview {
  type: 'image' | 'web'
  url: string
  title?: string
  name?: string
}

export interface MediaTarget {
  url: string
  name: string
}

export function openPreview(p: Preview) {
  overlays.preview = p
}

export function openMediaActions(t: MediaTarget) {
  overlays.media = t
}

export function closePreview() {
  overlays.preview = null
}

export function canShareFiles(): boolean {
  const nav = typeof navigator !== 'undefined' ? (navigator as Navigator & { canShare?: (d: unknown) => boolean }) : null
  if (!nav?.canShare || !nav.share) return false
  try {
    return nav.canShare({ files: [new File([''], 'x.png', { type: 'image/png' })] })
  } catch {
    return false
  }
}

export function exportFile(name: string): Promise<void> {
  return runAction(() => invoke('export_file', { name }))
}

function fileFromDataURL(url: string, name: string): File {
  const comma = url.indexOf(',')
  const header = url.slice(5, comma)
  const type = header.split(';')[0] || 'application/octet-stream'
  const bytes = base64Bytes(url.slice(comma + 1))
  return new File([bytes as BlobPart], name.slice(name.lastIndexOf('/') + 1), { type })
}

export function shareMedia(t: MediaTarget): Promise<void> {
  overlays.media = null
  return runAction(async () => {
    const file = fileFromDataURL(t.url, t.name)
    const nav = navigator as Navigator & { canShare?: (d: unknown) => boolean }
    if (nav.canShare?.({ files: [file] }) && nav.share) {
      try {
        await nav.share({ files: [file] })
      } catch (e) {
        if ((e as DOMException)?.name !== 'AbortError') throw e
      }
      return
    }
    await invoke('export_file', { name: t.name })
  })
}

export function saveMedia(t: MediaTarget): Promise<void> {
  overlays.media = null
  return exportFile(t.name)
}

export async function openInBrowser(url: string) {
  try {
    await invoke('plugin:opener|open_url', { url })
  } catch {
    overlays.preview = null
    showAlert('无法打开浏览器')
  }
}

// Shows the page image a page link names: a photo of the message whose
// request id it carries, else a page of the stored PDF with that id.
export async function openPageLink(link: string) {
  const parsed = parseScanLink(link)
  if (!parsed) return
  const title = translate('第 {n} 页', { n: parsed.page })
  const msg = chat.items.find((i) => i.kind === 'userMessage' && i.requestId === parsed.id)
  let png = ''
  if (msg && Array.isArray(msg.images)) {
    png = String(msg.images[parsed.page - 1] ?? '')
  }
  if (!png) {
    try {
      png = await (await pageRenderer()).renderStoredPage(chat.sessionId, parsed.id, parsed.page)
    } catch (e) {
      showAlert(e)
      return
    }
  }
  openPreview({ type: 'image', url: `data:image/png;base64,${png}`, title })
}
