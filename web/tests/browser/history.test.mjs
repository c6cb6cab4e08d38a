// The history drawer: searching the chats as the user types, with the
// kernel's partial results and cancelled searches, and opening a result at
// the message that matched.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { textReply } from './fake_model.mjs'
import { openPage, ready, shot, until, contrastFailures, startSuite } from './chat_helpers.mjs'

let suite

before(async () => {
  suite = await startSuite()
})
after(async () => {
  await suite?.stop()
})

test('history search: one request per pause, partial results unseen, cancel, jump to the match', async () => {
  const { model, browser, norvel } = suite
  const { context, page, ipc } = await openPage(browser, norvel.url)
  try {
    await ready(page)
    ipc.inject({
      jsonrpc: '2.0', id: 900, method: 'provider/create',
      params: { name: 'Local', baseUrl: model.base, models: ['fake-chat'], type: 'local', apiProtocol: 'chat-completions', enabled: true },
    })
    const provider = await until(() => ipc.frames.find((f) => f.id === 900 && f.result)?.result, 'the provider')
    for (let i = 0; i < 12; i++) {
      ipc.inject({
        jsonrpc: '2.0', id: 910 + i, method: 'session/start',
        params: { model: { providerId: provider.id, model: 'fake-chat' }, workdir: norvel.workspace, title: `周报 ${i}` },
      })
    }
    await until(() => ipc.frames.filter((f) => f.id >= 910 && f.id < 922 && f.result).length === 12, 'the chats')
    await page.reload()
    await ready(page)

    // A chat whose reply holds the words searched for later, among others.
    model.enqueue(textReply(['第一段：无关的内容。']))
    await page.locator('textarea.message').fill('先聊点别的')
    await page.getByRole('button', { name: '发送' }).click()
    await page.getByRole('button', { name: '发送' }).waitFor()
    await until(async () => (await page.locator('.entry.agentMessage').count()) === 1, 'the first reply')
    model.enqueue(textReply(['季度预算：', '研发占四成，市场占三成。']))
    await page.locator('textarea.message').fill('总结一下预算')
    await page.getByRole('button', { name: '发送' }).click()
    await until(async () => (await page.locator('.entry.agentMessage').count()) === 2, 'the second reply')
    await page.getByRole('button', { name: '发送' }).waitFor()
    const target = await page.evaluate(() => localStorage.getItem('mobile-last-chat'))
    // Another chat is open when the search starts.
    await page.getByRole('button', { name: '会话历史' }).click()
    await page.getByRole('button', { name: '＋ 新对话' }).click()
    await until(async () => (await page.locator('.entry').count()) === 0, 'the new chat')

    await page.getByRole('button', { name: '会话历史' }).click()
    const drawer = page.getByRole('dialog', { name: '会话导航' })
    await drawer.waitFor()
    const field = drawer.getByRole('searchbox', { name: '搜索历史对话' })
    assert.equal(await field.evaluate((el) => el === document.activeElement), true)
    const searches = () => ipc.sentMethod('session/search')

    // Typing quickly sends one search; its answer is held back while the
    // kernel's partial results arrive, and those are not shown.
    ipc.hold = (f) => !f.method && searches().some((s) => s.id === f.id)
    await field.pressSequentially('周报', { delay: 30 })
    await until(() => searches().length === 1, 'the search')
    await new Promise((r) => setTimeout(r, 400))
    assert.equal(searches().length, 1)
    assert.equal(searches()[0].params.keyword, '周报')
    await until(() => ipc.frames.some((f) => f.method === 'session/searchPartial'), 'the partial results')
    assert.equal(await drawer.getByRole('status').innerText(), '正在搜索…')
    assert.equal(await drawer.locator('.session').count(), 0)
    await shot(page, 'history-searching-zh-390')

    // Typing on cancels that search; its late answer is not shown.
    const first = searches()[0]
    await field.pressSequentially(' 1', { delay: 30 })
    await until(() => ipc.sentMethod('session/search/cancel').length === 1, 'the cancel')
    assert.deepEqual(ipc.sentMethod('session/search/cancel')[0].params, { requestId: first.params.requestId })
    assert.match(first.params.requestId, /^\d+-\d+-\d+-\d+$/)
    await until(() => searches().length === 2, 'the second search')
    ipc.release()
    await until(async () => (await drawer.locator('.session').count()) > 0, 'the results')
    const titles = await drawer.locator('.session-title').allInnerTexts()
    assert.ok(titles.length >= 1 && titles.every((t) => t.includes('周报 1')), titles.join())

    // A cleared query shows the whole list again without asking.
    await field.fill('')
    const before = searches().length
    await until(async () => (await drawer.locator('.session').count()) >= 13, 'the whole list')
    await new Promise((r) => setTimeout(r, 300))
    assert.equal(searches().length, before)

    // A result opens its chat at the match; the drawer and the query go.
    await field.fill('季度预算')
    const hit = drawer.locator('.session', { hasText: '季度预算' })
    await hit.waitFor()
    assert.match(await hit.locator('.snippet').innerText(), /季度预算/)
    await shot(page, 'history-results-zh-390')
    assert.deepEqual(await contrastFailures(page), [])
    await hit.click()
    await until(async () => (await page.getByRole('dialog', { name: '会话导航' }).count()) === 0, 'the drawer to close')
    const marked = page.locator('.entry.marked')
    await marked.waitFor()
    assert.match(await marked.innerText(), /季度预算/)
    assert.equal(await page.evaluate(() => localStorage.getItem('mobile-last-chat')), target)
    const box = await marked.boundingBox()
    assert.ok(box.y > 0 && box.y + box.height < 844)
    await shot(page, 'history-jump-zh-390')
    await page.getByRole('button', { name: '会话历史' }).click()
    assert.equal(await page.getByRole('searchbox', { name: '搜索历史对话' }).inputValue(), '')
  } finally {
    await context.close()
  }
})
