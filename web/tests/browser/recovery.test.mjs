// A chat whose turn was running when the kernel went away: the reloaded page
// shows the turn live, the draft survives, and after a restart the recovery
// cards let the user continue the queued input and dismiss the cut one.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { startNorvel } from './harness.mjs'
import { textReply, toolReply, chunk } from './fake_model.mjs'
import { openPage, ready, shot, until, contrastFailures, startSuite, addLocalProvider, newChatAtStart, shellKept } from './chat_helpers.mjs'

let suite

before(async () => {
  suite = await startSuite()
})
after(async () => {
  await suite?.stop()
})

const FOLLOW_UP = '请核对上次执行的结果，只继续尚未完成的步骤。发送或写入操作若无法确认结果，请先询问我。'
const ANSWER_FOLLOW_UP = '上次的回答中断了，请接着回答。'

// The shell has kept what the chat's answer streamed so far.
const answerKept = (ipc, sessionId, text) =>
  until(() => ipc.kept.some((w) => w.store === 'answers' && w.key === sessionId && String(w.value).includes(text)), `the shell to keep "${text}"`)

test('a turn cut by a kernel restart leaves cards to continue and dismiss', async () => {
  const { model, browser } = suite
  let norvel = suite.norvel
  const { context, page, ipc } = await openPage(browser, norvel.url)
  await ready(page)
  ipc.inject({
    jsonrpc: '2.0', id: 900, method: 'provider/create',
    params: { name: 'Local', baseUrl: model.base, models: ['fake-chat'], type: 'local', apiProtocol: 'chat-completions', enabled: true },
  })
  await until(() => ipc.frames.some((f) => f.id === 900 && f.result), 'the provider')
  await page.reload()
  await ready(page)

  // A turn that streams a little and then waits.
  model.enqueue({ pieces: [chunk.text('正在处理第一步'), chunk.text('……完成'), chunk.finish('stop'), chunk.done()], stallAfter: 1 })
  await page.locator('textarea.message').fill('第一步')
  await page.getByRole('button', { name: '发送' }).click()
  await until(async () => (await page.locator('.entry.agentMessage').innerText().catch(() => '')).includes('正在处理第一步'), 'the first piece')
  const sessionId = await page.evaluate(() => localStorage.getItem('mobile-last-chat'))
  await answerKept(ipc, sessionId, '正在处理第一步')
  // Something typed meanwhile is the chat's draft.
  await page.locator('textarea.message').fill('草稿：稍后再问')
  await shellKept(ipc, 'text', sessionId, '草稿：稍后再问')

  // A reload redraws the running turn from its snapshot.
  await page.reload()
  await ready(page)
  await until(async () => (await page.locator('.entry.agentMessage').innerText().catch(() => '')).includes('正在处理第一步'), 'the live reply after reload')
  assert.equal(await page.locator('.entry.agentMessage').count(), 1)
  await page.getByRole('button', { name: '停止' }).waitFor()
  assert.equal(await page.locator('textarea.message').inputValue(), '草稿：稍后再问')
  await shot(page, 'running-after-reload-zh-390')

  // Input queued behind the running turn, then the kernel dies.
  ipc.inject({
    jsonrpc: '2.0', id: 901, method: 'turn/start',
    params: { sessionId, text: '排队的消息', mode: 'queue', requestId: 'q'.repeat(32) },
  })
  await until(() => ipc.frames.some((f) => f.id === 901 && f.result?.queued), 'the queued input')
  await norvel.kill()
  await page.locator('.connection.lost').waitFor()
  assert.match(await page.locator('.connection.lost').innerText(), /连接已断开/)
  await shot(page, 'connection-lost-zh-390')

  // The same browser, with its storage, opens norvel restarted on the same
  // port (the page's storage belongs to its origin).
  const port = new URL(norvel.url).port
  norvel = await startNorvel({ dir: norvel.dir, args: ['--port', port] })
  suite.norvel = norvel
  const before = ipc.sent.length
  // Only the fragment differs: leave first, so that the page loads anew.
  await page.goto('about:blank')
  await page.goto(norvel.url)
  try {
    await ready(page)
    // No tool ran: the card keeps what the answer had said and asks for
    // no checking.
    const cut = page.locator('.recovery', { hasText: '回答中断' })
    const queued = page.locator('.recovery', { hasText: '有一条尚未执行的输入' })
    await cut.waitFor()
    await queued.waitFor()
    assert.match(await cut.innerText(), /第一步/)
    assert.equal(await cut.locator('.recovery-answer .recovery-text').innerText(), '正在处理第一步')
    assert.equal(await cut.locator('.hint').count(), 0)
    assert.match(await queued.innerText(), /排队的消息/)
    await shot(page, 'recovery-cards-zh-390')
    assert.deepEqual(await contrastFailures(page), [])

    // "编写后续指令" only fills the composer, once however often it is pressed.
    await cut.getByRole('button', { name: '编写后续指令' }).click()
    await until(async () => (await page.locator('textarea.message').inputValue()).includes(ANSWER_FOLLOW_UP), 'the follow-up text')
    await cut.getByRole('button', { name: '编写后续指令' }).click()
    const text = await page.locator('textarea.message').inputValue()
    assert.equal(text.split(ANSWER_FOLLOW_UP).length, 2)
    assert.ok(text.startsWith('草稿：稍后再问\n'))
    assert.equal(ipc.sent.slice(before).filter((f) => f.method === 'session/recover').length, 0)

    model.enqueue(textReply(['排队的消息已处理。']))
    await queued.getByRole('button', { name: '继续执行' }).click()
    await until(async () => (await page.locator('.entry.agentMessage').last().innerText()).includes('排队的消息已处理'), 'the resumed turn')
    const resume = ipc.sentMethod('session/recover')[0].params
    assert.deepEqual({ action: resume.action, requestId: resume.requestId }, { action: 'resume', requestId: 'q'.repeat(32) })
    await until(async () => (await queued.count()) === 0, 'the queued card to go')

    await page.getByRole('button', { name: '发送' }).waitFor()
    await cut.getByRole('button', { name: '忽略' }).click()
    await until(async () => (await cut.count()) === 0, 'the dismissed card to go')
    assert.equal(ipc.sentMethod('session/recover').at(-1).params.action, 'dismiss')
    await page.reload()
    await ready(page)
    assert.equal(await page.locator('.recovery').count(), 0)
  } finally {
    await context.close()
  }
})

// A turn cut by a kill in the middle of its answer: the card shows what had
// streamed, and asks to check the outcome only when a tool ran.
test('a cut answer is kept, and checking is asked for only after tools ran', async () => {
  const { model, browser } = suite
  const cases = [
    {
      name: 'no tool ran',
      locale: 'en-US',
      replies: [{ pieces: [chunk.text('Half of the answer'), chunk.text(', the rest'), chunk.finish('stop'), chunk.done()], stallAfter: 1 }],
      streamed: 'Half of the answer',
      heading: 'Answer cut off',
      hint: false,
      followUp: 'The last answer was cut off. Please continue it.',
      write: 'Write follow-up',
      dismiss: 'Dismiss',
    },
    {
      name: 'a tool ran',
      locale: 'zh-CN',
      replies: [
        toolReply('call_l', 'list_dir', { path: '.' }),
        { pieces: [chunk.text('目录里有这些文件'), chunk.text('：'), chunk.finish('stop'), chunk.done()], stallAfter: 1 },
      ],
      streamed: '目录里有这些文件',
      heading: '任务中断，结果待核对',
      hint: true,
      followUp: FOLLOW_UP,
      write: '编写后续指令',
      dismiss: '忽略',
    },
  ]
  for (const c of cases) {
    let norvel = suite.norvel
    const { context, page, ipc } = await openPage(browser, norvel.url, { locale: c.locale, init: newChatAtStart })
    try {
      await addLocalProvider(page, ipc, model.base)
      model.enqueue(...c.replies)
      await page.locator('textarea.message').fill(c.name)
      await page.locator('.composer .send').click()
      await until(async () => (await page.locator('.entry.agentMessage').innerText().catch(() => '')).includes(c.streamed), `${c.name}: the streamed text`)
      const sessionId = await page.evaluate(() => localStorage.getItem('mobile-last-chat'))
      await answerKept(ipc, sessionId, c.streamed)
      await norvel.kill()
      await page.locator('.connection.lost').waitFor()
      const port = new URL(norvel.url).port
      norvel = await startNorvel({ dir: norvel.dir, args: ['--port', port] })
      suite.norvel = norvel
      await page.goto('about:blank')
      await page.goto(norvel.url)
      await ready(page)

      const card = page.locator('.recovery')
      await card.waitFor()
      assert.equal(await card.locator('h3').innerText(), c.heading, c.name)
      assert.equal(await card.locator('.recovery-answer .recovery-text').innerText(), c.streamed, c.name)
      assert.equal(await card.locator('.hint').count(), c.hint ? 1 : 0, c.name)
      await shot(page, `cut-answer-${c.name.replaceAll(' ', '-')}-${c.locale}-390`)
      assert.deepEqual(await contrastFailures(page), [], c.name)
      await card.getByRole('button', { name: c.write }).click()
      await until(async () => (await page.locator('textarea.message').inputValue()) === c.followUp, `${c.name}: the follow-up`)

      // Dismissed, the card goes with the answer the shell kept for it.
      await card.getByRole('button', { name: c.dismiss }).click()
      await until(async () => (await card.count()) === 0, `${c.name}: the dismissed card to go`)
      await until(() => ipc.kept.some((w) => w.store === 'answers' && w.key === sessionId && w.value === null), `${c.name}: the kept answer to go`)
    } finally {
      await context.close()
    }
  }
})

// A turn the model refuses keeps its reason in the chat, after the alert is
// closed and after a reload, without the advice that fits only work whose
// tools may have run.
test('a refused turn keeps its reason in the chat across a reload', async () => {
  const { model, browser, norvel } = suite
  const cases = [
    { locale: 'zh-CN', send: '发送', close: '关闭', title: '这一轮没有完成', advice: '请先核对历史记录和工作区文件', cut: '任务中断，结果待核对' },
    { locale: 'en-US', send: 'Send', close: 'Close', title: 'This turn did not finish', advice: 'Check the history and the workspace files', cut: 'Task interrupted; check the outcome' },
  ]
  for (const c of cases) {
    const { context, page, ipc } = await openPage(browser, norvel.url, { locale: c.locale, init: newChatAtStart })
    try {
      await addLocalProvider(page, ipc, model.base)
      model.enqueue({
        status: 401,
        body: JSON.stringify({ error: { message: 'Incorrect API key provided: sk-te****', type: 'invalid_request_error', code: 'invalid_api_key' } }),
      })
      await page.locator('textarea.message').fill(`hello ${c.locale}`)
      await page.getByRole('button', { name: c.send }).click()
      const failed = page.locator('.turn-failed')
      await failed.waitFor()
      await page.locator('.alert').waitFor()
      await page.locator('.alert').getByRole('button', { name: c.close }).click()
      const seen = async () => {
        const text = await failed.innerText()
        assert.match(text, new RegExp(c.title))
        assert.match(text, /HTTP 401/)
        assert.match(text, /Incorrect API key provided/)
        assert.equal(text.includes(c.advice), false)
        assert.equal(await page.locator('.recovery', { hasText: c.cut }).count(), 0)
      }
      await seen()
      await shot(page, `refused-turn-${c.locale}-390`)
      assert.deepEqual(await contrastFailures(page), [])

      await page.reload()
      await ready(page)
      await failed.waitFor()
      await seen()
      assert.equal(await page.locator('.alert').count(), 0)
    } finally {
      await context.close()
    }
  }
})
