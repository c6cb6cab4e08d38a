// The main screens in both languages, both sizes and both colour schemes:
// every text and field border meets WCAG AA, and a screenshot of each is
// kept for a person to look at.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { textReply, toolReply } from './fake_model.mjs'
import { openPage, ready, shot, until, contrastFailures, startSuite } from './chat_helpers.mjs'

let suite
let norvel
let browser
let model

// This norvel runs on a desktop without a save dialog: no zenity on its PATH
// and none named instead. Its user's home has no user-dirs.dirs.
let emptyPath
let home

before(async () => {
  emptyPath = mkdtempSync(join(tmpdir(), 'norvel-no-dialog-'))
  home = mkdtempSync(join(tmpdir(), 'norvel-home-'))
  suite = await startSuite({ env: { NORVEL_SAVE_DIALOG: '', PATH: emptyPath, HOME: home, XDG_CONFIG_HOME: join(home, '.config') } })
  ;({ norvel, model } = suite)
  browser = suite.browser
  // One provider, created the way the page creates it.
  const { context, page, ipc } = await openPage(browser, norvel.url)
  await ready(page)
  ipc.inject({
    jsonrpc: '2.0', id: 900, method: 'provider/create',
    params: { name: 'Local', baseUrl: model.base, models: ['fake-chat', 'fake-vision-vl', LONG_MODEL, MID_MODEL], type: 'local', apiProtocol: 'chat-completions', enabled: true },
  })
  await until(() => ipc.frames.some((f) => f.id === 900 && f.result), 'the provider')
  await context.close()
  // The started kernel has made the workspace.
  writeFileSync(join(norvel.workspace, 'notes.md'), '# notes\n')
})
after(async () => {
  await suite?.stop()
  rmSync(emptyPath, { recursive: true, force: true })
  rmSync(home, { recursive: true, force: true })
})

// A model whose description is longer than a phone's list is wide.
const LONG_MODEL = 'qwen3-coder-480b-a35b-instruct'
// One whose description, at 390 px, has its capability label at the end of
// the first line.
const MID_MODEL = 'qwen2.5-14b-instruct'

// Labels that do not show whole: a list whose chosen text is wider than the
// list (a native one cuts it off), a list's shown text that overflows, and
// what a settings row leads to when it takes more than one line.
async function cutLabels(page) {
  return page.evaluate(() => {
    const out = []
    const seen = (el) => {
      const s = getComputedStyle(el)
      const r = el.getBoundingClientRect()
      return s.visibility !== 'hidden' && Number(s.opacity) > 0 && r.width > 0 && r.height > 0
    }
    const canvas = document.createElement('canvas').getContext('2d')
    for (const sel of document.querySelectorAll('select')) {
      if (!seen(sel) || sel.selectedIndex < 0) continue
      const s = getComputedStyle(sel)
      canvas.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`
      const text = sel.options[sel.selectedIndex].text
      // The room left of the list's arrow.
      const room = sel.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight) - 16
      if (canvas.measureText(text).width > room) out.push(`list: ${text}`)
    }
    for (const el of document.querySelectorAll('.wrapping-select-text')) {
      if (seen(el) && el.scrollWidth > el.clientWidth) out.push(`shown: ${el.textContent}`)
    }
    for (const el of document.querySelectorAll('.provider > .muted')) {
      const r = document.createRange()
      r.selectNodeContents(el)
      if (new Set(Array.from(r.getClientRects(), (b) => Math.round(b.top))).size > 1) out.push(`row: ${el.textContent}`)
    }
    return out
  })
}

// Capability labels whose words a line breaks inside: a run of Chinese in
// a label, or a word of Latin letters, that lies on more than one line.
async function brokenLabels(page) {
  return page.evaluate(() => {
    const out = []
    for (const el of document.querySelectorAll('.wrapping-select-text, .choice-label, .model-text .muted')) {
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT)
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (const m of node.data.matchAll(/\p{Script=Han}+|[A-Za-z]+/gu)) {
          const r = document.createRange()
          r.setStart(node, m.index)
          r.setEnd(node, m.index + m[0].length)
          const tops = new Set(Array.from(r.getClientRects(), (b) => Math.round(b.top)))
          if (tops.size > 1) out.push(m[0])
        }
      }
    }
    return out
  })
}

const newChatAtStart = () => {
  try {
    localStorage.setItem('mobile-last-chat', '')
  } catch {}
}

const CASES = []
for (const locale of ['zh-CN', 'en-US']) {
  for (const viewport of [{ width: 390, height: 844 }, { width: 1280, height: 800 }]) {
    for (const colorScheme of ['light', 'dark']) CASES.push({ locale, viewport, colorScheme })
  }
}

for (const c of CASES) {
  const name = `${c.locale === 'zh-CN' ? 'zh' : 'en'}-${c.viewport.width}-${c.colorScheme}`
  test(`screens ${name}`, async () => {
    const zh = c.locale === 'zh-CN'
    const { context, page, errors } = await openPage(browser, norvel.url, { ...c, init: newChatAtStart })
    try {
      await ready(page)
      await until(async () => (await page.locator('.model-button').innerText()).trim() === 'fake-chat', 'the model')
      await shot(page, `screen-welcome-${name}`)
      assert.deepEqual(await contrastFailures(page), [], 'welcome')

      model.enqueue(
        toolReply('call_l', 'list_dir', { path: '.' }),
        textReply([
          zh ? '工作区里有这些文件：\n\n| 名称 | 说明 |\n|---|---|\n| notes.md | 笔记 |\n| main.py | 脚本 |\n\n' +
            '需要我打开哪一个？`code` 参考 https://example.com/docs，或 www.example.org。也可以[另存 notes.md](notes.md)。' :
            'The workspace holds these files:\n\n| Name | About |\n|---|---|\n| notes.md | notes |\n| main.py | a script |\n\n' +
            'Which one shall I open? `code` See https://example.com/docs or www.example.org. You can also [save notes.md](notes.md).',
        ]),
      )
      await page.locator('textarea.message').fill(zh ? '看看工作区里有什么' : 'What is in the workspace?')
      await page.getByRole('button', { name: zh ? '发送' : 'Send' }).click()
      await until(async () => (await page.locator('.entry.agentMessage table').count()) === 1, 'the reply')
      await page.getByRole('button', { name: zh ? '发送' : 'Send' }).waitFor()
      // The send is over once the field opens again: a click before that is
      // not taken.
      await ready(page)
      await page.locator('.activity summary').click()
      await shot(page, `screen-chat-${name}`)
      assert.deepEqual(await contrastFailures(page), [], 'chat')

      // File names stay text; only the addresses written as such are web
      // links, and the workspace file is one to save.
      const reply = page.locator('.entry.agentMessage .markdown')
      assert.deepEqual(
        await reply.locator('a').evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute('href'), a.dataset.file ?? ''])),
        [
          ['https://example.com/docs', 'https://example.com/docs', ''],
          ['www.example.org', 'http://www.example.org', ''],
          [zh ? '另存 notes.md' : 'save notes.md', '#', 'notes.md'],
        ],
      )
      await reply.locator('td', { hasText: 'main.py' }).click()
      assert.equal(await page.locator('.preview').count(), 0, 'a file name opens no web preview')

      // Saving it on this desktop says what is missing, in the page's
      // language, and offers the downloads folder instead.
      await reply.locator('a[data-file]').click()
      const alert = page.locator('.alert')
      await until(async () => (await alert.count()) === 1, 'the failed save')
      assert.equal(
        (await alert.locator('.alert-text').innerText()).trim(),
        zh ? '无法打开保存对话框：未安装 zenity' : 'Could not open the save dialog: zenity is not installed',
      )
      await shot(page, `screen-save-failed-${name}`)
      assert.deepEqual(await contrastFailures(page), [], 'save failed')
      await alert.getByRole('button', { name: zh ? '保存到下载文件夹' : 'Save to Downloads' }).click()
      const saved = page.locator('.alert.done .alert-text')
      await saved.waitFor()
      const where = (await saved.innerText()).trim()
      const path = where.slice((zh ? '已保存到下载文件夹：' : 'Saved to the Downloads folder: ').length)
      assert.match(path, new RegExp(`^${home}/Downloads/notes( \\(\\d+\\))?\\.md$`), where)
      assert.equal(readFileSync(path, 'utf8'), '# notes\n')
      await shot(page, `screen-saved-${name}`)
      assert.deepEqual(await contrastFailures(page), [], 'saved')
      await alert.getByRole('button', { name: zh ? '关闭' : 'Close' }).click()

      await page.locator('.model-button').click()
      await shot(page, `screen-models-${name}`)
      assert.deepEqual(await brokenLabels(page), [], 'the models\' labels')
      assert.deepEqual(await contrastFailures(page), [], 'models')
      await page.getByRole('dialog').getByRole('button', { name: zh ? '关闭' : 'Close', exact: true }).click()

      await page.getByRole('button', { name: zh ? '会话历史' : 'Chat history' }).click()
      await page.getByRole('button', { name: zh ? '设置' : 'Settings' }).click()
      await page.getByRole('heading', { name: zh ? '设置' : 'Settings' }).waitFor()
      const midChoice = await page.locator('select.default-model option', { hasText: MID_MODEL }).getAttribute('value')
      await page.locator('select.default-model').selectOption(midChoice)
      assert.deepEqual(await brokenLabels(page), [], 'a label at the end of a line')
      await shot(page, `screen-settings-label-${name}`)
      const longChoice = await page.locator('select.default-model option', { hasText: LONG_MODEL }).getAttribute('value')
      await page.locator('select.default-model').selectOption(longChoice)
      assert.deepEqual(await cutLabels(page), [], 'every label whole')
      assert.deepEqual(await brokenLabels(page), [], 'the default model\'s label')
      const shown = page.locator('.wrapping-select', { has: page.locator('select.default-model') }).locator('.wrapping-select-text')
      assert.equal((await shown.innerText()).replace(/\s+/g, ' ').trim(),
        `Local · ${LONG_MODEL} · ${zh ? '能力未标注' : 'Capabilities unknown'}`)
      await shot(page, `screen-settings-${name}`)
      assert.deepEqual(await contrastFailures(page), [], 'settings')
      await page.locator('button.provider', { hasText: 'Local' }).click()
      await page.locator('.model-row').first().waitFor()
      await shot(page, `screen-provider-${name}`)
      assert.deepEqual(await brokenLabels(page), [], 'the provider\'s models')
      await page.getByRole('button', { name: zh ? '‹ 设置' : '‹ Settings' }).click()
      await page.getByRole('button', { name: zh ? '＋ 添加' : '＋ Add' }).click()
      await shot(page, `screen-editor-${name}`)
      assert.deepEqual(await contrastFailures(page), [], 'editor')
      await page.locator('select.provider-type').selectOption('local')
      assert.equal(await page.locator('input.provider-name').inputValue(), zh ? '本地模型' : 'Local model')
      await shot(page, `screen-editor-local-${name}`)
      await page.getByRole('button', { name: zh ? '‹ 设置' : '‹ Settings' }).click()

      // Web search, remote MCP with its market and a connection form, and
      // the agent page.
      const check = async (what) => {
        await shot(page, `screen-${what}-${name}`)
        assert.deepEqual(await contrastFailures(page), [], what)
      }
      await page.getByRole('button', { name: zh ? /联网搜索/ : /Web search/ }).click()
      await page.getByText(zh ? '还没有搜索引擎' : 'No search engines yet').waitFor()
      await check('search')
      await page.getByRole('button', { name: zh ? '添加联网搜索' : 'Add Web search' }).click()
      await check('search-form')
      await page.getByRole('button', { name: zh ? '‹ 列表' : '‹ List' }).click()
      await page.getByRole('button', { name: zh ? '‹ 设置' : '‹ Settings' }).click()
      await page.getByRole('button', { name: zh ? /远程 MCP/ : /Remote MCP/ }).click()
      await page.getByText(zh ? '还没有 MCP 服务' : 'No MCP servers yet').waitFor()
      await check('mcp')
      await page.getByRole('button', { name: zh ? 'MCP 市场' : 'MCP marketplace', exact: true }).click()
      await page.getByRole('button', { name: /Microsoft Learn/ }).waitFor()
      await check('market')
      await page.getByRole('button', { name: /Microsoft Learn/ }).click()
      await page.getByRole('heading', { name: zh ? '连接 MCP' : 'Connect MCP' }).waitFor()
      await page.locator('details.headers summary').click()
      await page.getByRole('button', { name: zh ? '添加请求头' : 'Add header' }).click()
      await check('connect')
      await page.getByRole('button', { name: zh ? '‹ MCP 市场' : '‹ MCP marketplace' }).click()
      await page.getByRole('button', { name: zh ? '‹ 列表' : '‹ List' }).click()
      await page.getByRole('button', { name: zh ? '‹ 设置' : '‹ Settings' }).click()
      await page.getByRole('button', { name: zh ? /多模态、邮箱与技能/ : /Multimodal models, email and skills/ }).click()
      await page.getByRole('heading', { name: zh ? '本机 Agent' : 'On-device agent' }).waitFor()
      await page.locator('select.role-vision').selectOption(longChoice)
      assert.deepEqual(await cutLabels(page), [], 'every role model label whole')
      await page.getByRole('button', { name: zh ? '＋ 添加邮箱' : '＋ Add account' }).click()
      await page.locator('details.mail-servers summary').click()
      await check('agent')
      assert.deepEqual(errors, [])
    } finally {
      await context.close()
    }
  })
}
