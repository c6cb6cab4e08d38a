// The rules of the search and MCP settings, and the MCP market's catalog
// searches against a kernel that answers what the test says.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { FakeBridge, fakeKernel } from './fake_bridge'
import { setBridge } from '../../src/bridge'
import { kernel } from '../../src/kernel'
import { setLanguageChoice } from '../../src/i18n'
import {
  CATALOG_PAUSE_MS, connectionParams, derivedName, engineForm, engineInUse, engineRequest, featuredEntries,
  mergeEntries, newConnectionId, probeTools, recordSavedConnection, serverAddress, checkServerName,
  type SearchEngine,
} from '../../src/tool_settings'
import type { MCPEntry } from '../../src/prefs'
import MCPMarket from '../../src/views/MCPMarket.vue'

const engine = (id: number, over: Partial<SearchEngine> = {}): SearchEngine => ({
  id, provider: 'tavily', name: `e${id}`, baseUrl: '', apiKeySet: true, enabled: true, ...over,
})

describe('search engines', () => {
  test('the engine in use is the first enabled one with a key', () => {
    const list = [engine(1, { apiKeySet: false }), engine(2, { enabled: false }), engine(3), engine(4)]
    expect(engineInUse(list)?.id).toBe(3)
    expect(engineInUse([engine(1, { apiKeySet: false })])).toBeUndefined()
    // A new engine is enabled only when none is in use yet.
    expect(engineForm(null, []).enabled).toBe(true)
    expect(engineForm(null, list)).toEqual({ name: '', provider: 'tavily', key: '', enabled: false })
  })

  test('saving asks for a key when one is needed and resets the address when the provider changes', () => {
    const KEY = '请填写所选引擎的 API Key'
    expect(() => engineRequest({ name: '', provider: 'serpapi', key: ' ', enabled: true }, null)).toThrow(KEY)
    expect(engineRequest({ name: ' ', provider: 'aliyun-iqs', key: ' k ', enabled: true }, null)).toEqual({
      method: 'search/create',
      params: { name: '阿里云 IQS', provider: 'aliyun-iqs', enabled: true, apiKey: 'k' },
    })
    const stored = engine(5, { provider: 'tavily' })
    expect(engineRequest({ name: ' Mine ', provider: 'tavily', key: '', enabled: false }, stored)).toEqual({
      method: 'search/update',
      params: { id: 5, name: 'Mine', provider: 'tavily', enabled: false },
    })
    expect(() => engineRequest({ name: 'x', provider: 'serpapi', key: '', enabled: true }, stored)).toThrow(KEY)
    expect(() => engineRequest({ name: 'x', provider: 'tavily', key: '', enabled: true }, engine(6, { apiKeySet: false }))).toThrow(KEY)
    expect(engineRequest({ name: 'x', provider: 'serpapi', key: 'k2', enabled: true }, stored).params).toEqual({
      id: 5, name: 'x', provider: 'serpapi', enabled: true, apiKey: 'k2', baseUrl: '',
    })
  })
})

describe('MCP servers', () => {
  test.each([
    ['https://Docs.Example.com/mcp', 'https://docs.example.com/mcp'],
    ['  https://example.com/a/b/  ', 'https://example.com/a/b/'],
    ['https://example.com', 'https://example.com/'],
    ['not a url', '请输入完整的 HTTPS 地址'],
    ['example.com/mcp', '请输入完整的 HTTPS 地址'],
    ['http://example.com/mcp', '这是 http 地址：请改用以 https:// 开头的地址'],
    ['http://127.0.0.1:8931/mcp', '这是 http 地址：请改用以 https:// 开头的地址'],
    ['ftp://example.com/mcp', '请输入以 https:// 开头的地址'],
    ['https://u:p@example.com/mcp', '请去掉地址中的用户名和密码'],
    ['https://u@example.com/mcp', '请去掉地址中的用户名和密码'],
    ['https://example.com/mcp?key=1', '请去掉地址中的查询参数（“?”及其后的部分）'],
    ['https://example.com/mcp?', '请去掉地址中的查询参数（“?”及其后的部分）'],
    ['https://example.com/mcp#x', '请去掉地址中的片段（“#”及其后的部分）'],
  ])('address %s', (text, want) => {
    if (want.startsWith('https://')) expect(serverAddress(text)).toBe(want)
    else expect(() => serverAddress(text)).toThrow(want)
  })

  test('names', () => {
    const docs: MCPEntry = { name: 'docs', url: 'https://a.example/mcp' }
    expect(checkServerName(' my_server-1 ', [docs], null)).toBe('my_server-1')
    expect(checkServerName('docs', [docs], docs)).toBe('docs')
    expect(() => checkServerName('docs', [docs], null)).toThrow('服务名称已存在')
    for (const bad of ['', 'a b', 'x'.repeat(41), '中文']) {
      expect(() => checkServerName(bad, [], null), bad).toThrow('服务名称限 1–40 位字母、数字、下划线或短横线')
    }
  })

  test('probes and connection ids', () => {
    expect(probeTools({ ok: true, tools: [{ name: 'echo' }, { name: 'add' }] })).toEqual(['echo', 'add'])
    expect(probeTools({ ok: true })).toEqual([])
    expect(() => probeTools({ ok: false, error: 'HTTP 404' })).toThrow('HTTP 404')
    expect(() => probeTools({ ok: false })).toThrow('连接失败')
    const id = newConnectionId()
    expect(id).toMatch(/^\d+-\d+-\d+-\d+$/)
    expect(id.length).toBeLessThanOrEqual(80)
  })

  test('a saved market connection takes a free name and replaces its own entry', () => {
    const plain: MCPEntry = { name: 'echo-server', url: 'https://plain.example/mcp', enabled: true, tools: ['echo'] }
    const saved = {
      entry: { id: 'io.example/echo-server', title: 'Echo', url: 'https://echo.example/mcp', headers: [{ name: 'Authorization', isRequired: true }] },
      marketKey: 'registry:io.example/echo-server',
      source: 'registry' as const,
      connectionId: '1-2-3-4',
      revision: 99,
      tools: ['echo', 'add'],
    }
    const first = recordSavedConnection([plain], saved)
    expect(first).toHaveLength(2)
    expect(first[1]).toEqual({
      name: 'echo-server-2', title: 'Echo', connectionId: '1-2-3-4', revision: 99,
      marketKey: 'registry:io.example/echo-server', marketEntryId: 'io.example/echo-server', marketSource: 'registry',
      publicEndpoint: 'https://echo.example/mcp', headerHints: [{ name: 'Authorization', isRequired: true }],
      pageUrl: undefined, enabled: true, tools: ['echo', 'add'],
    })
    // Saved again: the same entry, its name kept.
    const again = recordSavedConnection([first[0], { ...first[1], name: 'renamed', enabled: false }], { ...saved, revision: 100 })
    expect(again.map((e) => [e.name, e.revision, e.enabled])).toEqual([['echo-server', undefined, true], ['renamed', 100, true]])
    expect(derivedName('@org/my.server+x')).toBe('my-server-x')
    expect(derivedName('a/')).toBe('mcp')
    expect(derivedName('x'.repeat(40))).toHaveLength(32)
  })

  test('connection parameters', () => {
    const h = (name: string, value: string, required = false) => ({ name, value, required })
    expect(connectionParams('id1', '', [], true)).toEqual({ id: 'id1', keepSaved: true })
    expect(connectionParams('id1', ' https://x.example/mcp ', [h(' X-Key ', ' v '), h('', 'lost'), h('Empty', '')], false)).toEqual({
      id: 'id1', url: 'https://x.example/mcp', headers: { 'X-Key': 'v' },
    })
    expect(() => connectionParams('i', 'u', [h('Authorization', ' ', true)], false)).toThrow('请填写必需的请求头')
    expect(() => connectionParams('i', 'u', [h('authorization', 'a'), h('Authorization', 'b')], false)).toThrow('请求头名称不能重复')
  })

  test('catalog pages and the featured list', () => {
    const a = { id: 'a', title: 'A1' }
    const b = { id: 'b', title: 'B' }
    expect(mergeEntries([a, b], [{ id: 'c', title: 'C' }, { id: 'a', title: 'A2' }]).map((e) => e.title)).toEqual(['A2', 'B', 'C'])
    expect(mergeEntries([], [a, b, { id: 'a', title: 'A3' }]).map((e) => e.title)).toEqual(['A3', 'B'])
    const t = (s: string) => s
    expect(featuredEntries('', t)).toHaveLength(2)
    expect(featuredEntries('  WIKI ', t).map((e) => e.id)).toEqual(['deepwiki'])
    expect(featuredEntries('代码示例', t).map((e) => e.id)).toEqual(['microsoft-learn'])
    expect(featuredEntries('nothing', t)).toEqual([])
  })
})

describe('MCP market', () => {
  let b: FakeBridge
  const catalog: any[] = []
  let answer: (p: any) => unknown = () => ({ entries: [] })

  beforeEach(async () => {
    vi.useFakeTimers()
    setLanguageChoice('zh-CN')
    catalog.length = 0
    b = new FakeBridge()
    setBridge(b)
    fakeKernel(b, {
      initialize: () => ({}),
      'mobile/mcp/catalog': (p) => {
        catalog.push(p)
        return answer(p)
      },
    })
    await kernel.startKernel(() => {})
  })
  afterEach(() => {
    vi.useRealTimers()
    setLanguageChoice('zh-CN')
  })

  test('one search a pause after the last change, again for a new language; stale answers dropped', async () => {
    const w = mount(MCPMarket, { props: { servers: [], selected: null, changing: false } })
    expect(w.findAll('.catalog-entry').map((e) => e.find('.catalog-title').text())).toEqual(['Microsoft Learn', 'DeepWiki'])
    await w.find('button[aria-label="MCP 官方 Registry"]').trigger('click')
    const field = w.find('input.market-search')
    for (const text of ['e', 'ec', 'echo ']) {
      await field.setValue(text)
      await vi.advanceTimersByTimeAsync(CATALOG_PAUSE_MS - 20)
    }
    expect(catalog).toEqual([])
    answer = () => ({ entries: [{ id: 'x', title: 'X1' }, { id: 'y', title: 'Y' }, { id: 'x', title: 'X2' }], next: 'c2' })
    await vi.advanceTimersByTimeAsync(20)
    await flushPromises()
    expect(catalog).toEqual([{ source: 'registry', query: 'echo', cursor: '', language: 'zh' }])
    expect(w.findAll('.catalog-title').map((e) => e.text())).toEqual(['X2', 'Y'])

    answer = () => ({ entries: [{ id: 'z', title: 'Z' }] })
    await w.find('button.more').trigger('click')
    await flushPromises()
    expect(catalog[1]).toEqual({ source: 'registry', query: 'echo', cursor: 'c2', language: 'zh' })
    expect(w.findAll('.catalog-title').map((e) => e.text())).toEqual(['X2', 'Y', 'Z'])
    expect(w.find('button.more').exists()).toBe(false)

    setLanguageChoice('en')
    await vi.advanceTimersByTimeAsync(CATALOG_PAUSE_MS)
    await flushPromises()
    expect(catalog[2]).toEqual({ source: 'registry', query: 'echo', cursor: '', language: 'en' })

    // An answer that comes after a newer search started is not shown.
    let release: (v: unknown) => void = () => {}
    answer = () => new Promise((r) => (release = r))
    await field.setValue('slow')
    await vi.advanceTimersByTimeAsync(CATALOG_PAUSE_MS)
    expect(w.text()).toContain('Searching…')
    answer = () => ({ entries: [{ id: 'fast', title: 'Fast' }] })
    await field.setValue('fast')
    await vi.advanceTimersByTimeAsync(CATALOG_PAUSE_MS)
    await flushPromises()
    release({ entries: [{ id: 'late', title: 'Late' }] })
    await flushPromises()
    expect(w.findAll('.catalog-title').map((e) => e.text())).toEqual(['Fast'])

    answer = () => {
      throw new Error('HTTP 503')
    }
    await field.setValue('down')
    await vi.advanceTimersByTimeAsync(CATALOG_PAUSE_MS)
    await flushPromises()
    expect(w.find('.market-failure').text()).toContain('Could not load the directory · HTTP 503')
    answer = () => ({ entries: [] })
    await w.find('.market-failure button').trigger('click')
    await flushPromises()
    expect(catalog.at(-1)).toEqual({ source: 'registry', query: 'down', cursor: '', language: 'en' })
    expect(w.text()).toContain('No matching MCP servers')
    w.unmount()
  })
})
