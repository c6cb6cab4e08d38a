import { describe, expect, test } from 'vitest'
import { nextTick } from 'vue'
import { createEditor } from '../../src/provider_editor'
import type { Provider } from '../../src/models'

function recorder(answers: Record<string, any> = {}) {
  const sent: { method: string; params: any }[] = []
  const send = async (method: string, params: any) => {
    sent.push({ method, params })
    const a = answers[method]
    if (a instanceof Error) throw a
    return typeof a === 'function' ? a(params) : a
  }
  return { sent, send: send as any }
}

const stored: Provider = {
  id: 7, name: 'Cloud', type: 'openai-compatible', baseUrl: 'https://api.example.com/v1',
  models: ['keep#vision', 'gone'], enabled: true, apiKeySet: true, apiProtocol: 'chat-completions', modelRoutes: {},
}

describe('provider editor', () => {
  test('addresses: https for cloud services, http also for local servers, never user names', async () => {
    const cases: [string, string, string][] = [
      ['openai-compatible', 'http://192.168.1.5:8080/v1', '请输入 HTTPS 服务地址'],
      ['openai-compatible', 'https://u:p@api.example.com/v1', '请输入 HTTPS 服务地址'],
      ['openai-compatible', 'https://api.example.com/v1', '请填写 API Key'],
      ['ollama', 'http://192.168.1.5:11434/v1', ''],
      ['local', 'ftp://x', '请输入 HTTPS 服务地址'],
    ]
    for (const [type, address, error] of cases) {
      const k = recorder({ 'provider/discover': { models: [] } })
      const ed = createEditor(null, k.send)
      ed.chooseType(type, 'zh-CN')
      ed.state.address = address
      await ed.fetchModels()
      expect(ed.state.status?.text ?? '', `${type} ${address}`).toBe(error || '渠道没有返回模型，可手动填写模型 ID')
      expect(k.sent.length, address).toBe(error ? 0 : 1)
    }
    const ed = createEditor(null, recorder().send)
    ed.state.address = 'not a url'
    await ed.fetchModels()
    expect(ed.state.status?.text).toMatch(/URL/i)
  })

  test('presets name the provider in the language of the screen and clear the address and key', () => {
    for (const [locale, local] of [['zh-CN', '本地模型'], ['en', 'Local model']] as const) {
      const ed = createEditor(null, recorder().send)
      ed.state.address = 'https://x'
      ed.state.key = 'k'
      ed.chooseType('local', locale)
      expect([ed.state.name, ed.state.address, ed.state.key], locale).toEqual([local, '', ''])
      ed.chooseType('lm-studio', locale)
      expect(ed.state.name, locale).toBe('LM Studio')
      ed.chooseType('openai-compatible', locale)
      expect(ed.state.name, locale).toBe('')
    }
  })

  test('fetching for a stored provider keeps its marks, adds new models unchecked and keeps unreported ones', async () => {
    const k = recorder({
      'provider/models': {
        models: ['new-one', 'keep'],
        capabilities: { 'new-one': { tools: 'supported' } },
        provider: { ...stored, modelRoutes: { keep: { capabilities: { vision: 'supported' } } } },
      },
    })
    const ed = createEditor(stored, k.send)
    await ed.fetchModels()
    expect(k.sent).toEqual([{ method: 'provider/models', params: { id: 7 } }])
    expect(ed.state.candidates).toEqual(['new-one', 'keep#vision', 'gone'])
    expect(ed.state.enabled).toEqual(['keep#vision', 'gone'])
    expect([...ed.state.found!]).toEqual(['new-one', 'keep'])
    expect(ed.state.status).toEqual({ text: '已连接 · 发现 {count} 个模型', values: { count: 2 } })
    expect(ed.describe('new-one', 'zh-CN').label).toBe('工具调用')
    expect(ed.describe('keep#vision', 'en').label).toBe('Image understanding')
  })

  test('a new provider enables what it finds; a typed key is trimmed and sent once', async () => {
    const k = recorder({
      'provider/discover': { models: ['a#tts', 'b'] },
      'provider/create': (p: any) => ({ ...p, id: 3, apiKeySet: true }),
    })
    const ed = createEditor(null, k.send)
    ed.state.name = ' My '
    ed.state.address = ' https://api.example.com/v1 '
    ed.state.key = ' sk-1 '
    await ed.fetchModels()
    expect(k.sent[0].params).toEqual({
      baseUrl: 'https://api.example.com/v1', type: 'openai-compatible', apiKey: 'sk-1', apiProtocol: 'chat-completions',
    })
    expect(ed.state.enabled).toEqual(['a#tts', 'b'])
    ed.state.manual = 'c#vision@4096'
    ed.addManual()
    ed.state.manual = 'b'
    ed.addManual()
    expect(ed.state.candidates).toEqual(['a#tts', 'b', 'c'])
    ed.toggle('b', false)
    const r = await ed.save()
    expect(k.sent[1]).toEqual({
      method: 'provider/create',
      params: {
        name: 'My', baseUrl: 'https://api.example.com/v1', models: ['a#tts', 'c'], apiKey: 'sk-1',
        type: 'openai-compatible', apiProtocol: 'chat-completions', enabled: true,
      },
    })
    expect(r?.keySent).toBe(true)
    expect(ed.state.key).toBe('')
  })

  test('an edited provider whose address changed needs the key again, before any request', async () => {
    const k = recorder()
    const ed = createEditor(stored, k.send)
    ed.state.address = 'https://other.example.com/v1'
    await nextTick()
    expect(await ed.save()).toBeNull()
    expect(ed.state.status?.text).toBe('更换地址后，请重新填写 API Key')
    await ed.fetchModels()
    expect(ed.state.status?.text).toBe('更换地址后，请重新填写 API Key')
    expect(k.sent).toEqual([])
  })

  test('saving needs a name and an enabled model; an update sends no key when none was typed', async () => {
    const k = recorder({ 'provider/update': (p: any) => ({ ...stored, ...p }) })
    const ed = createEditor(stored, k.send)
    ed.state.name = ' '
    expect(await ed.save()).toBeNull()
    expect(ed.state.status?.text).toBe('请填写渠道名称并启用至少一个模型')
    ed.state.name = 'Renamed'
    const r = await ed.save()
    expect(k.sent).toEqual([
      { method: 'provider/update', params: { id: 7, name: 'Renamed', baseUrl: 'https://api.example.com/v1', models: ['keep#vision', 'gone'] } },
    ])
    expect(r?.keySent).toBe(false)
  })

  test('an answer that arrives after the editor closed is dropped; failures become the status', async () => {
    let release!: (v: any) => void
    const k = recorder({ 'provider/discover': () => new Promise((r) => (release = r)) })
    const ed = createEditor(null, k.send)
    ed.chooseType('ollama', 'zh-CN')
    ed.state.address = 'http://10.0.0.2:11434/v1'
    const running = ed.fetchModels()
    expect(ed.canLeave()).toBe(true)
    ed.close()
    release({ models: ['x'] })
    await running
    expect(ed.state.candidates).toEqual([])
    const failing = createEditor(null, recorder({ 'provider/discover': new Error('HTTPS endpoint required') }).send)
    failing.chooseType('ollama', 'zh-CN')
    failing.state.address = 'http://10.0.0.2:11434/v1'
    await failing.fetchModels()
    expect(failing.state.status?.text).toBe('HTTPS endpoint required')
  })
})
