// Attached documents as the agent reads them: the page stores each file of a
// message, the kernel's read_attachment asks the page, and the document
// worker answers with sections and windows of text. Also PDF pages sent as
// images and the cited page opened from an answer.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { documents } from '../fixtures/documents.mjs'
import { startAll } from './harness.mjs'
import { textReply, toolReply } from './fake_model.mjs'
import { openPage, ready, shot, until, startSuite, newChatAtStart, addLocalProvider } from './chat_helpers.mjs'

let suite
let docs

before(async () => {
  ;[suite, docs] = await startAll([startSuite(), documents()])
})
after(async () => {
  await suite?.stop()
})

// The text of the last tool result the model was sent.
function lastToolResult(body) {
  const tools = body.messages.filter((m) => m.role === 'tool')
  const content = tools[tools.length - 1]?.content
  return typeof content === 'string' ? content : JSON.stringify(content)
}

async function withProvider(page, ipc) {
  await addLocalProvider(page, ipc, suite.model.base, ['fake-chat#vision'])
  await until(async () => (await page.locator('.model-button').innerText()).trim() === 'fake-chat', 'the model')
}

async function attach(page, names) {
  if ((await page.getByRole('dialog', { name: '附件与文件' }).count()) === 0) {
    await page.getByRole('button', { name: '附件与文件' }).first().click()
  }
  const before = await page.locator('.chip').count()
  await page.locator('input[type=file][multiple][accept^="text/"]').setInputFiles(names.map((n) => join(docs, n)))
  await until(async () => (await page.locator('.chip').count()) === before + names.length, 'the chips')
}

// The model lists the attachments, then reads each of `reads` in turn (by
// name, with the query given); `seen` collects every tool result it gets.
function readingScript(reads, seen) {
  let ids = {}
  const replies = [toolReply('c0', 'read_attachment', {})]
  reads.forEach(([name, query], i) => {
    replies.push((body) => {
      const text = lastToolResult(body)
      seen.push(text)
      if (i === 0) ids = Object.fromEntries(JSON.parse(text).map((a) => [a.name, a.id]))
      return toolReply(`c${i + 1}`, 'read_attachment', { attachmentId: ids[name] ?? name, ...query })
    })
  })
  replies.push((body) => {
    seen.push(lastToolResult(body))
    return textReply(['读完了。'])
  })
  return replies
}

test('the agent lists the attachments of a chat and reads one file of each kind', async () => {
  const { model, browser, norvel } = suite
  const { context, page, ipc, errors } = await openPage(browser, norvel.url, { init: newChatAtStart })
  const workers = []
  page.on('worker', (w) => workers.push({ url: w.url(), closed: new Promise((r) => w.on('close', r)) }))
  try {
    await withProvider(page, ipc)
    const files = [
      'report.pdf', 'report.docx', 'report.doc', 'book.xlsx', 'book.xls', 'deck.pptx', 'deck.ppt',
      'bundle.zip', 'bundle.7z', 'bundle.tgz', 'notes.md',
    ]
    await attach(page, files)
    const read = { mode: 'read' }
    const reads = [
      ['report.pdf', read],
      ['report.docx', read],
      ['report.doc', read],
      ['book.xlsx', read],
      ['book.xls', read],
      ['deck.pptx', { mode: 'read', section: 2 }],
      ['deck.ppt', read],
      ['bundle.zip', { mode: 'index' }],
      ['bundle.zip', { mode: 'read', member: 'report.docx', section: 3 }],
      ['bundle.7z', { mode: 'read', member: 'docs/readme.md' }],
      ['bundle.tgz', { mode: 'index' }],
      ['notes.md', { mode: 'read', offset: 0, limit: 9 }],
      ['deck.pptx', { mode: 'index' }],
    ]
    const seen = []
    model.enqueue(...readingScript(reads, seen))
    await page.locator('textarea.message').fill('读一下这些附件')
    await page.getByRole('button', { name: '发送' }).click()
    await until(async () => (await page.locator('.entry.agentMessage', { hasText: '读完了。' }).count()) === 1, 'the answer', 90000)

    const list = JSON.parse(seen[0])
    assert.deepEqual(list.map((a) => a.id), list.map((a) => a.id).sort())
    assert.deepEqual(new Set(list.map((a) => a.name)), new Set(files))
    assert.equal(list.find((a) => a.name === 'notes.md').size, 12419)
    const result = (i) => JSON.parse(seen[i + 1])
    assert.match(result(0).text, /^\[Page 1\]\n[\s\S]*Closing paragraph with a tab/)
    assert.match(result(1).text, /区域\tQ1\tQ2\nNorth\t10\t12/)
    assert.match(result(2).text, /\| 区域 \| Q1 \| Q2 \|/)
    assert.match(result(3).text, /^\[Sheet: 数据\]\nA1: 名称/)
    assert.match(result(3).text, /E2: =B2\*2 \[no cached result; not evaluated\]/)
    assert.match(result(4).text, /E2: =B2\*2 \[cached: 24\]/)
    assert.equal(result(5).text, '[Slide 2]\nResults\nRevenue up\n[Speaker notes]\nMention the numbers')
    assert.match(result(6).text, /Say hello to everyone/)
    assert.deepEqual(result(7).members.map((m) => m.name), ['docs/readme.md', 'data.bin', 'report.docx', 'inner.zip'])
    assert.equal(result(8).text, 'Header of the report')
    assert.equal(result(9).text, 'Readme inside the archive\n')
    assert.deepEqual(result(10).members.map((m) => m.name), ['docs/readme.md'])
    assert.deepEqual(result(11), { text: '# Notes\n\n', truncated: true, total: 12419, nextOffset: 9 })
    assert.equal(result(12).total, 2)

    // Every read ran in a document worker of its own, which is gone.
    const readers = workers.filter((w) => w.url.includes('document-worker'))
    assert.equal(readers.length, reads.length)
    await Promise.all(readers.map((w) => w.closed))
    await shot(page, 'attachments-read-zh-390')
    assert.deepEqual(errors, [])
  } finally {
    await context.close()
  }
})

test('hostile files end in their failure texts while the page stays usable', async () => {
  const { model, browser, norvel } = suite
  const { context, page, ipc, errors } = await openPage(browser, norvel.url, { init: newChatAtStart })
  try {
    await withProvider(page, ipc)
    await attach(page, ['bomb.zip', 'many.zip', 'longnames.zip', 'deep.docx', 'unsafe0.zip', 'scan.pdf'])
    const seen = []
    model.enqueue(...readingScript([
      ['bomb.zip', { mode: 'index' }],
      ['many.zip', { mode: 'index' }],
      ['longnames.zip', { mode: 'index' }],
      ['unsafe0.zip', { mode: 'index' }],
      ['scan.pdf', { mode: 'read' }],
      ['deep.docx', { mode: 'read' }],
      ['0'.repeat(32), { mode: 'read' }],
    ], seen))
    await page.locator('textarea.message').fill('试试这些')
    await page.getByRole('button', { name: '发送' }).click()
    // While the worker parses, the page answers at once.
    await until(() => seen.length >= 6, 'the deep document being read', 60000)
    await page.locator('textarea.message').fill('still typing')
    assert.equal(await page.locator('textarea.message').inputValue(), 'still typing')
    await until(async () => (await page.locator('.entry.agentMessage', { hasText: '读完了。' }).count()) === 1, 'the answer', 90000)
    const host = (m) => `错误：host attachment/request (-32602): ${m}`
    assert.equal(seen[1], host('Archive exceeds the limit of 512 entries or 64 MiB expanded data'))
    assert.equal(seen[2], host('Archive exceeds the limit of 512 entries or 64 MiB expanded data'))
    assert.equal(seen[3], host('Archive listing is too large'))
    assert.equal(seen[4], host('Archive contains an unsafe file path'))
    assert.equal(seen[5], host('This PDF page has no selectable text; scanned pages need OCR'))
    assert.equal(JSON.parse(seen[6]).text, 'deep')
    assert.equal(seen[7], host('此会话中找不到附件'))
    assert.deepEqual(errors, [])
  } finally {
    await context.close()
  }
})

test('chosen PDF pages go to the model as images and the cited page opens from the answer', async () => {
  const { model, browser, norvel } = suite
  const { context, page, ipc, errors } = await openPage(browser, norvel.url, { init: newChatAtStart })
  try {
    await withProvider(page, ipc)
    await attach(page, ['long.pdf'])
    await page.keyboard.press('Escape')
    const field = page.getByRole('textbox', { name: /扫描识别页/ })
    await field.fill('1-6')
    await page.locator('textarea.message').fill('看第二页')
    await page.getByRole('button', { name: '发送' }).click()
    await until(async () => (await page.locator('.alert-text').count()) === 1, 'the page choice refusal')
    assert.equal(await page.locator('.alert-text').innerText(), '请选择有效页码，每次最多 4 页')
    await page.locator('.alert button').click()

    await field.fill('2, 3')
    let cite = ''
    model.enqueue((body) => {
      const user = body.messages.filter((m) => m.role === 'user').pop()
      const text = user.content.filter((p) => p.type === 'text').map((p) => p.text).join('\n')
      cite = /(#scan-[0-9a-f]{32}-2)/.exec(text)[1]
      return textReply([`依据 [第 2 页](${cite})。`])
    })
    await page.getByRole('button', { name: '发送' }).click()
    await until(async () => (await page.locator('.entry.agentMessage a[data-source]').count()) === 1, 'the cited answer')
    const turn = ipc.sentMethod('turn/start')[0].params
    assert.equal(turn.images.length, 2)
    const png = Buffer.from(turn.images[0], 'base64')
    assert.equal(png.subarray(1, 4).toString(), 'PNG')
    // 1600 pixels on the longer side of the A4 page.
    assert.equal(png.readUInt32BE(20), 1600)
    assert.match(turn.text, /^看第二页\n附件：long\.pdf\n图片按以下顺序排列。/)
    assert.match(turn.text, /\nlong\.pdf · 第 2 页 #scan-[0-9a-f]{32}-2\nlong\.pdf · 第 3 页 #scan-[0-9a-f]{32}-3$/)
    const chat = model.chats().pop()
    const images = chat.messages.filter((m) => m.role === 'user').pop().content.filter((p) => p.type === 'image_url')
    assert.equal(images.length, 2)

    // The page the answer cites opens from the stored PDF.
    await page.locator('.entry.agentMessage a[data-source]').click()
    const preview = page.getByRole('dialog', { name: '第 2 页' })
    await preview.waitFor()
    const shown = await preview.locator('img').evaluate(async (img) => {
      await img.decode()
      return [img.naturalWidth, img.naturalHeight]
    })
    assert.equal(Math.max(...shown), 1600)
    await shot(page, 'cited-page-zh-390')
    await page.keyboard.press('Escape')
    // The user's own message links its pages too.
    await page.locator('.entry.userMessage .page-link').nth(1).click()
    await page.getByRole('dialog', { name: '第 3 页' }).waitFor()
    assert.deepEqual(errors, [])
  } finally {
    await context.close()
  }
})
