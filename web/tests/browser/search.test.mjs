// Web-search settings against the real kernel and a loopback search service
// speaking Tavily's format: engines are added, keyed, tested, ordered and
// deleted, and a chat offers web_search exactly while one can be used.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import http from 'node:http'
import { textReply, toolReply } from './fake_model.mjs'
import { startAll } from './harness.mjs'
import { openPage, ready, shot, until, contrastFailures, startSuite, newChatAtStart, addLocalProvider } from './chat_helpers.mjs'

let suite
let engine

// Answers every search with two results; records what it was asked.
async function startSearchService() {
  const asked = []
  const server = http.createServer((req, res) => {
    let body = ''
    req.on('data', (d) => (body += d))
    req.on('end', () => {
      asked.push({ url: req.url, body: body ? JSON.parse(body) : null })
      res.writeHead(200, { 'content-type': 'application/json' })
      res.end(JSON.stringify({
        results: [
          { title: 'Norvel home', url: 'https://norvel.example/', content: 'An agent app.' },
          { title: 'Norvel docs', url: 'https://norvel.example/docs', content: 'How to use it.' },
        ],
      }))
    })
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  return { base: `http://127.0.0.1:${server.address().port}`, asked, close: () => new Promise((r) => server.close(r)) }
}

before(async () => {
  ;[suite, engine] = await startAll([startSuite(), startSearchService()])
})
after(async () => {
  await suite?.stop()
  await engine?.close()
})

test('search engines: add with a key, test, the first usable one in use, chats get web_search', async () => {
  const { model, browser, norvel } = suite
  const { context, page, ipc, errors } = await openPage(browser, norvel.url, { init: newChatAtStart })
  // The form has no address field: the test points Tavily engines at the
  // loopback service on their way to the kernel.
  ipc.rewrite = (f) =>
    (f.method === 'search/create' || f.method === 'search/update') && f.params.provider === 'tavily'
      ? { ...f, params: { ...f.params, baseUrl: engine.base } }
      : null
  try {
    await addLocalProvider(page, ipc, model.base)

    await page.getByRole('button', { name: '会话历史' }).click()
    await page.getByRole('button', { name: '设置' }).click()
    const entry = page.getByRole('button', { name: /联网搜索/ })
    assert.match(await entry.innerText(), /已停用/)
    await entry.click()
    await page.getByRole('heading', { name: '联网搜索' }).waitFor()
    await page.getByText('还没有搜索引擎').waitFor()

    // A new engine needs its key.
    await page.getByRole('button', { name: '添加联网搜索' }).click()
    await page.getByRole('heading', { name: '添加搜索引擎' }).waitFor()
    assert.equal(await page.locator('input.engine-name').getAttribute('placeholder'), 'Tavily')
    assert.equal(await page.locator('input.engine-key').getAttribute('placeholder'), '输入搜索服务密钥')
    assert.equal(await page.locator('input.engine-enabled').isChecked(), true)
    await page.getByRole('button', { name: '保存配置' }).click()
    await page.getByRole('alert').filter({ hasText: '请填写所选引擎的 API Key' }).waitFor()
    assert.equal(ipc.sentMethod('search/create').length, 0)
    await page.locator('input.engine-key').fill('  tvly-secret  ')
    await shot(page, 'search-form-zh-390')
    await page.getByRole('button', { name: '保存配置' }).click()
    await page.getByRole('button', { name: '编辑 Tavily' }).waitFor()
    const created = ipc.sentMethod('search/create')[0].params
    assert.deepEqual(created, { name: 'Tavily', provider: 'tavily', enabled: true, apiKey: 'tvly-secret', baseUrl: engine.base })
    // The key never comes back to the page.
    assert.equal(JSON.stringify(ipc.frames).includes('tvly-secret'), false)
    assert.match(await page.getByRole('button', { name: '编辑 Tavily' }).innerText(), /对话使用中/)

    await page.getByRole('button', { name: '测试 Tavily' }).click()
    await page.getByText('试搜成功 · 2 条结果').waitFor()
    assert.deepEqual(engine.asked.at(-1).body.query, 'Norvel')
    assert.equal(engine.asked.at(-1).body.api_key, 'tvly-secret')

    // A second engine, added last, is not the one in use.
    await page.getByRole('button', { name: '添加联网搜索' }).click()
    assert.equal(await page.locator('input.engine-enabled').isChecked(), false)
    await page.locator('select.engine-provider').selectOption('serpapi')
    await page.locator('input.engine-name').fill('Backup')
    await page.locator('input.engine-key').fill('serp-key')
    await page.locator('input.engine-enabled').check()
    await page.getByRole('button', { name: '保存配置' }).click()
    await page.getByRole('button', { name: '编辑 Backup' }).waitFor()
    assert.match(await page.getByRole('button', { name: '编辑 Backup' }).innerText(), /已启用/)
    assert.match(await page.getByRole('button', { name: '编辑 Tavily' }).innerText(), /对话使用中/)
    await page.getByText('对话使用列表中首个已启用且已配置密钥的引擎。').waitFor()
    await shot(page, 'search-list-zh-390')
    assert.deepEqual(await contrastFailures(page), [])

    // Changing the provider asks for a new key; with one, the address resets.
    await page.getByRole('button', { name: '编辑 Backup' }).click()
    await page.getByRole('heading', { name: '编辑搜索引擎' }).waitFor()
    assert.equal(await page.locator('input.engine-key').getAttribute('placeholder'), '留空保留现有密钥')
    await page.locator('select.engine-provider').selectOption('aliyun-iqs')
    assert.equal(await page.locator('input.engine-key').getAttribute('placeholder'), '输入搜索服务密钥')
    await page.getByRole('button', { name: '保存配置' }).click()
    await page.getByRole('alert').filter({ hasText: '请填写所选引擎的 API Key' }).waitFor()
    await page.locator('input.engine-key').fill('iqs-key')
    await page.getByRole('button', { name: '保存配置' }).click()
    await page.getByRole('button', { name: '编辑 Backup' }).waitFor()
    const updated = ipc.sentMethod('search/update')[0].params
    assert.equal(updated.baseUrl, '')
    assert.equal(updated.provider, 'aliyun-iqs')

    // A chat started now offers web_search, and the model's search reaches
    // the service.
    await page.getByRole('button', { name: '‹ 设置' }).click()
    await page.getByRole('button', { name: '‹ 对话' }).click()
    model.enqueue(toolReply('s1', 'web_search', { query: 'norvel agent', limit: 2 }), textReply(['搜到了。']))
    await page.locator('textarea.message').fill('搜一下 Norvel')
    await page.getByRole('button', { name: '发送' }).click()
    await until(async () => (await page.locator('.entry.agentMessage', { hasText: '搜到了。' }).count()) === 1, 'the answer')
    assert.ok(ipc.sentMethod('session/start')[0].params.enabledBuiltins.includes('web_search'))
    assert.equal(engine.asked.at(-1).body.query, 'norvel agent')
    const toolMessage = model.chats().at(-1).messages.find((m) => m.role === 'tool')
    assert.match(JSON.stringify(toolMessage.content), /Norvel docs/)

    // Deleting asks first; with no usable engine left, new chats lose the tool.
    await page.getByRole('button', { name: '会话历史' }).click()
    await page.getByRole('button', { name: '设置' }).click()
    await page.getByRole('button', { name: /联网搜索/ }).click()
    for (const name of ['Tavily', 'Backup']) {
      await page.getByRole('button', { name: `编辑 ${name}` }).click()
      await page.getByRole('button', { name: '删除配置' }).click()
      await page.getByText(`删除「${name}」？`).waitFor()
      await page.getByRole('button', { name: '确认删除' }).click()
      await until(async () => (await page.getByRole('button', { name: `编辑 ${name}` }).count()) === 0, `${name} gone`)
    }
    assert.equal(ipc.sentMethod('search/delete').length, 2)
    await page.getByText('还没有搜索引擎').waitFor()
    await page.getByRole('button', { name: '‹ 设置' }).click()
    assert.match(await page.getByRole('button', { name: /联网搜索/ }).innerText(), /已停用/)
    await page.getByRole('button', { name: '‹ 对话' }).click()
    await page.getByRole('button', { name: '会话历史' }).click()
    await page.getByRole('button', { name: '＋ 新对话' }).click()
    model.enqueue(textReply(['好的。']))
    await page.locator('textarea.message').fill('再开一个')
    await page.getByRole('button', { name: '发送' }).click()
    await until(() => ipc.sentMethod('session/start').length === 2, 'the second chat')
    assert.equal(ipc.sentMethod('session/start')[1].params.enabledBuiltins.includes('web_search'), false)
    assert.deepEqual(errors, [])
  } finally {
    await context.close()
  }
})
