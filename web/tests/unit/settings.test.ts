// The settings page's capability detection: a failure says why in the
// page's language and offers a retry, for local providers too, which have
// no detection button of their own.
import { beforeEach, describe, expect, test } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { FakeBridge, fakeKernel } from './fake_bridge'
import { setBridge } from '../../src/bridge'
import { chat, lists } from '../../src/state'
import { setLanguageChoice } from '../../src/i18n'
import { detectCapabilities, detection } from '../../src/providers'
import { FRAME_EVENT, kernel } from '../../src/kernel'
import SettingsView from '../../src/views/SettingsView.vue'

let b: FakeBridge
// The kernel's next answers, by method: a value, or an Error it fails with.
let answers: Record<string, unknown[]>

const provider = (p: Record<string, unknown>) => ({ id: 1, name: 'Local', models: ['m'], enabled: true, ...p })
const UNREACHABLE = "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"
const next = (method: string) => () => {
  const a = answers[method].shift()
  if (a instanceof Error) throw a
  return a
}

beforeEach(async () => {
  b = new FakeBridge()
  setBridge(b)
  await b.listen(FRAME_EVENT, (payload) => kernel.receive(payload))
  localStorage.clear()
  Object.assign(chat, { sessionId: '', running: false, ready: true })
  Object.assign(detection, { running: new Set(), outcome: '', failed: null })
  answers = { 'provider/models': [], 'provider/autoMark': [] }
  fakeKernel(b, { 'provider/models': next('provider/models'), 'provider/autoMark': next('provider/autoMark') })
})

const sent = (method: string) => b.sent().filter((f) => f.method === method).length

describe('capability detection', () => {
  test.each([
    {
      name: 'a local provider, in Chinese',
      fields: { apiKeyOptional: true, type: 'local' },
      lang: 'zh-CN',
      first: { models: [new Error(UNREACHABLE)], autoMark: [] },
      failure: '自动识别失败，可重试 · 连接 127.0.0.1 的端口 9 失败：无法连接到服务器',
      success: '',
    },
    {
      name: 'a cloud provider, in English',
      fields: { apiKeyOptional: false, type: 'openai-compatible' },
      lang: 'en',
      first: { models: [new Error(UNREACHABLE)], autoMark: [new Error('no route')] },
      failure: `Could not detect capabilities. Try again. · ${UNREACHABLE} · no route`,
      success: 'Local: 1 matched, 0 inferred from names, 0 unmatched',
    },
  ])('$name: the failure says why and its retry runs again', async (c) => {
    setLanguageChoice(c.lang)
    lists.providers = [provider(c.fields)]
    const w = mount(SettingsView, { attachTo: document.body })
    try {
      answers['provider/models'].push(...c.first.models)
      answers['provider/autoMark'].push(...c.first.autoMark)
      void detectCapabilities(1)
      await flushPromises()
      expect(w.find('.outcome').text()).toBe(c.failure)
      const retry = w.find('.outcome-row button')
      expect(retry.text()).toBe(c.lang === 'en' ? 'Retry' : '重试')

      answers['provider/models'].push({ provider: provider(c.fields) })
      answers['provider/autoMark'].push({ provider: provider(c.fields), matched: 1, guessed: 0, unmatched: 0 })
      await retry.trigger('click')
      await flushPromises()
      expect(sent('provider/models')).toBe(2)
      expect(w.find('.outcome-row button').exists()).toBe(false)
      expect(w.find('.outcome').exists() ? w.find('.outcome').text() : '').toBe(c.success)
    } finally {
      w.unmount()
    }
  })
})
