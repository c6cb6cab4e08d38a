import { describe, expect, it, vi, beforeEach, afterEach } from 'vitest'
import { isNewer } from '../../src/version'
import { checkForUpdate, Abandoned, FEED_TIMEOUT_MS } from '../../src/update'
import { setLanguageChoice } from '../../src/i18n'

describe('isNewer', () => {
  it.each([
    ['3.15.18', '3.15.18', false],
    ['3.15.19', '3.15.18', true],
    ['v3.16.0', '3.15.18', true],
    ['3.15.18-beta', '3.15.18', false],
    ['3.15.18', '3.15.18-beta', true],
    ['3.15.18-rc2', '3.15.18-rc1', true],
    ['3.15.18+build5', '3.15.18', false],
    ['3.15', '3.15.0', false],
    ['3.15.1', '3.15', true],
    ['3.x.1', '3.0.0', true],
    ['4a.0.0', '3.9.9', true],
    ['', '1.0.0', false],
    ['v', '1.0.0', false],
    ['1.10.0', '1.9.9', true],
  ])('%s newer than %s: %s', (a, b, want) => {
    expect(isNewer(a, b)).toBe(want)
  })
})

function deps(over: Partial<Parameters<typeof checkForUpdate>[0]> = {}) {
  const controller = new AbortController()
  return {
    controller,
    d: {
      invoke: vi.fn(async () => 'v3.15.18'),
      fetch: vi.fn(async () => new Response('{}', { status: 500 })) as any,
      feedUrl: async () => 'http://127.0.0.1:9/downloads/latest.json',
      signal: controller.signal,
      ...over,
    },
  }
}

describe('checkForUpdate', () => {
  beforeEach(() => setLanguageChoice('zh-CN'))
  afterEach(() => vi.useRealTimers())

  it('accepts a shell tag with or without v and reports updates', async () => {
    const { d } = deps({ invoke: vi.fn(async () => '3.16.0') })
    await expect(checkForUpdate(d)).resolves.toEqual({ version: '3.16.0', tag: 'v3.16.0', update: true })
    expect(d.fetch).not.toHaveBeenCalled()
    const same = deps()
    await expect(checkForUpdate(same.d)).resolves.toEqual({ version: '3.15.18', tag: 'v3.15.18', update: false })
  })

  it('falls back to the feed when the shell fails or answers a bad tag', async () => {
    const feed = vi.fn(async (_u: string, init: RequestInit) => {
      expect(init.credentials).toBe('omit')
      expect(init.cache).toBe('no-cache')
      return new Response(JSON.stringify({ tag_name: 'v3.20.1' }), { status: 200 })
    })
    for (const invoke of [async () => { throw new Error('network down') }, async () => 'latest']) {
      const { d } = deps({ invoke: vi.fn(invoke), fetch: feed as any })
      await expect(checkForUpdate(d)).resolves.toEqual({ version: '3.20.1', tag: 'v3.20.1', update: true })
    }
  })

  it.each([
    [{ status: 404, body: '{}' }, '发布页：network down；备用接口：HTTP 404'],
    [{ status: 200, body: '{"tag_name":"3.20.1"}' }, '发布页：network down；备用接口：版本信息无效'],
    [{ status: 200, body: '{"tag_name":"v3.20.1","draft":true}' }, '发布页：network down；备用接口：版本信息无效'],
    [{ status: 200, body: '{"tag_name":"v3.20.1","prerelease":true}' }, '发布页：network down；备用接口：版本信息无效'],
    [{ status: 200, body: 'not json' }, '发布页：network down；备用接口：版本信息无效'],
    [{ unreachable: true }, '发布页：network down；备用接口：无法连接到下载站'],
  ])('reports both failures (%o)', async (answer, want) => {
    const { d } = deps({
      invoke: vi.fn(async () => { throw new Error('network down') }),
      // A fetch that reaches no server fails the way the browser's does.
      fetch: vi.fn(async () => {
        if ('unreachable' in answer) throw new TypeError('Failed to fetch')
        return new Response(answer.body, { status: answer.status })
      }) as any,
    })
    await expect(checkForUpdate(d)).rejects.toThrow(want)
  })

  it('words the failure in English and names a time-out', async () => {
    setLanguageChoice('en')
    vi.useFakeTimers()
    const { d } = deps({
      invoke: vi.fn(async () => 'v1'),
      fetch: vi.fn((_u: string, init: RequestInit) => new Promise((_, reject) => {
        init.signal!.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))
      })) as any,
    })
    const p = checkForUpdate(d)
    const seen = expect(p).rejects.toThrow(
      'Release page: Invalid version on the release page · Fallback: Request timed out')
    await vi.advanceTimersByTimeAsync(FEED_TIMEOUT_MS)
    await seen
  })

  it('is abandoned when its signal aborts', async () => {
    const { d, controller } = deps({
      invoke: vi.fn(async () => { throw new Error('x') }),
      fetch: vi.fn((_u: string, init: RequestInit) => new Promise((_, reject) => {
        init.signal!.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))
      })) as any,
    })
    const p = checkForUpdate(d)
    await Promise.resolve()
    await new Promise((r) => setTimeout(r, 0))
    controller.abort()
    await expect(p).rejects.toBeInstanceOf(Abandoned)
  })
})
