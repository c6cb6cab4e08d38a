// Remote MCP settings against the real kernel and the reference MCP server
// over streamable HTTP on loopback: a plain address is checked, probed for
// its tools, tested and enabled, and a chat's model then calls its echo tool.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { textReply, toolReply } from './fake_model.mjs'
import { startEverything, toLoopback as loopback } from './mcp_peer.mjs'
import { startAll } from './harness.mjs'
import { openPage, ready, shot, until, contrastFailures, startSuite, newChatAtStart, addLocalProvider } from './chat_helpers.mjs'

let suite
let everything

before(async () => {
  ;[suite, everything] = await startAll([startSuite(), startEverything()])
})
after(async () => {
  await suite?.stop()
  await everything?.stop()
})

// The form takes HTTPS addresses only; the test gives the page one and
// points it at the loopback server on its way to the kernel.
const ADDRESS = 'https://everything.example/mcp'

const toLoopback = (frame) => loopback(frame, ADDRESS, everything.url)

async function openMCP(page) {
  await page.getByRole('button', { name: '会话历史' }).click()
  await page.getByRole('button', { name: '设置' }).click()
  await page.getByRole('button', { name: /远程 MCP/ }).click()
  await page.getByRole('heading', { name: '远程 MCP' }).waitFor()
}

async function send(page, text) {
  await page.locator('textarea.message').fill(text)
  await page.getByRole('button', { name: '发送' }).click()
}

test('a plain MCP address is checked, probed, tested and enabled; the chat model calls its echo tool', async () => {
  const { model, browser, norvel } = suite
  const { context, page, ipc, errors } = await openPage(browser, norvel.url, { init: newChatAtStart })
  ipc.rewrite = toLoopback
  try {
    await addLocalProvider(page, ipc, model.base)
    await openMCP(page)
    await page.getByText('还没有 MCP 服务').waitFor()

    await page.getByRole('button', { name: '添加远程 MCP' }).click()
    await page.getByRole('heading', { name: '添加 MCP 服务' }).waitFor()
    assert.equal(await page.locator('input.server-enabled').isChecked(), true)
    const refusals = [
      ['has space', ADDRESS, '服务名称限 1–40 位字母、数字、下划线或短横线'],
      // The loopback peer itself, over plain http.
      ['everything', everything.url, '这是 http 地址：请改用以 https:// 开头的地址'],
      ['everything', `${ADDRESS}?token=1`, '请去掉地址中的查询参数（“?”及其后的部分）'],
      ['everything', 'https://user:pw@everything.example/mcp', '请去掉地址中的用户名和密码'],
    ]
    for (const [name, address, text] of refusals) {
      await page.locator('input.server-name').fill(name)
      await page.locator('input.server-url').fill(address)
      await page.getByRole('button', { name: '保存配置' }).click()
      await page.getByRole('alert').filter({ hasText: text }).waitFor()
    }
    assert.equal(ipc.sentMethod('mcp/probe').length, 0)

    // Saved, the address is probed through the kernel for its tools.
    await page.locator('input.server-url').fill(`  ${ADDRESS}  `)
    await page.getByRole('button', { name: '保存配置' }).click()
    const row = page.getByRole('button', { name: '编辑 everything' })
    await row.waitFor()
    assert.equal(ipc.sentMethod('mcp/probe').length, 1)
    assert.match(await row.innerText(), /everything\.example\/mcp[\s\S]*已启用/)
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('mobile-mcp')))
    assert.equal(stored.length, 1)
    assert.equal(stored[0].url, ADDRESS)
    assert.ok(stored[0].tools.includes('echo'), stored[0].tools.join(' '))
    const count = stored[0].tools.length
    const names = page.locator('details.tool-names')
    assert.equal(await names.locator('summary').innerText(), `${count} 个工具`)
    await names.locator('summary').click()
    assert.match(await names.locator('p').innerText(), /(^| · )echo( · |$)/)

    await page.getByRole('button', { name: '测试 everything' }).click()
    await page.getByText(`连接成功 · ${count} 个工具`).waitFor()
    assert.equal(ipc.sentMethod('mcp/probe').length, 2)
    await shot(page, 'mcp-list-zh-390')
    assert.deepEqual(await contrastFailures(page), [])

    // A chat gets the server and its model calls the echo tool, which asks
    // first.
    await page.getByRole('button', { name: '‹ 设置' }).click()
    await page.getByRole('button', { name: '‹ 对话' }).click()
    model.enqueue(toolReply('e1', 'everything__echo', { message: '你好 MCP' }), textReply(['回声收到。']))
    await send(page, '试试 echo')
    await until(() => ipc.sentMethod('session/start').length === 1, 'the chat')
    assert.deepEqual(ipc.sentMethod('session/start')[0].params.mcpServers, { everything: { url: everything.url } })
    const sheet = page.getByRole('dialog')
    await sheet.waitFor()
    await sheet.getByRole('button', { name: '允许一次' }).click()
    await until(async () => (await page.locator('.entry.agentMessage', { hasText: '回声收到。' }).count()) === 1, 'the answer')
    const chat = model.chats().at(-1)
    assert.ok(chat.tools.some((t) => t.function.name === 'everything__echo'))
    const toolMessage = chat.messages.find((m) => m.role === 'tool')
    assert.match(JSON.stringify(toolMessage.content), /Echo: 你好 MCP/)

    // Disabled, the server stays out of chats started afterwards.
    await openMCP(page)
    await page.getByRole('button', { name: '停用' }).click()
    await until(async () => /已停用/.test(await row.innerText()), 'the disabled row')
    await page.getByRole('button', { name: '‹ 设置' }).click()
    await page.getByRole('button', { name: '‹ 对话' }).click()
    await page.getByRole('button', { name: '会话历史' }).click()
    await page.getByRole('button', { name: '＋ 新对话' }).click()
    model.enqueue(textReply(['好。']))
    await send(page, '再来')
    await until(() => ipc.sentMethod('session/start').length === 2, 'the second chat')
    assert.deepEqual(ipc.sentMethod('session/start')[1].params.mcpServers ?? {}, {})
    assert.deepEqual(errors, [])
  } finally {
    await context.close()
  }
})

test('a market connection is tested through the kernel: its checks and a failed connection in the page', async () => {
  const { browser, norvel } = suite
  const { context, page, ipc, errors } = await openPage(browser, norvel.url, { init: newChatAtStart })
  try {
    await ready(page)
    await openMCP(page)
    await page.getByRole('button', { name: 'MCP 市场', exact: true }).click()
    await page.getByRole('button', { name: /Microsoft Learn/ }).click()
    await page.getByRole('heading', { name: '连接 MCP' }).waitFor()
    await page.locator('details.headers summary').click()
    await page.getByRole('button', { name: '添加请求头' }).click()
    await page.getByRole('button', { name: '添加请求头' }).click()
    const names = page.locator('input.header-name')
    const values = page.locator('input.header-value')
    await names.nth(0).fill('Authorization')
    assert.equal(await values.nth(0).getAttribute('placeholder'), 'Bearer …')
    await values.nth(0).fill('Bearer header-secret')
    await names.nth(1).fill('authorization')
    await values.nth(1).fill('other')
    await page.getByRole('button', { name: '测试连接' }).click()
    await page.getByRole('alert').filter({ hasText: '请求头名称不能重复' }).waitFor()
    assert.equal(ipc.sentMethod('mobile/mcp/test').length, 0)
    await page.getByRole('button', { name: '移除' }).nth(1).click()

    // Nothing listens there: the kernel's connection failure in the page's words.
    const closed = 'https://127.0.0.1:1/mcp'
    await page.locator('input.connect-url').fill(closed)
    await page.getByRole('button', { name: '测试连接' }).click()
    await page.getByRole('alert').filter({ hasText: '连接失败，请检查服务地址、传输方式和凭据。' }).waitFor()
    const sent = ipc.sentMethod('mobile/mcp/test')[0].params
    assert.equal(sent.url, closed)
    assert.deepEqual(sent.headers, { Authorization: 'Bearer header-secret' })
    assert.match(sent.id, /^\d+-\d+-\d+-\d+$/)
    assert.equal(await page.getByRole('button', { name: '启用' }).count(), 0)
    // The header value never comes back from the kernel.
    assert.equal(JSON.stringify(ipc.frames).includes('header-secret'), false)
    assert.deepEqual(errors, [])
  } finally {
    await context.close()
  }
})
