// What a person types or clicks is what happens: text typed while the link
// to the shell is lost reaches the chat once a new address is open, a
// double-click on Send sends once, and an attachment added just before a
// stop is kept, with no workspace copy that no chat lists.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { launchBrowser, startAll, startNorvel } from './harness.mjs'
import { startFakeModel, textReply } from './fake_model.mjs'
import { openPage, ready, shot, until, newChatAtStart, addLocalProvider, shellKept, holdPort } from './chat_helpers.mjs'

let model
let browser
let files

before(async () => {
  ;[model, { browser }] = await startAll([startFakeModel(), launchBrowser()])
  files = mkdtempSync(join(tmpdir(), 'norvel-kept-input-'))
  writeFileSync(join(files, 'photo.png'), 'not really a picture')
  writeFileSync(join(files, '纪要-notes.md'), '# 纪要\n\n周四下午的会议\n')
})
after(async () => {
  await browser?.close()
  await model?.close()
  rmSync(files, { recursive: true, force: true })
})

const message = (page) => page.locator('textarea.message')

// Lets every task the page has queued run: a write that fails at once has
// said so by then.
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 0)))

// The alert that says, once, that the typed text waits in the tab.
const KEPT_IN_TAB = {
  'zh-CN': '草稿暂未保存到 Norvel：连接已断开。输入的内容留在这个标签页中，重新连接后会自动保存。',
  'en-US': 'The draft is not saved in Norvel yet: the connection is lost. What you type stays in this tab and is saved once it reconnects.',
}

// Each way of losing the link and getting it back: how the link goes, and
// how the tab comes back to a running shell.
const LOST_LINK = [
  {
    name: 'same port',
    locale: 'zh-CN',
    async lose(run) {
      await run.norvel.terminate()
    },
    async reopen(run) {
      run.norvel = await startNorvel({ dir: run.norvel.dir, args: ['--port', String(run.port)] })
      // Only the fragment changes: the page loads itself again.
      const loaded = run.page.waitForEvent('load')
      await run.page.evaluate((url) => { location.href = url }, run.norvel.url)
      await loaded
    },
  },
  {
    name: 'port moved',
    locale: 'en-US',
    async lose(run) {
      await run.norvel.terminate()
    },
    async reopen(run) {
      run.release = await holdPort(run.port)
      run.norvel = await startNorvel({ dir: run.norvel.dir, keptPort: true })
      assert.notEqual(Number(new URL(run.norvel.url).port), run.port)
      await run.page.goto(run.norvel.url)
    },
  },
  {
    name: 'tab taken over',
    locale: 'zh-CN',
    async lose(run) {
      // Another tab opens the same address and takes the shell.
      run.other = await run.context.newPage()
      await run.other.goto(run.norvel.url)
      await ready(run.other)
    },
    async reopen(run) {
      // This tab asks for the shell back, as its line says.
      await run.page.reload()
    },
  },
]

for (const row of LOST_LINK) {
  test(`text typed while the link is lost is kept (${row.name})`, async () => {
    const norvel = await startNorvel({ keptPort: true })
    const run = { norvel, port: Number(new URL(norvel.url).port), release: null, other: null }
    try {
      const opened = await openPage(browser, norvel.url, { locale: row.locale, init: newChatAtStart })
      Object.assign(run, opened)
      const { page, ipc, errors } = opened
      await ready(page)
      await message(page).fill('saved before')
      await shellKept(ipc, 'text', '', 'saved before')

      await row.lose(run)
      await page.locator('.connection.lost').waitFor()
      await message(page).fill('typed while lost')
      await settle(page)
      const alert = page.locator('.alert .alert-text')
      await until(async () => (await alert.count()) === 1, 'the failed save')
      assert.equal((await alert.innerText()).trim(), KEPT_IN_TAB[row.locale])
      await shot(page, `draft-kept-in-tab-${row.name.replace(/ /g, '-')}-${row.locale.slice(0, 2)}`)
      // Said once: closed, it stays closed while more is typed.
      await page.locator('.alert').getByRole('button').last().click()
      await message(page).fill('typed while lost, and more')
      await settle(page)
      assert.equal(await alert.count(), 0)

      await row.reopen(run)
      await ready(page)
      assert.equal(await message(page).inputValue(), 'typed while lost, and more')
      await shellKept(ipc, 'text', '', 'typed while lost, and more')
      // The shell has it now: a reload shows it, and no alert.
      await page.reload()
      await ready(page)
      assert.equal(await message(page).inputValue(), 'typed while lost, and more')
      assert.equal(await page.locator('.alert').count(), 0)
      assert.deepEqual(errors, [])
    } finally {
      await run.context?.close()
      await run.release?.()
      await run.norvel.stop()
    }
  })
}

// Clicks on Send where Stop takes its place at once: the second one is part
// of the same gesture, not a stop.
const SEND_CLICKS = [
  { name: 'a double-click', click: (page, x, y) => page.mouse.dblclick(x, y) },
  { name: 'two clicks 150 ms apart', click: (page, x, y) => clicksApart(page, x, y, 150) },
  { name: 'two clicks 300 ms apart', click: (page, x, y) => clicksApart(page, x, y, 300) },
]

async function clicksApart(page, x, y, ms) {
  await page.mouse.click(x, y)
  await new Promise((r) => setTimeout(r, ms))
  await page.mouse.click(x, y)
}

test('Send sends one turn and no stop, however it is clicked', async () => {
  const norvel = await startNorvel()
  const { context, page, ipc, errors } = await openPage(browser, norvel.url, { init: newChatAtStart })
  try {
    await addLocalProvider(page, ipc, model.base)
    for (const row of SEND_CLICKS) {
      const turns = ipc.sentMethod('turn/start').length
      const chats = model.chats().length
      const answers = page.locator('.entry.agentMessage', { hasText: `answer to ${row.name}` })
      // The reply waits until the clicks are over, so Stop stands where
      // Send was for all of them.
      model.enqueue(textReply([`answer to ${row.name}`, '.'], { stallAfter: 1 }))
      await message(page).fill(`send with ${row.name}`)
      const box = await page.getByRole('button', { name: '发送' }).boundingBox()
      await row.click(page, box.x + box.width / 2, box.y + box.height / 2)
      await model.waitForChats(chats + 1)
      model.release()
      await until(async () => (await answers.count()) === 1, `the answer to ${row.name}`)
      await page.getByRole('button', { name: '发送' }).waitFor()
      assert.equal(ipc.sentMethod('turn/start').length, turns + 1, row.name)
      assert.equal(ipc.sentMethod('turn/interrupt').length, 0, row.name)
      assert.equal(model.chats().length, chats + 1, row.name)
      // The whole answer: the turn was not cut.
      assert.ok((await answers.innerText()).endsWith(`answer to ${row.name}.`), row.name)
    }
    assert.deepEqual(errors, [])
  } finally {
    await context.close()
    await norvel.stop()
  }
})

// The files of the workspace that a page import left (dot files are the
// shell's own temporary ones).
const workspaceFiles = (norvel) => readdirSync(norvel.workspace).filter((n) => !n.startsWith('.')).sort()

const STOPS = [
  {
    name: 'SIGTERM',
    async stop(norvel, ipc) {
      const exited = norvel.terminate()
      // The shell has the signal: it says it stops, or closes the socket.
      await until(() => ipc.closed || ipc.host.includes('stopping'), 'the shell to take the signal')
      ipc.releaseSent()
      await exited
    },
    keepsChips: true,
  },
  {
    name: 'kill -9',
    async stop(norvel, ipc) {
      await norvel.kill()
      ipc.holdSent = null
      ipc.heldSent.length = 0
    },
    keepsChips: false,
  },
]

for (const row of STOPS) {
  test(`attachments added just before ${row.name}: no workspace copy that no chat lists`, async () => {
    let norvel = await startNorvel()
    const port = new URL(norvel.url).port
    const { context, page, ipc, errors } = await openPage(browser, norvel.url, { init: newChatAtStart })
    try {
      await addLocalProvider(page, ipc, model.base)
      // Names already taken, so the copies get names of their own.
      writeFileSync(join(norvel.workspace, 'photo.png'), 'an older picture')
      writeFileSync(join(norvel.workspace, '纪要-notes.md'), 'older notes')
      const before = workspaceFiles(norvel)
      await page.getByRole('button', { name: '附件与文件' }).first().click()
      await page.locator('input[type=file][multiple]:not([accept^="image"])').setInputFiles([
        join(files, 'photo.png'), join(files, '纪要-notes.md'),
      ])
      // The page's writes of the chips are on their way when the stop comes.
      ipc.holdSent = (msg) => msg.cmd === 'page_file_put' || msg.cmd === 'page_write'
      const chips = page.locator('.chips .chip')
      await until(async () => (await chips.count()) === 2, 'the second chip')
      await row.stop(norvel, ipc)

      norvel = await startNorvel({ dir: norvel.dir, args: ['--port', port] })
      await page.goto('about:blank')
      await page.goto(norvel.url)
      await ready(page)
      const kept = (await chips.allInnerTexts()).map((t) => t.replace(/ ×$/, '').trim())
      if (row.keepsChips) assert.deepEqual(kept, ['photo.png', '纪要-notes.md'])
      // Sent, the chips name the workspace copies the model is told of.
      model.enqueue(textReply(['got them']))
      await message(page).fill('with the files')
      await page.getByRole('button', { name: '发送' }).click()
      await until(async () => (await page.locator('.entry.agentMessage', { hasText: 'got them' }).count()) === 1, 'the answer')
      const text = ipc.sentMethod('turn/start').at(-1).params.text
      const named = text.split('\n').filter((l) => l.startsWith('附件：')).map((l) => l.slice(3)).sort()
      assert.equal(named.length, kept.length)
      // Every copy the import made is one a chip names.
      assert.deepEqual(workspaceFiles(norvel).filter((n) => !before.includes(n)), named)
      if (row.keepsChips) assert.deepEqual(named, ['photo (2).png', '纪要-notes (2).md'])
      assert.deepEqual(errors, [])
    } finally {
      await context.close()
      await norvel.stop()
    }
  })
}
