import { describe, expect, test } from 'vitest'
import { blockTool, buildTimeline, findMatch, toolTitle, formatDuration } from '../../src/timeline'
import { makeRenderer, workspacePath } from '../../src/markdown'
import type { Item } from '../../src/state'

const WS = '/data/workspace'
const user = (id: string, text = 'q', extra: Partial<Item> = {}): Item => ({ id, kind: 'userMessage', text, ...extra })
const reply = (id: string, text: string): Item => ({ id, kind: 'agentMessage', text })
const tool = (id: string, toolName: string, extra: Partial<Item> = {}): Item => ({ id, kind: 'toolCall', toolName, ...extra })

describe('workspace paths', () => {
  test.each([
    ['generated/a.png', false, 'generated/a.png'],
    ['./generated/a.png', false, 'generated/a.png'],
    [`${WS}/report.docx`, false, 'report.docx'],
    ['%E6%8A%A5%E5%91%8A.docx', true, '报告.docx'],
    ['%E6%8A%A5%E5%91%8A.docx', false, '%E6%8A%A5%E5%91%8A.docx'],
    ['%zz.docx', true, null],
    ['../etc/passwd.txt', false, null],
    ['/etc/hosts.txt', false, null],
    ['a//b.txt', false, null],
    ['.env.txt', false, null],
    ['dir/.hidden/x.txt', false, null],
    ['C:x.txt', false, null],
    ['a\\b.txt', false, null],
    ['notes', false, null],
    ['archive.tar.gz', false, 'archive.tar.gz'],
    ['x.\u0001', false, null],
  ])('%s (decoded %s) is %s', (text, decode, path) => {
    expect(workspacePath(text, WS, decode)).toBe(path)
  })
})

describe('markdown', () => {
  const render = makeRenderer(WS, 'zh-CN')

  test('no raw HTML, no script and no event attributes ever reach the page', () => {
    const cases = [
      '<script>alert(1)</script>',
      '<img src=x onerror=alert(1)>',
      '[x](javascript:alert(1))',
      '[x](JAVASCRIPT:alert(1))',
      '![x](javascript:alert(1))',
      '[x](data:text/html,<script>alert(1)</script>)',
      '<a href="https://x" onclick="alert(1)">x</a>',
      '[x](https://example.com" onclick="alert(1))',
      '<iframe src="https://x"></iframe>',
      '[x](vbscript:msgbox)',
    ]
    for (const c of cases) {
      const doc = new DOMParser().parseFromString(render(c).html, 'text/html')
      expect(doc.querySelector('script, iframe, img, object, embed, style'), c).toBeNull()
      for (const el of Array.from(doc.body.querySelectorAll('*'))) {
        for (const a of Array.from(el.attributes)) {
          expect(a.name.startsWith('on'), `${c}: ${a.name}`).toBe(false)
          if (a.name === 'href' || a.name === 'src') expect(a.value, c).toMatch(/^(https?:\/\/|#)/i)
        }
      }
    }
  })

  test('links: web addresses, page links and workspace files; others stay text', () => {
    const { html } = render(
      '见 https://example.com/a 与 [报告](generated/报告.docx)、[第 2 页](#scan-' + 'a'.repeat(32) +
        '-2)、[坏](../x.docx)、[绝对](/etc/x.docx)、[隐藏](.env/x.txt)、[邮件](mailto:a@b.c)',
    )
    const doc = new DOMParser().parseFromString(html, 'text/html')
    const links = Array.from(doc.querySelectorAll('a'))
    expect(links.map((a) => [a.textContent, a.getAttribute('href'), a.dataset.file ?? a.dataset.source ?? ''])).toEqual([
      ['https://example.com/a', 'https://example.com/a', ''],
      ['报告', '#', 'generated/报告.docx'],
      ['第 2 页', '#', '#scan-' + 'a'.repeat(32) + '-2'],
    ])
    for (const word of ['坏', '绝对', '隐藏', '邮件']) expect(doc.body.textContent).toContain(word)
  })

  // [text, the links it yields as [text, href, workspace file]]
  const FOUND_IN_TEXT: [string, [string, string, string][]][] = [
    ['code.md', []],
    ['见 main.py 与 notes.md、app.js', []],
    ['example.com 和 docs.example.com/path', []],
    ['main.py:12 与 192.168.1.20:8080', []],
    ['user@example.com', []],
    ['ftp://example.com/x 与 //example.com/y', []],
    ['mailto:a@example.com', []],
    ['xwww.example.com', []],
    ['https://example.com/a', [['https://example.com/a', 'https://example.com/a', '']]],
    ['HTTP://EXAMPLE.COM/A。', [['HTTP://EXAMPLE.COM/A', 'HTTP://EXAMPLE.COM/A', '']]],
    ['http://code.md', [['http://code.md', 'http://code.md', '']]],
    ['见 www.example.org/x。', [['www.example.org/x', 'http://www.example.org/x', '']]],
    ['WWW.Example.org', [['WWW.Example.org', 'http://WWW.Example.org', '']]],
    ['详见 https://example.com/d，或 www.example.org。', [
      ['https://example.com/d', 'https://example.com/d', ''],
      ['www.example.org', 'http://www.example.org', ''],
    ]],
    ['https://example.com/中文页面。', [['https://example.com/中文页面', 'https://example.com/%E4%B8%AD%E6%96%87%E9%A1%B5%E9%9D%A2', '']]],
    ['https://。', []],
    ['<https://example.com/b>', [['https://example.com/b', 'https://example.com/b', '']]],
    ['[代码](code.md) 与 code.md', [['代码', '#', 'code.md']]],
    ['[站点](https://example.com/c) 与 example.com', [['站点', 'https://example.com/c', '']]],
  ]

  test.each(FOUND_IN_TEXT)('%s: only addresses written as such become web links', (text, want) => {
    const doc = new DOMParser().parseFromString(render(text).html, 'text/html')
    const links = Array.from(doc.querySelectorAll('a'))
    expect(links.map((a) => [a.textContent, a.getAttribute('href'), a.dataset.file ?? ''])).toEqual(want)
    // Every web address linked is one the text wrote, whole.
    for (const a of links) {
      const href = decodeURI(a.getAttribute('href') ?? '')
      if (href === '#') continue
      expect(text.includes(href) || text.includes(href.replace(/^http:\/\/(?=www\.)/i, '')), href).toBe(true)
    }
    expect(doc.body.textContent?.replace(/\s+/g, ' ')).toContain(
      text.replace(/\[([^\]]*)\]\([^)]*\)/g, '$1').replace(/[<>]/g, '').replace(/\s+/g, ' '),
    )
  })

  test('images: workspace media move under the block, web images become buttons', () => {
    const r = render('![图](generated/a.png) ![远程](https://img.example/x.png) ![别的](ftp://x/y.png) ![](https://i.example/z.png)')
    expect(r.media).toEqual(['generated/a.png'])
    const doc = new DOMParser().parseFromString(r.html, 'text/html')
    const buttons = Array.from(doc.querySelectorAll('button[data-image]'))
    expect(buttons.map((b) => [b.getAttribute('data-image'), b.textContent])).toEqual([
      ['https://img.example/x.png', '查看图片 · 远程'],
      ['https://i.example/z.png', '查看图片 · 图片'],
    ])
    expect(doc.querySelector('img')).toBeNull()
    expect(doc.body.textContent).toContain('别的')
  })

  test('single line breaks are kept', () => {
    expect(render('a\nb').html).toContain('<br>')
  })
})

describe('building the timeline', () => {
  test('code-execution steps and the image generation after it fold into one block', () => {
    const build = buildTimeline(WS, 'zh-CN')
    const entries = build([
      user('u1'),
      tool('exec1', 'exec', { artifacts: [`${WS}/generated/cat.png`] }),
      tool('c1', 'read_file', { parentId: 'exec1', toolResult: 'ok' }),
      tool('c2', 'exec', { parentId: 'exec1' }),
      tool('c3', 'write_file', { parentId: 'c2' }),
      tool('g1', 'generate_image', { artifacts: ['generated/cat.png'] }),
      reply('r1', '好了 ![猫](generated/cat.png)'),
      tool('other', 'web_search', { toolResult: 'x' }),
    ])
    expect(entries.map((e) => [e.item.id, e.steps.map((s) => s.id)])).toEqual([
      ['u1', []],
      ['exec1', ['exec1', 'c1', 'c2', 'c3', 'g1']],
      ['r1', []],
      ['other', ['other']],
    ])
    expect(entries[1].media).toEqual(['generated/cat.png'])
    expect(entries[2].media).toEqual([]) // already shown in this user turn
  })

  test('the same image shows again after the next user message', () => {
    const build = buildTimeline(WS, 'zh-CN')
    const entries = build([
      user('u1'),
      reply('r1', '![a](generated/a.png)'),
      reply('r2', '![a](generated/a.png)'),
      user('u2'),
      reply('r3', '![a](generated/a.png)'),
    ])
    expect(entries.map((e) => e.media)).toEqual([[], ['generated/a.png'], [], [], ['generated/a.png']])
  })

  test('empty items are left out, save notices too; timed model calls stay', () => {
    const build = buildTimeline(WS, 'zh-CN')
    const entries = build([
      { id: 'n1', kind: 'notice', phase: 'save', text: 'saved' },
      { id: 'l1', kind: 'llm' },
      { id: 'l2', kind: 'llm', preparationMs: 0 },
      { id: 'l3', kind: 'llm', ttftMs: 12 },
      { id: 'l4', kind: 'llm', ttftMs: 0 },
      { id: 'a1', kind: 'agentMessage', text: '' },
      { id: 'n2', kind: 'notice', phase: 'approval', text: '等待确认' },
    ])
    expect(entries.map((e) => e.item.id)).toEqual(['l2', 'l3', 'n2'])
  })

  test('unchanged blocks keep their object across rebuilds; a streamed reply is rendered again', () => {
    const build = buildTimeline(WS, 'zh-CN')
    const items = [user('u1'), reply('r1', 'Hel')]
    const first = build(items)
    items[1].text = 'Hello **world**'
    const second = build(items)
    expect(second[0]).toBe(first[0])
    expect(second[1]).not.toBe(first[1])
    expect(second[1].html).toContain('<strong>world</strong>')
  })

  test('user messages carry their page links apart from their text', () => {
    const id = 'b'.repeat(32)
    const text = `看看这两张\n图片按以下顺序排列。请用 Markdown 链接引用依据的原页，例如 [第 2 页](对应的页链接)。\n照片 · 第 1 页 #scan-${id}-1\n照片 · 第 2 页 #scan-${id}-2`
    const [e] = buildTimeline(WS, 'zh-CN')([user('u1', text)])
    expect(e.sourceMessage).toEqual({
      text: '看看这两张',
      links: [
        { label: '照片 · 第 1 页', link: `#scan-${id}-1` },
        { label: '照片 · 第 2 页', link: `#scan-${id}-2` },
      ],
    })
  })

  test('titles and timings', () => {
    expect(toolTitle(blockTool([tool('a', 'exec'), tool('b', 'read_file')]))).toBe('读取文件')
    expect(toolTitle(blockTool([tool('a', 'exec'), tool('b', 'read_file'), tool('c', 'write_file')]))).toBe('处理任务')
    expect(toolTitle(blockTool([tool('a', 'mystery_tool')]))).toBe('使用工具')
    expect(formatDuration(850)).toBe('850 ms')
    expect(formatDuration(1234)).toBe('1.23 s')
  })

  test('a search result points at the item it matched, else the first text that holds the query', () => {
    const build = buildTimeline(WS, 'zh-CN')
    const entries = build([
      user('u1', 'hello'),
      tool('exec1', 'exec'),
      tool('inner', 'read_file', { parentId: 'exec1', callId: 'call_7', toolResult: 'Needle inside' }),
      reply('r1', 'another NEEDLE'),
    ])
    expect(findMatch(entries, 'x', 'call_7')?.item.id).toBe('exec1')
    expect(findMatch(entries, 'needle', 'missing')?.item.id).toBe('exec1')
    expect(findMatch(entries, 'another needle')?.item.id).toBe('r1')
    expect(findMatch(entries, 'absent')).toBeNull()
  })
})
