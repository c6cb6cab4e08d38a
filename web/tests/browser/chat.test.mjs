// A new user's first chats, in the page against the real norvel and kernel
// and a loopback model service.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, readFileSync, writeFileSync } from 'node:fs'
import net from 'node:net'
import { join } from 'node:path'
import { textReply, toolReply, chunk } from './fake_model.mjs'
import { openPage, ready, shot, until, contrastFailures, makePNG, startSuite, addLocalProvider, shellKept } from './chat_helpers.mjs'

let suite
let norvel
let browser
let model

before(async () => {
  suite = await startSuite()
  ;({ norvel, model } = suite)
  browser = suite.browser
})
after(async () => {
  const r = await suite?.stop()
  if (r) assert.equal(r.code, 0)
})

const PNG = makePNG(240, 160)

// Start-up opens a new chat unless the page chose another since. (Frames
// of the page have no storage of their own.)
function newChatAtStart() {
  try {
    if (localStorage.getItem('mobile-last-chat') === null) localStorage.setItem('mobile-last-chat', '')
  } catch {}
}

const textOf = (page, sel) => page.locator(sel).innerText()
// The result the kernel answered to a request the page sent.

test('a new user adds a provider, picks a model, chats, approves and stops', async () => {
  const { context, page, ipc, errors } = await openPage(browser, norvel.url)
  try {
    await ready(page)
    await page.getByRole('heading', { name: '今天想聊什么？' }).waitFor()
    await shot(page, 'welcome-zh-390')
    assert.deepEqual(await contrastFailures(page), [])

    // Without a model nothing can be sent.
    const send = page.getByRole('button', { name: '发送' })
    await page.locator('textarea.message').fill('你好，Norvel')
    assert.equal(await send.isDisabled(), true)
    assert.equal((await page.locator('.model-button').innerText()).trim(), '选择模型')

    // A cloud provider needs HTTPS and a key.
    await page.getByRole('button', { name: '添加模型渠道' }).click()
    await page.locator('input.provider-address').fill('http://192.168.1.5/v1')
    await page.getByRole('button', { name: '连接并拉取模型' }).click()
    await until(async () => (await textOf(page, '.status')) === '请输入 HTTPS 服务地址', 'the HTTPS refusal')
    await page.locator('input.provider-address').fill('https://api.example.com/v1')
    await page.getByRole('button', { name: '连接并拉取模型' }).click()
    await until(async () => (await textOf(page, '.status')) === '请填写 API Key', 'the missing key')
    await shot(page, 'editor-key-missing-zh-390')
    assert.equal(ipc.sentMethod('provider/discover').length, 0)

    // A local server needs neither.
    await page.locator('select.provider-type').selectOption('local')
    assert.equal(await page.locator('input.provider-name').inputValue(), '本地模型')
    await page.locator('input.provider-address').fill(model.base)
    await page.getByRole('button', { name: '连接并拉取模型' }).click()
    await until(async () => (await textOf(page, '.status')) === '已连接 · 发现 2 个模型', 'the fetched models')
    assert.equal(await page.locator('.model-rows input:checked').count(), 2)
    await shot(page, 'editor-fetched-zh-390')
    await page.getByRole('button', { name: '保存渠道' }).click()
    await page.getByRole('heading', { name: '设置' }).waitFor()
    await until(async () => (await page.locator('.provider-row').innerText()).includes('2 个模型'), 'the provider row')
    const created = ipc.sentMethod('provider/create')[0]
    assert.equal(created.params.type, 'local')
    assert.equal(created.params.apiKey, undefined)
    await shot(page, 'settings-zh-390')
    assert.deepEqual(await contrastFailures(page), [])
    await page.getByRole('button', { name: '‹ 对话' }).click()

    // The new chat's draft survived all this, and a reload.
    assert.equal(await page.locator('textarea.message').inputValue(), '你好，Norvel')
    await page.reload()
    await ready(page)
    await until(async () => (await page.locator('textarea.message').inputValue()) === '你好，Norvel', 'the draft after reload')
    assert.equal((await page.locator('.model-button').innerText()).trim(), 'fake-chat')

    // The picker searches and picks.
    await page.locator('.model-button').click()
    await page.getByRole('searchbox', { name: '搜索模型或渠道' }).fill('vision')
    assert.equal(await page.locator('.choice').count(), 1)
    await shot(page, 'model-picker-zh-390')
    await page.locator('.choice').first().click()
    await until(async () => (await page.locator('.model-button').innerText()).trim() === 'fake-vision-vl', 'the picked model')
    await page.locator('.model-button').click()
    await page.getByRole('searchbox', { name: '搜索模型或渠道' }).fill('')
    await page.locator('.choice', { hasText: 'fake-chat' }).click()

    // A streamed reply with thinking, Markdown and a hostile tag.
    model.enqueue({
      pieces: [
        chunk.reasoning('先想一想。'),
        chunk.text('你好！我是 **Norvel**。'),
        chunk.text('\n\n- 第一\n- 第二\n\n'),
        chunk.text('<img src=x onerror="window.__pwned=1"> 报告在 [这里](generated/报告.docx)。'),
        chunk.finish('stop'),
        chunk.usage(),
        chunk.done(),
      ],
      stallAfter: 2,
    })
    await page.getByRole('button', { name: '发送' }).click()
    await until(async () => (await page.locator('.entry.agentMessage').count()) === 1, 'the reply to start')
    await until(async () => (await page.locator('.entry.agentMessage').innerText()).includes('我是 Norvel'), 'the first delta')
    assert.equal(await page.getByRole('button', { name: '停止' }).isVisible(), true)
    await shot(page, 'streaming-zh-390')
    model.release()
    await until(async () => (await page.locator('.entry.agentMessage strong').count()) === 1, 'the whole reply')
    await page.getByRole('button', { name: '发送' }).waitFor()
    const reply = page.locator('.entry.agentMessage .markdown')
    assert.equal(await reply.locator('li').count(), 2)
    assert.equal(await reply.locator('a[data-file]').getAttribute('data-file'), 'generated/报告.docx')
    assert.equal(await reply.locator('img').count(), 0)
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    assert.match(await reply.innerText(), /<img src=x/)
    assert.equal(await page.locator('textarea.message').inputValue(), '')
    await page.locator('.thinking summary').click()
    assert.match(await page.locator('.thinking').innerText(), /先想一想/)

    const start = ipc.sentMethod('session/start')[0].params
    assert.equal(start.approvalPolicy, 'always')
    assert.equal(start.workdir, norvel.workspace)
    assert.match(start.protectedPaths[0], /\/data\/private$/)
    assert.deepEqual(start.model, { providerId: ipc.resultOf(created).id, model: 'fake-chat' })
    assert.ok(start.enabledBuiltins.includes('write_docx'))
    const turn = ipc.sentMethod('turn/start')[0].params
    assert.equal(turn.text, '你好，Norvel')
    assert.match(turn.requestId, /^[0-9a-f]{32}$/)
    assert.equal(typeof turn.utcOffsetMinutes, 'number')
    const sessionId = ipc.resultOf(ipc.sentMethod('session/start')[0]).sessionId
    assert.match(sessionId, /^s_\d+$/)
    assert.equal(await page.evaluate(() => localStorage.getItem('mobile-last-chat')), sessionId)
    await shot(page, 'reply-zh-390')
    assert.deepEqual(await contrastFailures(page), [])

    // An approval answered, then one declined.
    model.enqueue(toolReply('call_w1', 'write_file', { path: 'notes.txt', content: 'allowed' }), textReply(['已写入。']))
    await page.locator('textarea.message').fill('写一个文件')
    await page.getByRole('button', { name: '发送' }).click()
    const sheet = page.getByRole('dialog')
    await sheet.waitFor()
    await shot(page, 'approval-zh-390')
    // A reload finds the turn waiting and the approval again, once.
    await page.reload()
    await ready(page)
    await sheet.waitFor()
    assert.equal(await page.getByRole('dialog').count(), 1)
    assert.equal(await page.getByRole('button', { name: '停止' }).isVisible(), true)
    await sheet.getByRole('button', { name: '允许一次' }).click()
    await until(() => existsSync(join(norvel.workspace, 'notes.txt')), 'the allowed write')
    assert.equal(readFileSync(join(norvel.workspace, 'notes.txt'), 'utf8'), 'allowed')
    await until(async () => (await page.locator('.entry.agentMessage').last().innerText()).includes('已写入'), 'the answer after the write')
    const answer = ipc.sent.find((f) => f.result && f.result.approved === true)
    assert.deepEqual(answer.result, { approved: true, scope: 'once' })
    // The page reloaded while the call waited shows what the kernel's
    // snapshot says, then and after another reload: the call is one step of
    // its own turn, never also an unfinished step of the turn before.
    await page.getByRole('button', { name: '发送' }).waitFor()
    const shown = () => page.locator('.entry').evaluateAll((es) => es.map((e) => {
      const head = e.querySelector('summary') ?? e
      return `${e.className.split(' ')[1]}: ${head.innerText.replace(/\s+/g, ' ').trim()}`
    }))
    const afterAllow = await shown()
    const asked = afterAllow.findIndex((e) => e === 'userMessage: 写一个文件')
    assert.ok(asked > 0, afterAllow.join('\n'))
    assert.deepEqual(afterAllow.slice(0, asked).filter((e) => e.startsWith('toolCall')), [], afterAllow.join('\n'))
    assert.deepEqual(afterAllow.filter((e) => e.startsWith('toolCall')), ['toolCall: 写入文件'])
    assert.equal(await page.locator('.recovery').count(), 0)
    await page.reload()
    await ready(page)
    await until(async () => (await shown()).length === afterAllow.length, 'the chat after another reload')
    assert.deepEqual(await shown(), afterAllow)

    model.enqueue(toolReply('call_w2', 'write_file', { path: 'refused.txt', content: 'no' }), textReply(['好的，不写了。']))
    await page.locator('textarea.message').fill('再写一个')
    await page.getByRole('button', { name: '发送' }).click()
    await page.getByRole('dialog').getByRole('button', { name: '拒绝' }).click()
    await until(async () => (await page.locator('.entry.agentMessage').last().innerText()).includes('不写了'), 'the answer after the refusal')
    assert.equal(existsSync(join(norvel.workspace, 'refused.txt')), false)
    assert.equal(await page.locator('.activity summary .failed').last().isVisible(), true)

    // Stop pressed before the turn's id is known goes out once it is: the
    // turn's start and the answer to "turn/start" are held back.
    model.enqueue({ pieces: [chunk.text('一段很长的回答'), chunk.text('……'), chunk.finish('stop'), chunk.done()], stallAfter: 1 })
    const starts = ipc.sentMethod('turn/start').length
    ipc.hold = (f) => {
      const req = ipc.sentMethod('turn/start')[starts]
      return f.method === 'turn/started' || (!!req && !f.method && f.id === req.id)
    }
    await page.locator('textarea.message').fill('讲个长故事')
    await page.getByRole('button', { name: '发送' }).click()
    await until(() => ipc.held.length === 2, 'the held start of the turn')
    await page.getByRole('button', { name: '停止' }).click()
    await page.getByRole('button', { name: '正在停止…' }).waitFor()
    assert.equal(ipc.sentMethod('turn/interrupt').length, 0)
    ipc.release()
    await until(() => ipc.sentMethod('turn/interrupt').length === 1, 'the interrupt')
    const started = ipc.frames.find((f) => f.method === 'turn/started' && f.params.turnId === ipc.sentMethod('turn/interrupt')[0].params.turnId)
    assert.ok(started, 'the interrupt names the started turn')
    await page.getByRole('button', { name: '发送' }).waitFor()
    model.release()
    assert.deepEqual(errors, [])
  } finally {
    await context.close()
  }
})

test('attachments, photos and their limits; workspace files are saved where the user chooses', async () => {
  const { context, page, ipc, errors } = await openPage(browser, norvel.url, {
    init: newChatAtStart,
  })
  try {
    await ready(page)
    await until(async () => (await page.locator('.model-button').innerText()).trim() === 'fake-chat', 'the default model')
    // A failed pick leaves the sheet open.
    const openTools = async () => {
      if ((await page.getByRole('dialog', { name: '附件与文件' }).count()) === 0) {
        await page.getByRole('button', { name: '附件与文件' }).first().click()
      }
    }

    await openTools()
    await shot(page, 'tools-zh-390')
    await page.locator('input[type=file][multiple][accept^="text/"]').setInputFiles({ name: 'empty.txt', mimeType: 'text/plain', buffer: Buffer.alloc(0) })
    await until(async () => (await page.locator('.alert').count()) === 1, 'the size alert')
    assert.equal(await textOf(page, '.alert-text'), '文件应在 1 字节至 25 MiB 之间')
    await page.locator('.alert button').click()

    await openTools()
    const many = Array.from({ length: 33 }, (_, i) => ({ name: `f${i}.txt`, mimeType: 'text/plain', buffer: Buffer.from('x') }))
    await page.locator('input[type=file][multiple][accept^="text/"]').setInputFiles(many)
    await until(async () => (await page.locator('.alert-text').count()) === 1, 'the count alert')
    assert.equal(await textOf(page, '.alert-text'), '每次最多添加 32 个附件')
    await page.locator('.alert button').click()

    await openTools()
    await page.locator('input[type=file][accept="image/*"][multiple]').setInputFiles(
      Array.from({ length: 5 }, (_, i) => ({ name: `p${i}.png`, mimeType: 'image/png', buffer: PNG })),
    )
    await until(async () => (await page.locator('.alert-text').count()) === 1, 'the photo alert')
    assert.equal(await textOf(page, '.alert-text'), '每条消息最多附 4 张图片')
    await page.locator('.alert button').click()

    // Accepted ones become chips and go with the message.
    await openTools()
    await page.locator('input[type=file][multiple][accept^="text/"]').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('note body') })
    await until(async () => (await page.locator('.chip').count()) === 1, 'the attachment chip')
    await openTools()
    await page.locator('input[type=file][accept="image/*"][multiple]').setInputFiles(
      [0, 1].map((i) => ({ name: `p${i}.png`, mimeType: 'image/png', buffer: PNG })),
    )
    await until(async () => (await page.locator('.chip').count()) === 3, 'the photo chips')
    await page.locator('textarea.message').fill('看看这些')
    await shot(page, 'composer-chips-zh-390')
    // The stored name differs from the picked one: notes.txt is taken.
    assert.equal(readFileSync(join(norvel.workspace, 'notes (2).txt'), 'utf8'), 'note body')
    model.enqueue(textReply(['收到了。']))
    await page.getByRole('button', { name: '发送' }).click()
    await until(() => ipc.sentMethod('turn/start').length === 1, 'the turn')
    const turn = ipc.sentMethod('turn/start')[0].params
    assert.equal(turn.images.length, 2)
    const lines = turn.text.split('\n')
    assert.equal(lines[0], '看看这些')
    assert.equal(lines[1], '附件：notes (2).txt')
    assert.equal(lines[3], `照片 · 第 1 页 #scan-${turn.requestId}-1`)
    assert.equal(lines[4], `照片 · 第 2 页 #scan-${turn.requestId}-2`)
    await until(async () => (await page.locator('.entry.userMessage .photo').count()) === 2, 'the sent photos')
    assert.equal(await page.locator('.entry.userMessage .page-link').count(), 2)
    assert.equal(await page.locator('.chip').count(), 0)
    await page.getByRole('button', { name: '发送' }).waitFor()

    // Workspace files: listed, saved through the save dialog.
    await openTools()
    await page.getByRole('button', { name: /工作区文件/ }).click()
    await page.locator('.file-row', { hasText: 'notes (2).txt' }).waitFor()
    await shot(page, 'workspace-files-zh-390')
    const dest = join(norvel.dir, 'exported.txt')
    writeFileSync(norvel.saveAnswer, dest)
    await page.locator('.file-row', { hasText: 'notes (2).txt' }).getByRole('button', { name: '另存为' }).click()
    await until(() => existsSync(dest), 'the exported file')
    assert.equal(readFileSync(dest, 'utf8'), 'note body')
    // The page says where it went.
    await page.locator('.alert.done').filter({ hasText: `已保存到 ${dest}` }).waitFor()
    assert.deepEqual(errors, [])
  } finally {
    await context.close()
  }
})

test('English, wide and dark: settings, preview and generated media', async () => {
  const { context, page, errors } = await openPage(browser, norvel.url, {
    locale: 'en-US',
    viewport: { width: 1280, height: 800 },
    colorScheme: 'dark',
    init: newChatAtStart,
  })
  try {
    await ready(page)
    await page.getByRole('heading', { name: 'What would you like to talk about today?' }).waitFor()
    await page.getByRole('heading', { name: 'Recent chats' }).waitFor()
    await shot(page, 'welcome-en-1280-dark')
    assert.deepEqual(await contrastFailures(page), [])

    // A reply that shows a generated image and links to a web page.
    writeFileSync(join(norvel.workspace, 'cat.png'), PNG)
    model.enqueue(textReply(['Here it is: ![a cat](cat.png) and [the docs](http://127.0.0.1:9/docs).']))
    await page.locator('textarea.message').fill('Draw a cat')
    await page.getByRole('button', { name: 'Send' }).click()
    const image = page.locator('.generated .media-image img')
    await image.waitFor()
    assert.match(await image.getAttribute('src'), /^data:image\/png;base64,/)
    await page.getByRole('button', { name: 'Send' }).waitFor()
    await shot(page, 'reply-media-en-1280-dark')
    assert.deepEqual(await contrastFailures(page), [])

    // A tap previews; a long press offers the media actions instead.
    await page.locator('.generated .media-image').click()
    await page.getByRole('dialog', { name: 'Image preview' }).waitFor()
    await page.keyboard.press('Escape')
    const box = await page.locator('.generated .media-image').boundingBox()
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
    await page.mouse.down()
    await page.getByRole('dialog', { name: 'Media actions' }).waitFor()
    await page.mouse.up()
    assert.equal(await page.getByRole('dialog', { name: 'Image preview' }).count(), 0)
    await page.getByRole('button', { name: 'Cancel' }).click()

    await page.getByRole('link', { name: 'the docs' }).click()
    const preview = page.getByRole('dialog', { name: 'Web preview' })
    await preview.waitFor()
    assert.equal(await preview.locator('iframe').getAttribute('sandbox'), 'allow-scripts allow-forms')
    await preview.getByRole('button', { name: 'Open in browser' }).click()
    await until(() => norvel.opened().length > 0, 'the opener')
    assert.equal(norvel.opened().pop(), 'http://127.0.0.1:9/docs')
    await until(async () => (await page.getByRole('dialog', { name: 'Web preview' }).count()) === 1, 'the preview to stay')
    await preview.getByRole('button', { name: 'Close', exact: true }).click()

    // Settings and the provider editor in English.
    await page.getByRole('button', { name: 'Chat history' }).click()
    await page.getByRole('dialog', { name: 'Chat navigation' }).waitFor()
    await shot(page, 'history-en-1280-dark')
    await page.getByRole('button', { name: 'Settings' }).click()
    await page.getByRole('heading', { name: 'Settings' }).waitFor()
    await shot(page, 'settings-en-1280-dark')
    assert.deepEqual(await contrastFailures(page), [])
    await page.getByRole('button', { name: /Models: 2/ }).click()
    await page.getByRole('heading', { name: 'Edit model provider' }).waitFor()
    assert.equal(await page.locator('input.provider-key').getAttribute('placeholder'), '')
    assert.equal(await page.locator('input.provider-key').inputValue(), '')
    await shot(page, 'editor-en-1280-dark')
    assert.deepEqual(await contrastFailures(page), [])
    await page.getByRole('button', { name: '‹ Settings' }).click()
    await page.getByRole('button', { name: 'Multimodal models, email and skills' }).click()
    const visionKey = await page.locator('select.role-vision option', { hasText: 'fake-vision-vl' }).getAttribute('value')
    await page.locator('select.role-vision').selectOption(visionKey)
    const prefs = JSON.parse(await page.evaluate(() => localStorage.getItem('mobile-agent-prefs')))
    assert.ok(prefs.roles.vision.includes('fake-vision-vl'))
    await shot(page, 'agent-en-1280-dark')
    assert.deepEqual(errors, [])
  } finally {
    await context.close()
  }
})

test('the page says when it lost the shell, and why', async () => {
  const noToken = await openPage(browser, norvel.url.replace(/#.*$/, ''), { locale: 'en-US' })
  try {
    await noToken.page.locator('.connection.lost').waitFor()
    assert.match(await noToken.page.locator('.connection.lost').innerText(), /access token/)
    await shot(noToken.page, 'no-token-en-390')
  } finally {
    await noToken.context.close()
  }
  const first = await openPage(browser, norvel.url, { locale: 'zh-CN', init: newChatAtStart })
  try {
    await ready(first.page)
    const second = await openPage(browser, norvel.url, { locale: 'zh-CN', init: newChatAtStart })
    await ready(second.page)
    await first.page.locator('.connection.lost').waitFor()
    assert.match(await first.page.locator('.connection.lost').innerText(), /另一个页面/)
    await shot(first.page, 'replaced-zh-390')
    await second.context.close()
  } finally {
    await first.context.close()
  }
})

test('replies are read aloud in pieces when the switch is on; without speech the page says so', async () => {
  const withSpeech = () => {
    try {
      localStorage.setItem('mobile-last-chat', '')
    } catch {}
    window.__spoken = []
    window.__cancelled = 0
    const synth = {
      speak(u) {
        window.__spoken.push([u.text, u.lang])
        setTimeout(() => u.onend?.(), 0)
      },
      cancel() {
        window.__cancelled++
      },
    }
    Object.defineProperty(window, 'speechSynthesis', { value: synth, configurable: true })
    window.SpeechSynthesisUtterance = class {
      constructor(text) {
        this.text = text
      }
    }
  }
  const { context, page } = await openPage(browser, norvel.url, { init: withSpeech })
  try {
    await ready(page)
    const toggle = page.getByRole('switch', { name: '自动朗读回复' })
    await toggle.click()
    assert.equal(await toggle.getAttribute('aria-checked'), 'true')
    assert.equal(await page.evaluate(() => localStorage.getItem('mobile-auto-read')), 'on')
    model.enqueue(textReply(['一'.repeat(1000) + '。', '二'.repeat(400)]))
    await page.locator('textarea.message').fill('读给我听')
    await page.getByRole('button', { name: '发送' }).click()
    const spoken = await until(async () => {
      const s = await page.evaluate(() => window.__spoken)
      return s.length === 2 ? s : null
    }, 'the reply read aloud')
    assert.deepEqual(spoken.map(([text, lang]) => [text.length, lang]), [[1001, 'zh-CN'], [400, 'zh-CN']])
    await toggle.click()
    assert.equal(await page.evaluate(() => localStorage.getItem('mobile-auto-read')), 'off')
  } finally {
    await context.close()
  }

  const withoutSpeech = () => {
    try {
      localStorage.setItem('mobile-last-chat', '')
    } catch {}
    Object.defineProperty(window, 'speechSynthesis', { value: undefined, configurable: true })
  }
  const second = await openPage(browser, norvel.url, { locale: 'en-US', init: withoutSpeech })
  try {
    await ready(second.page)
    model.enqueue(textReply(['Short answer.']))
    await second.page.locator('textarea.message').fill('Read this')
    await second.page.getByRole('button', { name: 'Send' }).click()
    await until(async () => (await second.page.locator('.entry.agentMessage').count()) === 1, 'the reply')
    await second.page.getByRole('button', { name: 'Send' }).waitFor()
    await second.page.getByRole('switch', { name: 'Read replies aloud' }).click()
    await until(async () => (await second.page.locator('.alert-text').count()) === 1, 'the failure')
    assert.equal(await second.page.locator('.alert-text').innerText(), 'This device offers no speech service')
  } finally {
    await second.context.close()
  }
})

test('with the write approval off, chats open and write without asking; on again, they ask', async () => {
  const { context, page, ipc, errors } = await openPage(browser, norvel.url, { init: newChatAtStart })
  try {
    await ready(page)
    model.enqueue(textReply(['好的。']))
    await page.locator('textarea.message').fill('开个新话题')
    await page.getByRole('button', { name: '发送' }).click()
    await page.getByRole('button', { name: '发送' }).waitFor()
    await until(async () => (await page.locator('.entry.agentMessage').count()) === 1, 'the reply')

    await page.getByRole('button', { name: '会话历史' }).click()
    await page.getByRole('button', { name: '设置' }).click()
    const box = page.getByRole('checkbox', { name: '工作区内写文件也需确认' })
    await box.uncheck()
    await shellKept(ipc, 'local', 'mobile-approval', 'off')
    assert.equal(ipc.sent.some((f) => f.method === 'session/configure' && f.params.approvalPolicy === 'on-write'), false)
    assert.equal(ipc.sentMethod('session/resume').at(-1).params.refresh.approvalPolicy, 'on-write')

    // Reopened, the chat opens; a write inside the workspace needs no answer.
    await page.reload()
    await ready(page)
    assert.equal(await page.locator('.alert').count(), 0)
    model.enqueue(toolReply('call_w3', 'write_file', { path: 'quiet.txt', content: 'no question' }), textReply(['写好了。']))
    await page.locator('textarea.message').fill('直接写')
    await page.getByRole('button', { name: '发送' }).click()
    await until(() => existsSync(join(norvel.workspace, 'quiet.txt')), 'the unasked write')
    await until(async () => (await page.locator('.entry.agentMessage').last().innerText()).includes('写好了'), 'the answer')
    assert.equal(ipc.frames.some((f) => f.method === 'approval/request' && f.params.detail.includes('quiet.txt')), false)
    await page.getByRole('button', { name: '发送' }).waitFor()

    await page.getByRole('button', { name: '会话历史' }).click()
    await page.getByRole('button', { name: '设置' }).click()
    await page.getByRole('checkbox', { name: '工作区内写文件也需确认' }).check()
    await until(() => ipc.sent.some((f) => f.method === 'session/configure' && f.params.approvalPolicy === 'always'), 'the stricter policy')
    await until(async () => (await page.evaluate(() => localStorage.getItem('mobile-approval'))) === 'on', 'the stored setting')
    await page.getByRole('button', { name: '‹ 对话' }).click()
    model.enqueue(toolReply('call_w4', 'write_file', { path: 'asked.txt', content: 'asked' }), textReply(['问过了。']))
    await page.locator('textarea.message').fill('再写一次')
    await page.getByRole('button', { name: '发送' }).click()
    await page.getByRole('dialog').getByRole('button', { name: '允许一次' }).click()
    await until(() => existsSync(join(norvel.workspace, 'asked.txt')), 'the asked write')
    assert.deepEqual(errors, [])
  } finally {
    await context.close()
  }
})

// How an answer's tables lie: the runs of letters and digits that a line
// cut, how many lines each Chinese cell takes, each table's widths, each
// code block's lines, and whether the page itself scrolls sideways.
async function tableLayout(entry) {
  return entry.evaluate((e) => {
    const lineCount = (node, start, end) => {
      const r = document.createRange()
      r.setStart(node, start)
      r.setEnd(node, end)
      return new Set(Array.from(r.getClientRects(), (b) => Math.round(b.top))).size
    }
    const broken = []
    const chinese = []
    for (const cell of e.querySelectorAll('th, td')) {
      const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT)
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        for (const m of n.textContent.matchAll(/[A-Za-z0-9_]+/g)) {
          if (lineCount(n, m.index, m.index + m[0].length) > 1) broken.push(m[0])
        }
        if (/[\u4e00-\u9fff]{12}/.test(n.textContent)) {
          chinese.push({ text: n.textContent, lines: lineCount(n, 0, n.textContent.length) })
        }
      }
    }
    const tables = Array.from(e.querySelectorAll('table'), (t) => ({
      scroll: t.scrollWidth, client: t.clientWidth, overflow: getComputedStyle(t).overflowX,
    }))
    const code = Array.from(e.querySelectorAll('pre code'), (c) => {
      const text = c.firstChild
      return { lines: lineCount(text, 0, text.textContent.replace(/\n$/, '').length), scrolls: c.parentElement.scrollWidth > c.parentElement.clientWidth }
    })
    return { broken, chinese, tables, code, pageScrolls: document.documentElement.scrollWidth > innerWidth }
  })
}

// The fake model as a provider, unless an earlier test added one.
async function withProvider(page, ipc) {
  const list = await until(() => {
    const request = ipc.sentMethod('provider/list')[0]
    return request && ipc.resultOf(request)
  }, 'the provider list')
  if ((list.providers ?? []).length === 0) await addLocalProvider(page, ipc, model.base)
}

// A 45-character sentence with commas, one without any punctuation.
const WITH_COMMAS = '这份报告整理了本季度各地区的销售数据，对比了去年同期的增长情况，并列出需要跟进的重点客户。'
const WITHOUT_PUNCTUATION = '本周例会决定把新版本的发布时间推迟到下个月中旬以便完成剩余的兼容性测试工作'
const LONG_WORD = 'configuration_value_identifier'
const ANSWER_TABLES = [
  {
    name: 'mixed',
    text: `| 项目 | 说明 | 备注 |\n|---|---|---|\n` +
      `| ${LONG_WORD} | ${WITH_COMMAS} | ${WITHOUT_PUNCTUATION} |\n` +
      `| \`npm run build\` | 已完成 | 进行中 |\n\n` +
      '```\nconst total = sumAllTheQuarterlyFiguresForEveryRegion(firstQuarter, secondQuarter, thirdQuarter)\n```\n',
    fitsAt: [390, 1280],
  },
  {
    name: 'status',
    text: '| 名称 | 状态 | Status | Description |\n|---|---|---|---|\n' +
      '| notes.md | 已完成 | Finished | 这份笔记记录了本周的会议要点和待办事项 |\n' +
      `| ${LONG_WORD} | 进行中 | Running | A description long enough to need several lines on a phone |\n`,
    fitsAt: [1280],
  },
  {
    name: 'too wide',
    text: '| A | B | C | D | E | F |\n|---|---|---|---|---|---|\n' +
      `| ${Array(6).fill(LONG_WORD).join(' | ')} |\n`,
    fitsAt: [],
  },
]

for (const viewport of [{ width: 390, height: 844 }, { width: 1280, height: 800 }]) {
  test(`tables in answers at ${viewport.width} px keep their words whole and wrap Chinese inside their columns`, async () => {
    for (const locale of ['zh-CN', 'en-US']) {
      const zh = locale === 'zh-CN'
      const { context, page, ipc, errors } = await openPage(browser, norvel.url, { locale, viewport, init: newChatAtStart })
      try {
        await ready(page)
        await withProvider(page, ipc)
        for (const [i, c] of ANSWER_TABLES.entries()) {
          const where = `${c.name}, ${locale}, ${viewport.width} px`
          model.enqueue(textReply([c.text]))
          await page.locator('textarea.message').fill(zh ? `列个表 ${i + 1}` : `Make table ${i + 1}`)
          await page.getByRole('button', { name: zh ? '发送' : 'Send' }).click()
          const entry = page.locator('.entry.agentMessage').nth(i)
          await entry.locator('table').waitFor()
          await page.getByRole('button', { name: zh ? '发送' : 'Send' }).waitFor()
          await entry.scrollIntoViewIfNeeded()
          await shot(page, `table-${c.name.replace(' ', '-')}-${zh ? 'zh' : 'en'}-${viewport.width}`)
          const got = await tableLayout(entry)
          assert.deepEqual(got.broken, [], `no word is cut: ${where}`)
          for (const t of got.tables) {
            assert.equal(t.overflow, 'auto', where)
            if (c.fitsAt.includes(viewport.width)) assert.ok(t.scroll <= t.client, `the table fits its column: ${where} ${JSON.stringify(t)}`)
            else assert.ok(t.scroll > t.client, `the table scrolls sideways: ${where} ${JSON.stringify(t)}`)
          }
          // On a phone, Chinese wraps whether or not it has punctuation.
          if (viewport.width === 390) {
            for (const cell of got.chinese) assert.ok(cell.lines > 1, `${cell.text} wraps: ${where}`)
          }
          for (const code of got.code) {
            assert.equal(code.lines, 1, `the code line stays one line: ${where}`)
            if (viewport.width === 390) assert.ok(code.scrolls, `the code line scrolls: ${where}`)
          }
          assert.equal(got.pageScrolls, false, `the page itself does not scroll sideways: ${where}`)
        }
        assert.deepEqual(errors, [])
      } finally {
        await context.close()
      }
    }
  })
}

// A fetch that reaches nothing: the editor says where and why in the
// page's language; the transport's own words follow as detail.
test('the provider editor says why it could not fetch the models, in the page language', async () => {
  const closed = await new Promise((resolve) => {
    const s = net.createServer()
    s.listen(0, '127.0.0.1', () => {
      const port = s.address().port
      s.close(() => resolve(port))
    })
  })
  const runs = [
    // The transfer library's reason too, in the page's language: no Latin
    // words after the address.
    ['zh-CN', new RegExp(`^无法连接到 127\\.0\\.0\\.1:${closed}：服务器拒绝了连接，或者无法到达 · [^A-Za-z]+$`), '连接并拉取模型'],
    ['en-US', new RegExp(`^Could not connect to 127\\.0\\.0\\.1:${closed}: the server refused the connection or could not be reached · .+`), 'Connect and fetch models'],
  ]
  for (const [locale, want, fetchLabel] of runs) {
    const zh = locale === 'zh-CN'
    const { context, page, errors } = await openPage(browser, norvel.url, { locale })
    try {
      await ready(page)
      await page.getByRole('button', { name: zh ? '会话历史' : 'Chat history' }).click()
      await page.getByRole('button', { name: zh ? '设置' : 'Settings' }).click()
      await page.getByRole('button', { name: zh ? '＋ 添加' : '＋ Add' }).first().click()
      await page.locator('select.provider-type').selectOption('local')
      await page.locator('input.provider-address').fill(`http://127.0.0.1:${closed}/v1`)
      await page.getByRole('button', { name: fetchLabel }).click()
      const status = page.locator('.status')
      const text = await until(async () => {
        const t = (await status.innerText()).trim()
        return t && !/处理中|Working/.test(t) ? t : null
      }, 'the failed fetch')
      assert.match(text, want)
      assert.doesNotMatch(text, /Model catalog request failed/)
      if (!zh) assert.doesNotMatch(text, /[：，。（）]/)
      await shot(page, `editor-unreachable-${zh ? 'zh' : 'en'}-390`)
      assert.deepEqual(errors, [])
    } finally {
      await context.close()
    }
  }
})
