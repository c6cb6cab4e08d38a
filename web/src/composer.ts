// The composer: the draft of the open chat (text, photos, attachments) kept
// in the drafts database, and sending it as a turn.
import { reactive, ref, watch } from 'vue'
import { chat, chatModel, kernelInfo, overlays, ui, showAlert, errorText } from './state'
import { sendRequest } from './kernel'
import { IPC_CLOSED, invoke } from './bridge'
import { locale, translate as t } from './i18n'
import { KEYS, writeKey } from './storage'
import { findChatModel } from './models'
import { choices } from './providers'
import { agent } from './agent_prefs'
import { chatSessionOptions } from './chat_options'
import {
  forgetShareImport, isShareImported, loadDraft, putDraftPart, saveDraft, type ComposerAttachment, type Draft,
} from './drafts'
import { storeAttachments } from './attachment_store'
import { storing } from './page_files'
import { base64Bytes, base64Size, checkImages, pageNumbers, pageRenderer, scanPrompt, sourceLink } from './pages'
import { device, type Share } from './device'
import { hooks } from './chat_hooks'
import { showView } from './layers'
import { scrollToEnd } from './timeline_view'

export const MAX_ATTACHMENTS = 32
export const MAX_FILE = 25 * 1024 * 1024
export const MAX_PHOTOS = 4
export const MAX_PHOTO_FILE = 32 * 1024 * 1024
export const PHOTO_SIDE = 1024
export const MAX_PHOTO_B64 = 5592404
export const MAX_PHOTOS_BYTES = 8 * 1024 * 1024

export const composer = reactive({
  // The draft key of the open chat; null before the first chat is opened.
  key: null as string | null,
  text: '',
  photos: [] as string[],
  attachments: [] as ComposerAttachment[],
  // Set while a message is prepared (before "turn/start"); Stop aborts it.
  preparing: null as AbortController | null,
  files: [] as string[],
  location: { seq: 0, loading: false, position: '', error: '' },
})

// The message field, for focus.
export const composerField = ref<HTMLTextAreaElement | null>(null)

let binding = false

export function bindDraft(key: string, draft: Draft) {
  binding = true
  composer.key = key
  composer.text = draft.text
  composer.photos = [...draft.photos]
  composer.attachments = [...draft.attachments]
  binding = false
}

export function currentDraft(): Draft {
  return { text: composer.text, photos: [...composer.photos], attachments: [...composer.attachments] }
}

export const DRAFT_HELD_IN_TAB =
  '草稿暂未保存到 Norvel：连接已断开。输入的内容留在这个标签页中，重新连接后会自动保存。'

// A failed save is said once, until a save works again: every keystroke
// tries again, and the text waits in the tab meanwhile (held_drafts.ts).
let failureShown = false

function draftSaved() {
  failureShown = false
}

function draftFailed(e: unknown) {
  if (failureShown) return
  failureShown = true
  const text = errorText(e)
  showAlert(text.startsWith(IPC_CLOSED) ? DRAFT_HELD_IN_TAB : ['草稿保存失败', text].join(' · '))
}

watch(
  () => composer.text,
  (text) => {
    if (binding || composer.key === null) return
    putDraftPart(composer.key, 'text', text || null).then(draftSaved, draftFailed)
  },
  { flush: 'sync' },
)
watch(
  () => [composer.photos.length, composer.attachments.length, composer.photos, composer.attachments],
  () => {
    if (binding || composer.key === null) return
    const empty = composer.photos.length === 0 && composer.attachments.length === 0
    const value = empty
      ? null
      : { photos: [...composer.photos], attachments: composer.attachments.map((a) => ({ ...a })) }
    putDraftPart(composer.key, 'assets', value).then(draftSaved, draftFailed)
  },
  { flush: 'sync', deep: true },
)

export async function saveComposerDraft() {
  if (composer.key === null) return
  await saveDraft(composer.key, currentDraft()).then(draftSaved, draftFailed)
}

export function randomHex(bytes = 16): string {
  const b = new Uint8Array(bytes)
  crypto.getRandomValues(b)
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('')
}

export function readBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader()
    r.onload = () => {
      const s = String(r.result)
      resolve(s.slice(s.indexOf(',') + 1))
    }
    r.onerror = () => reject(r.error ?? new Error('read failed'))
    r.readAsDataURL(file)
  })
}

export async function importAttachment(file: File, encoded?: string): Promise<ComposerAttachment> {
  if (file.size === 0 || file.size > MAX_FILE) throw new Error('文件应在 1 字节至 25 MiB 之间')
  const b64 = encoded ?? (await readBase64(file))
  const stored = await invoke<string>('import_file', { name: file.name, encoded: b64 })
  return { id: randomHex(16), file, name: stored || file.name }
}

export async function addAttachments(files: File[]) {
  if (files.length + composer.attachments.length > MAX_ATTACHMENTS) throw new Error('每次最多添加 32 个附件')
  // A stop of the shell waits for each chip's draft to be written.
  for (const f of files) {
    await storing(async () => {
      composer.attachments.push(await importAttachment(f))
    })
  }
  ui.panel = ''
}

function loadImage(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image()
    img.onload = () => resolve(img)
    img.onerror = () => reject(new Error('decode'))
    img.src = url
  })
}

// The longer side at most 1024 px (never enlarged), exported as PNG.
export function photoSize(w: number, h: number): { width: number; height: number } {
  const scale = Math.min(1, PHOTO_SIDE / Math.max(w, h))
  return { width: Math.max(1, Math.round(w * scale)), height: Math.max(1, Math.round(h * scale)) }
}

export async function encodePhoto(file: Blob): Promise<string> {
  if (file.size > MAX_PHOTO_FILE) throw new Error('照片超过 32 MiB，请选择较小的照片')
  const url = URL.createObjectURL(file)
  try {
    const img = await loadImage(url)
    const { width, height } = photoSize(img.naturalWidth, img.naturalHeight)
    const canvas = document.createElement('canvas')
    canvas.width = width
    canvas.height = height
    const g = canvas.getContext('2d')
    if (!g) throw new Error('canvas')
    g.drawImage(img, 0, 0, width, height)
    const data = canvas.toDataURL('image/png')
    const prefix = 'data:image/png;base64,'
    if (!data.startsWith(prefix)) throw new Error('export')
    const b64 = data.slice(prefix.length)
    if (b64.length > MAX_PHOTO_B64) throw new Error('size')
    return b64
  } catch {
    throw new Error('无法处理这张照片，请重新拍摄或选择其他照片')
  } finally {
    URL.revokeObjectURL(url)
  }
}

export function photosBytes(photos: string[]): number {
  return photos.reduce((n, p) => n + base64Size(p), 0)
}

export async function addPhotos(files: File[]) {
  if (files.length + composer.photos.length > MAX_PHOTOS) throw new Error('每条消息最多附 4 张图片')
  const fresh: string[] = []
  for (const f of files) fresh.push(await encodePhoto(f))
  const all = [...composer.photos, ...fresh]
  if (photosBytes(all) > MAX_PHOTOS_BYTES) throw new Error('图片总大小超过 8 MiB，请减少图片')
  composer.photos = all
  ui.panel = ''
}

export function removePhoto(index: number) {
  composer.photos.splice(index, 1)
}

export function removeAttachment(id: string) {
  composer.attachments = composer.attachments.filter((a) => a.id !== id)
}

function isPDF(a: ComposerAttachment) {
  return /\.pdf$/i.test(a.file?.name ?? '')
}

export function pdfAttachments(): ComposerAttachment[] {
  return composer.attachments.filter(isPDF)
}

class Aborted extends Error {}

export async function sendMessage() {
  const controller = new AbortController()
  composer.preparing = controller
  const signal = controller.signal
  const draft = currentDraft()
  const requestId = randomHex(16)
  try {
    const parts = [draft.text.trim(), ...draft.attachments.map((a) => t('附件：') + a.name)]
    const images = [...draft.photos]
    const lines: string[] = []
    const chosen = draft.attachments.filter((a) => isPDF(a) && (a.pages ?? '').trim())
    if (images.length >= 2 || chosen.length > 0) {
      images.forEach((_, i) => lines.push(t('照片 · 第 {n} 页', { n: i + 1 }) + ' ' + sourceLink(requestId, i + 1)))
    }
    for (const a of chosen) {
      const pdf = await pageRenderer()
      await pdf.withPDF(a.file, async (doc) => {
        const pages = pageNumbers(a.pages ?? '', doc.numPages)
        if (images.length + pages.length > 4) throw new Error('请选择有效页码，每次最多 4 页')
        for (const n of pages) {
          if (signal.aborted) throw new Aborted()
          images.push(await pdf.renderPage(doc, n))
          lines.push(a.name + ' · ' + t('第 {n} 页', { n }) + ' ' + sourceLink(a.id, n))
        }
      })
    }
    if (signal.aborted) return
    if (lines.length > 0) parts.push(scanPrompt(lines))
    checkImages(images)
    const text = parts.filter((p) => p).join('\n')
    if (!text && images.length === 0) return
    const sent = await startTurn(text, images, draft.attachments, requestId, signal)
    if (sent) {
      const key = chat.sessionId
      bindDraft(key, { text: '', photos: [], attachments: [] })
      await saveDraft(key, null)
    }
  } catch (e) {
    if (e instanceof Aborted || signal.aborted) return
    throw e
  } finally {
    if (composer.preparing === controller) composer.preparing = null
  }
}

function timeZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || ''
  } catch {
    return ''
  }
}

// Starts a turn with the text, creating the chat's session first for a new
// chat. False when the preparation was aborted before anything was sent.
export async function startTurn(
  text: string,
  images: string[],
  attachments: ComposerAttachment[] = [],
  requestId: string = randomHex(16),
  signal?: AbortSignal,
): Promise<boolean> {
  if (signal?.aborted) return false
  hooks.stopReading()
  const options = chatSessionOptions()
  const roles = options.roles as Record<string, unknown>
  const choice = chatModel.choice
  if (images.length > 0 && !roles.vision && choice) {
    if (choice.inferredVision) throw new Error('当前模型的识图能力未经确认，请切换视觉模型或指定图片理解模型')
    if (choice.vision === 'unsupported') throw new Error('当前模型无法识图，请切换视觉模型或在设置中指定图片理解模型')
  }
  if (chat.sessionId) {
    const r = await sendRequest('session/resume', { sessionId: chat.sessionId, refresh: options })
    const found = findChatModel(choices.value, r?.providerId, r?.model)
    if (found && found.name !== r?.model) {
      await sendRequest('session/configure', {
        sessionId: chat.sessionId,
        model: { providerId: found.provider, model: found.name, reasoningEffort: r?.reasoningEffort ?? '' },
      })
    }
  } else {
    if (!choice) throw new Error('请先配置模型')
    const prefs = agent.prefs
    const r = await sendRequest('session/start', {
      model: { providerId: choice.provider, model: choice.name },
      reasoningSummary: prefs.reasoningSummary || 'none',
      workdir: kernelInfo.workspace,
      protectedPaths: [kernelInfo.dataHome],
      ...options,
    })
    const sessionId = String(r?.sessionId ?? '')
    await saveDraft(sessionId, currentDraft(), '')
    binding = true
    composer.key = sessionId
    binding = false
    chat.sessionId = sessionId
    writeKey(KEYS.lastChat, sessionId)
    await hooks.refreshSessionList()
  }
  if (signal?.aborted) return false
  await storeAttachments(chat.sessionId, attachments)
  if (signal?.aborted) return false
  if (composer.preparing && signal && composer.preparing.signal === signal) composer.preparing = null
  chat.running = true
  const sessionId = chat.sessionId
  try {
    await sendRequest(
      'turn/start',
      {
        sessionId,
        text,
        images,
        audioPaths: attachments
          .filter((a) => (a.file?.type ?? '').startsWith('audio/'))
          .map((a) => `${kernelInfo.workspace}/${a.name}`),
        utcOffsetMinutes: -new Date().getTimezoneOffset(),
        timeZone: timeZone(),
        requestId,
      },
      (res) => {
        if (chat.sessionId === sessionId && chat.running && !chat.turnId && !res?.queued) {
          chat.turnId = typeof res?.turnId === 'string' ? res.turnId : ''
          void hooks.sendPendingInterrupt().catch(showAlert)
        }
      },
    )
  } catch (e) {
    chat.turnId = ''
    chat.running = false
    throw e
  }
  scrollToEnd()
  return true
}

// Workspace files of the "files" panel.
export async function showWorkspaceFiles() {
  const names = await invoke<string[]>('workspace_files')
  composer.files = Array.isArray(names) ? names : []
  if (ui.panel === 'tools') ui.panel = 'files'
}

// Location: the "location" panel asks for the position; a later change of
// the panel makes the answer stale.
export function locate() {
  ui.panel = 'location'
  const seq = ++composer.location.seq
  composer.location.loading = true
  composer.location.position = ''
  composer.location.error = ''
  const finish = (position: string, error: string) => {
    if (seq !== composer.location.seq) return
    composer.location.loading = false
    composer.location.position = position
    composer.location.error = error
  }
  const geo = typeof navigator !== 'undefined' ? navigator.geolocation : undefined
  if (!geo) {
    finish('', '设备不支持定位')
    return
  }
  geo.getCurrentPosition(
    (p) => finish(`${p.coords.latitude.toFixed(4)}, ${p.coords.longitude.toFixed(4)}`, ''),
    (e) => finish('', e.code === 1 ? '未获得定位权限，可在系统设置中允许' : '未能获取位置，请确认定位已开启后重试'),
    { enableHighAccuracy: false, timeout: 12000, maximumAge: 60000 },
  )
}

watch(
  () => ui.panel,
  (panel) => {
    if (panel !== 'location') composer.location.seq++
  },
  { flush: 'sync' },
)

export async function sendLocation() {
  const seq = composer.location.seq
  const position = composer.location.position
  if (!position) return
  await startTurn(t('我的位置：') + position, [])
  if (seq === composer.location.seq) ui.panel = ''
}

// Dictation through the device plugin, where the shell offers it.
export function dictationAvailable(): boolean {
  return device.dictation !== null
}

export async function dictate() {
  if (!device.dictation) return
  hooks.stopReading()
  const r = await device.dictation(locale.value)
  const add = String(r?.text ?? '')
  const base = composer.text.replace(/\s+$/, '')
  composer.text = [base, add].filter((x) => x).join('\n')
  ui.panel = ''
}

// The share inbox, where the device plugin offers one: the oldest share is
// put on the share sheet, unless it was copied into a draft already and only
// its acknowledgement is missing.
let checkingInbox = false

export async function checkShareInbox() {
  const inbox = device.shareInbox
  if (!inbox || !chat.ready || checkingInbox || overlays.share) return
  checkingInbox = true
  try {
    for (;;) {
      const share = await inbox.oldest()
      if (!share) return
      if (!(await isShareImported(share.id))) {
        overlays.share = share
        return
      }
      await inbox.acknowledge(share.id)
      await forgetShareImport(share.id)
    }
  } finally {
    checkingInbox = false
  }
}

// What the share sheet shows of a share: its text and file names.
export function shareSummary(share: Share): string {
  const parts = [share.text, ...share.files.map((f) => f.name)].filter((x) => x)
  return Array.from(parts.join(' · ')).slice(0, 180).join('')
}

// Copies the share on the sheet into the draft of a chat ("" the new chat),
// opens that chat and acknowledges the share.
export async function importShare(key: string) {
  const inbox = device.shareInbox
  const share = overlays.share as Share | null
  if (!inbox || !share || overlays.shareImporting) return
  overlays.shareImporting = true
  try {
    await storing(() => copyShare(key, share, inbox))
  } finally {
    overlays.shareImporting = false
  }
  // From here the mark lets a later check finish the share.
  overlays.share = null
  showView('chat')
  await hooks.openChat(key)
  await inbox.acknowledge(share.id)
  await forgetShareImport(share.id)
  await checkShareInbox()
}

// The share into the chat's draft, its files imported, in one write.
async function copyShare(key: string, share: Share, inbox: NonNullable<typeof device.shareInbox>) {
  const base = composer.key === key ? currentDraft() : await loadDraft(key)
  const draft: Draft = {
    text: [base.text, share.text].filter((x) => x).join('\n'),
    photos: [...base.photos],
    attachments: [...base.attachments],
  }
  for (let i = 0; i < share.files.length; i++) {
    const f = share.files[i]
    const encoded = await inbox.file(share.id, i)
    const file = new File([base64Bytes(encoded) as BlobPart], f.name, { type: f.type })
    if (f.type.startsWith('image/')) {
      draft.photos.push(await encodePhoto(file))
      checkImages(draft.photos)
    } else {
      if (draft.attachments.length >= MAX_ATTACHMENTS) throw new Error('每次最多添加 32 个附件')
      draft.attachments.push(await importAttachment(file, encoded))
    }
  }
  await saveDraft(key, draft, undefined, share.id)
  if (composer.key === key) bindDraft(key, draft)
}

export async function ignoreShare() {
  const inbox = device.shareInbox
  const share = overlays.share as Share | null
  if (!inbox || !share || overlays.shareImporting) return
  overlays.shareImporting = true
  try {
    await inbox.acknowledge(share.id)
  } finally {
    overlays.shareImporting = false
  }
  overlays.share = null
  await checkShareInbox()
}
