import { describe, expect, it, beforeEach, afterEach } from 'vitest'
import { mount, flushPromises, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { FakeBridge, fakeKernel } from './fake_bridge'
import { setBridge } from '../../src/bridge'
import { chat, ui } from '../../src/state'
import { setLanguageChoice } from '../../src/i18n'
import { setHooks } from '../../src/chat_hooks'
import App from '../../src/App.vue'

let wrapper: VueWrapper | null = null
let b: FakeBridge

function escape() {
  document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
}

beforeEach(() => {
  b = new FakeBridge()
  setBridge(b)
  localStorage.clear()
  setLanguageChoice('zh-CN')
  Object.assign(chat, { sessionId: '', items: [], approvals: [], alert: '', ready: false, running: false })
  ui.view = 'chat'
  ui.panel = ''
  setHooks({ openChat: async () => {}, checkShareInbox: async () => {} })
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
})

function mountApp() {
  wrapper = mount(App, { attachTo: document.body })
  return wrapper
}

describe('App', () => {
  it('keeps the message field read-only when kernel_start fails', async () => {
    b.handlers.kernel_start = () => { throw new Error('Permission denied') }
    const w = mountApp()
    await flushPromises()
    expect(w.find('textarea.message').attributes('readonly')).toBeDefined()
    // The shell's reason, in the page's language.
    expect(w.find('.alert-text').text()).toBe('没有权限')
    expect(ui.busy).toBe(false)
  })

  it('opens the field once the kernel runs and the locale is set', async () => {
    fakeKernel(b, {
      initialize: () => ({ dataHome: '/d' }),
      'config/locale': () => ({}),
      'provider/list': () => ({ providers: [] }),
      'search/list': () => ({ engines: [] }),
      'session/list': () => ({ sessions: [] }),
    })
    const w = mountApp()
    await flushPromises()
    await flushPromises()
    expect(chat.ready).toBe(true)
    expect(w.find('textarea.message').attributes('readonly')).toBeUndefined()
    setLanguageChoice('en')
    await flushPromises()
    expect(document.documentElement.lang).toBe('en')
    expect(b.sent().filter((f) => f.method === 'config/locale').map((f) => f.params.locale)).toEqual(['zh-CN', 'en'])
    expect(w.find('textarea.message').attributes('placeholder')).toBe('Message Norvel…')
  })

  it('closes layers with Escape and gives focus back to the opener', async () => {
    b.handlers.kernel_start = () => new Promise(() => {})
    const w = mountApp()
    await flushPromises()
    const opener = w.find('button[aria-label="附件与文件"]')
    ui.busy = false
    await nextTick()
    ;(opener.element as HTMLButtonElement).focus()
    await opener.trigger('click')
    await flushPromises()
    const sheet = document.querySelector('[role="dialog"]') as HTMLElement
    expect(sheet.getAttribute('aria-label')).toBe('附件与文件')
    expect(sheet.contains(document.activeElement)).toBe(true)

    ui.panel = 'location'
    await flushPromises()
    escape()
    await flushPromises()
    expect(ui.panel).toBe('tools')
    escape()
    await flushPromises()
    expect(ui.panel).toBe('')
    expect(document.activeElement).toBe(opener.element)

    chat.approvals = [{ id: 'request_1', method: 'approval/request', params: { sessionId: 's', title: '写入文件' } }]
    chat.alert = 'x'
    await flushPromises()
    escape()
    expect(chat.alert).toBe('')
    expect(chat.approvals).toHaveLength(1)
  })
})
