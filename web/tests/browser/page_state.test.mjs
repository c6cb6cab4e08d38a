// What the page keeps is found again after a restart, on the kept port and
// on another one when another program holds the kept port: the language, the
// default model, an MCP server, the agent preferences and the attachments
// the agent reads. What a page of an earlier version kept in its own origin
// is handed over once.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { launchBrowser, startAll, startNorvel } from './harness.mjs'
import { startFakeModel, textReply, toolReply } from './fake_model.mjs'
import { startEverything, toLoopback } from './mcp_peer.mjs'
import { openPage, ready, shot, until, newChatAtStart, addLocalProvider, openAgentPage, shellKept, holdPort } from './chat_helpers.mjs'

let model
let everything
let browser
let files

before(async () => {
  ;[model, everything, { browser }] = await startAll([startFakeModel(), startEverything(), launchBrowser()])
  files = mkdtempSync(join(tmpdir(), 'norvel-page-state-'))
  writeFileSync(join(files, 'notes.md'), '# Notes\n\nkept across restarts\n')
})
after(async () => {
  await browser?.close()
  await everything?.stop()
  await model?.close()
  rmSync(files, { recursive: true, force: true })
})

const ADDRESS = 'https://everything.example/mcp'

async function openSettings(page) {
  await page.getByRole('button', { name: /会话历史|Chat history/ }).click()
  await page.getByRole('button', { name: /^(设置|Settings)$/ }).click()
}

// The model lists the chat's attachments; the list it was given.
async function listedAttachments(page, send) {
  let listed = null
  const answers = page.locator('.entry.agentMessage', { hasText: 'listed' })
  const before = await answers.count()
  model.enqueue(toolReply('c0', 'read_attachment', {}), (body) => {
    const tools = body.messages.filter((m) => m.role === 'tool')
    listed = tools[tools.length - 1].content
    return textReply(['listed'])
  })
  await page.locator('textarea.message').fill('which files?')
  await page.getByRole('button', { name: send }).click()
  await until(() => listed !== null, 'the attachment list', 60000)
  await until(async () => (await answers.count()) === before + 1, 'the answer')
  assert.match(listed, /^\[/)
  return JSON.parse(listed)
}

// Whether the model's write of a file inside the workspace asks first (it
// is allowed when it does); the frames the page got say the same, when the
// page's socket is watched.
let writes = 0
async function writeAsks(page, ipc) {
  const path = `kept-choice-${++writes}.txt`
  const answers = page.locator('.entry.agentMessage', { hasText: `wrote ${path}` })
  model.enqueue(toolReply(`w${writes}`, 'write_file', { path, content: 'kept' }), textReply([`wrote ${path}`]))
  await page.locator('textarea.message').fill(`write ${path}`)
  await page.getByRole('button', { name: 'Send' }).click()
  const allow = page.getByRole('dialog').getByRole('button', { name: 'Allow once' })
  await until(async () => (await allow.count()) > 0 || (await answers.count()) > 0, 'the write or its question')
  const asked = await allow.count() > 0
  if (asked) await allow.click()
  await until(async () => (await answers.count()) === 1, 'the answer after the write')
  if (ipc) assert.equal(ipc.frames.some((f) => f.method === 'approval/request' && f.params.detail.includes(path)), asked)
  return asked
}

// What the page shows of each kept thing, from the chat, in English.
async function keptThings(page, ipc) {
  const seen = { lang: await page.evaluate(() => document.documentElement.lang) }
  seen.attachments = (await listedAttachments(page, 'Send')).map((a) => a.name)
  seen.writeAsks = await writeAsks(page, ipc)
  await openSettings(page)
  seen.defaultModel = await page.locator('select.default-model').inputValue()
  seen.approvalBox = await page.getByRole('checkbox', { name: 'Ask before writing files in the workspace' }).isChecked()
  await page.getByRole('button', { name: /Remote MCP/ }).click()
  seen.mcp = await page.getByRole('button', { name: 'Edit everything' }).count()
  await page.getByRole('button', { name: '‹ Settings' }).click()
  await page.getByRole('button', { name: /Multimodal models, email and skills/ }).click()
  seen.vision = await page.locator('select.role-vision').inputValue()
  return seen
}

// Where the page is opened again: after a restart on the kept port, after a
// restart while another program holds it, or in another browser.
const REOPENED = [
  { name: 'a restart with the kept port free', restart: true, taken: false },
  { name: 'a restart with the kept port taken', restart: true, taken: true },
  { name: 'another browser', restart: false },
]

for (const row of REOPENED) {
  test(`${row.name} finds what the page kept`, async () => {
    const first = await startNorvel({ keptPort: true })
    const kept = Number(new URL(first.url).port)
    let second = null
    let release = null
    let context = null
    let other = null
    try {
      const opened = await openPage(browser, first.url, { init: newChatAtStart, keepPageState: true })
      context = opened.context
      const { page, ipc, errors } = opened
      ipc.rewrite = (f) => toLoopback(f, ADDRESS, everything.url)
      await addLocalProvider(page, ipc, model.base, ['fake-chat', 'fake-other'])
      await page.getByRole('button', { name: '附件与文件' }).first().click()
      await page.locator('input[type=file][multiple][accept^="text/"]').setInputFiles(join(files, 'notes.md'))
      await until(async () => (await page.locator('.chip').count()) === 1, 'the chip')
      model.enqueue(textReply(['noted']))
      await page.locator('textarea.message').fill('keep this file')
      await page.getByRole('button', { name: '发送' }).click()
      await until(async () => (await page.locator('.entry.agentMessage', { hasText: 'noted' }).count()) === 1, 'the reply')

      await openAgentPage(page)
      await page.locator('select.role-vision').selectOption('[1,"fake-other"]')
      await page.getByRole('button', { name: '‹ 设置' }).click()
      await page.getByRole('button', { name: /远程 MCP/ }).click()
      await page.getByRole('button', { name: '添加远程 MCP' }).click()
      await page.locator('input.server-name').fill('everything')
      await page.locator('input.server-url').fill(ADDRESS)
      await page.getByRole('button', { name: '保存配置' }).click()
      await page.getByRole('button', { name: '编辑 everything' }).waitFor()
      await page.getByRole('button', { name: '‹ 设置' }).click()
      await page.locator('select.default-model').selectOption('[1,"fake-other"]')
      await page.getByRole('checkbox', { name: '工作区内写文件也需确认' }).uncheck()
      await page.locator('select.language').selectOption('en')
      await until(async () => (await page.locator('.topbar .title').textContent()) === 'Settings', 'English')
      await page.getByRole('button', { name: '‹ Chat' }).click()
      // The choices go to the shell one after another; the last one kept
      // means all were.
      await shellKept(ipc, 'local', 'mobile-language', 'en')
      await page.close()

      let again
      let seenIpc
      if (row.restart) {
        await first.terminate()
        if (row.taken) release = await holdPort(kept)
        second = await startNorvel({ dir: first.dir, keptPort: true })
        const port = Number(new URL(second.url).port)
        assert.equal(port === kept, !row.taken, `kept ${kept}, now ${port}`)
        // The kept port stays the kept one.
        assert.equal(JSON.parse(readFileSync(join(first.dir, 'data', 'shell.json'), 'utf8')).port, kept)
        again = await context.newPage()
        again.on('pageerror', (e) => errors.push(e.message))
        await again.goto(second.url)
        seenIpc = null
      } else {
        other = await openPage(browser, first.url, { keepPageState: true })
        again = other.page
        seenIpc = other.ipc
        other.page.on('pageerror', (e) => errors.push(e.message))
      }
      await ready(again)
      const notice = again.locator('.alert-text')
      if (row.taken) {
        await notice.waitFor()
        assert.equal(
          await notice.innerText(),
          `Port ${kept} is in use, so Norvel uses ${second.origin} this time; once the port is free, the next start returns to the usual address.`,
        )
        await shot(again, 'page-state-port-taken-en')
      }
      assert.deepEqual(await keptThings(again, seenIpc), {
        lang: 'en',
        attachments: ['notes.md'],
        writeAsks: false,
        defaultModel: '[1,"fake-other"]',
        approvalBox: false,
        mcp: 1,
        vision: '[1,"fake-other"]',
      })
      // Said once a run: a reload says nothing of it.
      await again.reload()
      await ready(again)
      assert.equal(await again.locator('.alert-text').count(), 0)
      assert.deepEqual(errors, [])
    } finally {
      await other?.context.close()
      await context?.close()
      await release?.()
      await (second ?? first).stop()
    }
  })
}

test('what a page of an earlier version kept in its origin is handed over once', async () => {
  const norvel = await startNorvel()
  let context = null
  try {
    const opened = await openPage(browser, norvel.url, { init: newChatAtStart })
    context = opened.context
    const { page, ipc, errors } = opened
    await addLocalProvider(page, ipc, model.base)
    model.enqueue(textReply(['hello']))
    await page.locator('textarea.message').fill('a chat of before')
    await page.getByRole('button', { name: '发送' }).click()
    await until(async () => (await page.locator('.entry.agentMessage', { hasText: 'hello' }).count()) === 1, 'the reply')
    // What the send wrote is the shell's once the field opens again.
    await ready(page)
    const session = await page.evaluate(() => localStorage.getItem('mobile-last-chat'))

    // The origin as an earlier version left it: its keys and its database
    // of attachments, written from another page of the same origin.
    await page.goto(`${norvel.origin}/earlier-version`)
    await page.evaluate(async (session) => {
      localStorage.removeItem('norvel-page-state-handed-over')
      localStorage.setItem('mobile-language', 'en')
      localStorage.setItem('mobile-agent-prefs', JSON.stringify({ skills: [], roles: { vision: '[1,"fake-chat"]' }, codeMode: false }))
      await new Promise((resolve, reject) => {
        const req = indexedDB.open('norvel-attachments', 1)
        req.onupgradeneeded = () => req.result.createObjectStore('files', { keyPath: ['session', 'id'] }).createIndex('session', 'session')
        req.onsuccess = () => {
          const tx = req.result.transaction('files', 'readwrite')
          const file = new File(['# Before\n'], 'before.md', { type: 'text/markdown' })
          tx.objectStore('files').put({ session, id: '0123456789abcdef0123456789abcdef', file, name: 'before (1).md' })
          tx.oncomplete = () => {
            req.result.close()
            resolve()
          }
          tx.onabort = () => reject(tx.error)
        }
        req.onerror = () => reject(req.error)
      })
    }, session)

    await page.goto(norvel.url)
    await ready(page)
    assert.deepEqual(await keptThings(page, ipc), {
      lang: 'en',
      attachments: ['before (1).md'],
      // Nothing of before said otherwise: a write asks, and the box says so.
      writeAsks: true,
      defaultModel: '[1,"fake-chat"]',
      approvalBox: true,
      mcp: 0,
      vision: '[1,"fake-chat"]',
    })
    assert.equal(await page.evaluate(() => localStorage.getItem('norvel-page-state-handed-over')), '1')
    // Another browser finds it too: it is the shell's now.
    const other = await openPage(browser, norvel.url, { keepPageState: true })
    try {
      await ready(other.page)
      assert.equal(await other.page.evaluate(() => document.documentElement.lang), 'en')
      assert.deepEqual((await listedAttachments(other.page, 'Send')).map((a) => a.name), ['before (1).md'])
    } finally {
      await other.context.close()
    }
    assert.deepEqual(errors, [])
  } finally {
    await context?.close()
    await norvel.stop()
  }
})
