// Previews and the actions on generated files: the full-window image or web
// preview, saving a workspace file, sharing it, and opening a cited page.
import { chat, errorText, overlays, runAction, showAlert, showNote } from './state'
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

// The shell's texts for a save dialog that cannot be shown here at all (a
// server without a display, a desktop without zenity); its own words may
// follow after " · ".
const NO_DIALOG = [
  '无法打开保存对话框：没有可用的图形显示',
  '无法打开保存对话框：未安装 zenity',
  '无法打开保存对话框：对话框程序出错',
]

// Saves a workspace file where the user chooses and says where it went.
// Without a dialog the page says why and offers the downloads folder.
export async function saveWorkspaceFile(name: string): Promise<void> {
  let saved: unknown
  try {
    saved = await invoke('export_file', { name })
  } catch (e) {
    const message = errorText(e)
    if (!NO_DIALOG.includes(message.split(' · ')[0])) throw e
    showNote({ text: message, action: { label: '保存到下载文件夹', run: () => saveToDownloads(name) } })
    return
  }
  if (typeof saved === 'string') showNote({ text: '已保存到 {path}', values: { path: saved }, done: true })
}

async function saveToDownloads(name: string): Promise<void> {
  const saved = await invoke<string>('export_file', { name, downloads: true })
  showNote({ text: '已保存到下载文件夹：{path}', values: { path: saved }, done: true })
}

export function exportFile(name: string): Promise<void> {
  return runAction(() => saveWorkspaceFile(name))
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
    await saveWorkspaceFile(t.name)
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
