import { beforeEach, describe, expect, it } from 'vitest'
import { FakeBridge } from './fake_bridge'
import { setBridge } from '../../src/bridge'
import { chat, lists, overlays, ui } from '../../src/state'
import { setHooks } from '../../src/chat_hooks'
import { device, type Share } from '../../src/device'
import { installDevicePlugin, parseManifest } from '../../src/device_plugin'
import { bindDraft, checkShareInbox, composer, ignoreShare, importShare, shareSummary } from '../../src/composer'
import { isShareImported, loadDraft, saveDraft } from '../../src/drafts'
import { fakePageStore } from './fake_page_store'
import { answerSystemAlert, cancelTopSystemAlert, handleHostMessage, installSystemUI, systemAlerts } from '../../src/system_ui'

const b64 = (s: string) => btoa(s)

// The plugin's commands over a table of shares, oldest first.
function inboxBridge(shares: { manifest: Share; files: string[] }[]) {
  const b = new FakeBridge()
  b.handlers['plugin:device-permissions|inbox'] = () =>
    shares.length ? { manifest: JSON.stringify(shares[0].manifest) } : null
  b.handlers['plugin:device-permissions|sharedfile'] = (a: any) => {
    const s = shares.find((x) => x.manifest.id === a.id)
    if (!s || a.index >= s.files.length) throw new Error('read 0: no such file or directory')
    return { encoded: b64(s.files[a.index]) }
  }
  b.handlers['plugin:device-permissions|ackshare'] = (a: any) => {
    const at = shares.findIndex((x) => x.manifest.id === a.id)
    if (at >= 0) shares.splice(at, 1)
    return null
  }
  b.handlers.import_file = (a: any) => a.name
  fakePageStore(b)
  return b
}

// That bridge in place, with the plugin installed over it.
function useInbox(shares: { manifest: Share; files: string[] }[]) {
  const b = inboxBridge(shares)
  setBridge(b)
  installDevicePlugin()
  return b
}

// A share of text alone.
const textShare = (id: string, text: string) => ({ manifest: { id, text, files: [] }, files: [] })

const ID1 = '1b4e28ba-2fa1-41d2-883f-0016d3cca427'
const ID2 = '9b2d1c8e-0a4f-4c6e-9d7a-5e3f2b1a0c9d'

describe('share inbox', () => {
  let opened: string[]
  beforeEach(() => {
    overlays.share = null
    overlays.shareImporting = false
    chat.ready = true
    chat.running = false
    ui.busy = false
    ui.view = 'settings'
    opened = []
    setHooks({ openChat: async (id) => { opened.push(id) } })
    bindDraft('s_open', { text: 'typed so far  ', photos: [], attachments: [] })
  })

  it('offers the oldest share; a share already copied is only acknowledged', async () => {
    const shares = [textShare(ID1, 'copied before'), textShare(ID2, 'new')]
    useInbox(shares)
    await saveDraft('s_other', { text: 'copied before', photos: [], attachments: [] }, undefined, ID1)
    await checkShareInbox()
    expect((overlays.share as Share).id).toBe(ID2)
    expect(shares.map((s) => s.manifest.id)).toEqual([ID2])
    expect(await isShareImported(ID1)).toBe(false)
    // Nothing more while a share is on screen.
    await checkShareInbox()
    expect((overlays.share as Share).id).toBe(ID2)
  })

  it('copies the text and files into the open chat, opens it and acknowledges the share', async () => {
    const shares = [
      {
        manifest: {
          id: ID1,
          text: 'shared <b>text</b>',
          files: [{ name: 'report.pdf', type: 'application/pdf' }, { name: 'notes.txt', type: 'text/plain' }],
        },
        files: ['%PDF-1.4', 'line'],
      },
    ]
    const b = useInbox(shares)
    await checkShareInbox()
    await importShare('s_open')
    expect(composer.text).toBe('typed so far  \nshared <b>text</b>')
    expect(composer.attachments.map((a) => [a.name, a.file.type, a.file.size])).toEqual([
      ['report.pdf', 'application/pdf', 8],
      ['notes.txt', 'text/plain', 4],
    ])
    const imports = b.calls.filter((c) => c.cmd === 'import_file').map((c) => c.args)
    expect(imports).toEqual([
      { name: 'report.pdf', encoded: b64('%PDF-1.4') },
      { name: 'notes.txt', encoded: b64('line') },
    ])
    expect((await loadDraft('s_open')).attachments).toHaveLength(2)
    expect(overlays.share).toBe(null)
    expect(ui.view).toBe('chat')
    expect(opened).toEqual(['s_open'])
    expect(shares).toEqual([])
    expect(await isShareImported(ID1)).toBe(false)
  })

  it('into another chat or a new one, the draft of that chat receives it', async () => {
    useInbox([textShare(ID1, 'hello')])
    await saveDraft('', { text: 'new chat draft', photos: [], attachments: [] })
    await checkShareInbox()
    await importShare('')
    expect((await loadDraft('')).text).toBe('new chat draft\nhello')
    expect(composer.text).toBe('typed so far  ')
    expect(opened).toEqual([''])
  })

  it('a failure before the draft is saved leaves the sheet open and the share waiting', async () => {
    const files = Array.from({ length: 3 }, (_, i) => ({ name: `f${i}.txt`, type: 'text/plain' }))
    const shares = [{ manifest: { id: ID1, text: 't', files }, files: ['a', 'b', 'c'] }]
    useInbox(shares)
    const full = Array.from({ length: 31 }, (_, i) => ({
      id: String(i).padStart(32, '0'),
      file: new File(['x'], `a${i}.txt`),
      name: `a${i}.txt`,
    }))
    await saveDraft('s_full', { text: 'keep', photos: [], attachments: full })
    await checkShareInbox()
    await expect(importShare('s_full')).rejects.toThrow('每次最多添加 32 个附件')
    expect((overlays.share as Share).id).toBe(ID1)
    expect(overlays.shareImporting).toBe(false)
    expect((await loadDraft('s_full')).attachments).toHaveLength(31)
    expect((await loadDraft('s_full')).text).toBe('keep')
    expect(shares).toHaveLength(1)
    expect(await isShareImported(ID1)).toBe(false)
  })

  it('ignoring acknowledges the share and offers the next', async () => {
    useInbox([textShare(ID1, 'one'), textShare(ID2, 'two')])
    await checkShareInbox()
    await ignoreShare()
    expect((overlays.share as Share).id).toBe(ID2)
    expect(opened).toEqual([])
  })

  it('the sheet shows text, never markup, cut to 180 characters', () => {
    expect(shareSummary({ id: ID1, text: 'a', files: [{ name: 'b.pdf', type: 'x' }] })).toBe('a · b.pdf')
    expect(shareSummary({ id: ID1, text: '', files: [{ name: 'b.pdf', type: 'x' }] })).toBe('b.pdf')
    const long = shareSummary({ id: ID1, text: '长'.repeat(200), files: [] })
    expect(Array.from(long)).toHaveLength(180)
  })

  it('reads manifests and refuses anything else', () => {
    expect(parseManifest(`{"files":[{"type":"image/png","name":"a.png"}],"text":"","id":"${ID1}"}`)).toEqual({
      id: ID1,
      text: '',
      files: [{ name: 'a.png', type: 'image/png' }],
    })
    for (const bad of ['{', '[]', `{"id":"${ID1}","text":1,"files":[]}`, `{"id":"${ID1}","text":"","files":[{"name":1}]}`]) {
      expect(() => parseManifest(bad)).toThrow()
    }
  })
})

describe('dictation through the plugin', () => {
  it('names the transcription model and answers its text', async () => {
    const b = new FakeBridge()
    b.handlers['plugin:device-permissions|dictate'] = () => ({ text: 'spoken words' })
    setBridge(b)
    installDevicePlugin()
    localStorage.setItem('mobile-agent-prefs', JSON.stringify({ roles: { stt: '[3,"whisper-1"]' } }))
    // No provider holds that model: no role is named, and the shell says so.
    expect(await device.dictation!('zh-CN')).toEqual({ text: 'spoken words' })
    expect(b.calls[0].args).toEqual({ locale: 'zh-CN' })
    lists.providers = [
      { id: 3, name: 'p', type: 'openai', baseUrl: 'https://x', models: ['whisper-1'], enabled: true, apiKeySet: true },
    ]
    await device.dictation!('en')
    expect(b.calls[1].args).toEqual({ locale: 'en', role: { providerId: 3, model: 'whisper-1' } })
    lists.providers = []
  })
})

describe('the system interface', () => {
  beforeEach(() => systemAlerts.splice(0))

  it('shows, updates and dismisses the shell’s alerts and answers their buttons', async () => {
    const posted: unknown[] = []
    const b = new FakeBridge() as FakeBridge & { postHostMessage: (m: unknown) => Promise<void> }
    b.postHostMessage = async (m) => {
      posted.push(m)
    }
    setBridge(b)
    const actions = [{ title: '取消', style: 'cancel' }, { title: '完成', style: 'default' }]
    handleHostMessage({ type: 'alert', alert: 4, title: '语音输入', message: '请说话…', actions })
    handleHostMessage({ type: 'alertMessage', alert: 4, message: '你好' })
    expect(systemAlerts).toEqual([{ id: 4, title: '语音输入', message: '你好', actions }])
    answerSystemAlert(4, 1)
    expect(systemAlerts).toEqual([])
    answerSystemAlert(4, 1)
    expect(posted).toEqual([{ type: 'alertAction', alert: 4, action: 1 }])

    handleHostMessage({ type: 'alert', alert: 5, title: 't', message: 'm', actions })
    expect(cancelTopSystemAlert()).toBe(true)
    expect(posted[1]).toEqual({ type: 'alertAction', alert: 5, action: 0 })
    handleHostMessage({ type: 'alert', alert: 6, title: 't', message: 'm', actions })
    handleHostMessage({ type: 'alertDismiss', alert: 6 })
    expect(systemAlerts).toEqual([])
    expect(cancelTopSystemAlert()).toBe(false)

    const stop = installSystemUI()
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true })
    document.dispatchEvent(new Event('visibilitychange'))
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true })
    document.dispatchEvent(new Event('visibilitychange'))
    stop()
    expect(posted.slice(2)).toEqual([
      { type: 'appState', visible: false },
      { type: 'appState', visible: true },
    ])
  })
})
