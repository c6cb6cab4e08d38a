import { describe, expect, it, beforeEach } from 'vitest'
import { FakeBridge, fakeKernel } from './fake_bridge'
import { setBridge } from '../../src/bridge'
import { chooseChat, startUp } from '../../src/startup'
import { chat, ui, lists, overlays, kernelInfo } from '../../src/state'
import { setHooks } from '../../src/chat_hooks'
import { closeTopLayer } from '../../src/layers'
import { setLanguageChoice } from '../../src/i18n'

describe('chooseChat', () => {
  const sessions = [{ id: 's_new' }, { id: 's_old' }]
  it.each([
    ['', sessions, ''],
    ['s_old', sessions, 's_old'],
    ['s_gone', sessions, 's_new'],
    [null, sessions, 's_new'],
    [null, [], ''],
    ['s_gone', [], ''],
  ])('stored %o opens %o', (stored, list, want) => {
    expect(chooseChat(stored as string | null, list)).toBe(want)
  })
})

describe('startUp', () => {
  let b: FakeBridge
  let opened: string[]
  beforeEach(() => {
    b = new FakeBridge()
    setBridge(b)
    opened = []
    chat.ready = false
    chat.alert = ''
    localStorage.clear()
    setLanguageChoice('en')
    setHooks({ openChat: async (id) => { opened.push(id) }, checkShareInbox: async () => { opened.push('inbox') } })
  })

  it('runs the steps in order and opens the stored chat', async () => {
    localStorage.setItem('mobile-last-chat', 's_2')
    fakeKernel(b, {
      initialize: () => ({ dataHome: '/d/private' }),
      'config/locale': () => ({}),
      'provider/list': () => ({ providers: null }),
      'search/list': () => ({ engines: [{ id: 1 }] }),
      'session/list': () => ({ sessions: [{ id: 's_1' }, { id: 's_2' }] }),
    })
    const p = startUp()
    expect(ui.busy).toBe(true)
    await p
    expect(ui.busy).toBe(false)
    expect(chat.alert).toBe('')
    expect(b.sent().map((f) => [f.id, f.method])).toEqual([
      [1, 'initialize'], [2, 'config/locale'], [3, 'provider/list'], [4, 'search/list'], [5, 'session/list'],
    ])
    expect(b.sent()[1].params).toEqual({ locale: 'en' })
    expect(chat.ready).toBe(true)
    expect(kernelInfo).toEqual({ workspace: '/data/workspace', dataHome: '/d/private' })
    expect(lists.providers).toEqual([])
    expect(lists.engines).toEqual([{ id: 1 }])
    expect(opened).toEqual(['s_2', 'inbox'])
  })

  it('stops at a failing kernel_start and shows the shell text', async () => {
    b.handlers.kernel_start = () => { throw new Error('Permission denied (os error 13)') }
    await startUp()
    expect(chat.ready).toBe(false)
    expect(chat.alert).toBe('Permission denied (os error 13)')
    expect(b.sent()).toEqual([])
    expect(opened).toEqual([])
  })
})

describe('closeTopLayer', () => {
  beforeEach(() => {
    chat.alert = ''
    chat.approvals = []
    ui.panel = ''
    Object.assign(overlays, { share: null, shareImporting: false, preview: null, media: null })
  })

  it('closes one layer at a time, topmost first', () => {
    ui.panel = 'location'
    overlays.preview = { url: 'x' }
    chat.alert = 'oops'
    expect(closeTopLayer()).toBe(true)
    expect(overlays.preview).toBeNull()
    expect(chat.alert).toBe('oops')
    expect(closeTopLayer()).toBe(true)
    expect(chat.alert).toBe('')
    expect(closeTopLayer()).toBe(true)
    expect(ui.panel).toBe('tools')
    expect(closeTopLayer()).toBe(true)
    expect(ui.panel).toBe('')
    expect(closeTopLayer()).toBe(false)
  })

  it('keeps a share sheet whose import runs', () => {
    overlays.share = { id: 'x' }
    overlays.shareImporting = true
    expect(closeTopLayer()).toBe(true)
    expect(overlays.share).not.toBeNull()
  })
})
