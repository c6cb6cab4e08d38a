// Email accounts on the agent page against the real kernel and a Dovecot
// IMAP server on loopback: accounts are added, tested, chosen for chats,
// edited without their password and removed, and no password comes back to
// the page; the account chosen is the mailbox of the next chat.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { startAll, startNorvel, launchBrowser } from './harness.mjs'
import { startFakeModel, textReply, toolReply } from './fake_model.mjs'
import { freePort, startDovecot } from './mail_peer.mjs'
import { openPage, shot, until, contrastFailures, ready, openAgentPage, newChatAtStart, addLocalProvider } from './chat_helpers.mjs'

const USERS = [
  ['u1@mail.test', 'pw-one-secret'],
  ['u2@mail.test', 'pw-two-secret'],
]

let dovecot
let norvel
let browser
let model
let closed // a port nothing listens on: the outgoing server of the tests

before(async () => {
  dovecot = await startDovecot(USERS)
  ;[norvel, browser, closed, model] = await startAll([
    startNorvel({ env: { SSL_CERT_FILE: dovecot.caFile } }),
    launchBrowser().then((b) => b.browser),
    freePort(),
    startFakeModel(),
  ])
})
after(async () => {
  await browser?.close()
  await norvel?.stop()
  await dovecot?.stop()
  await model?.close()
})

async function fillAccount(page, fields) {
  const details = page.locator('details.mail-servers')
  if (!(await details.evaluate((d) => d.open))) await details.locator('summary').click()
  for (const [cls, value] of Object.entries(fields)) await page.locator(`input.${cls}`).fill(value)
}

// Adds an account on the test's servers with the form.
async function addAccount(page, [address, password]) {
  await page.getByRole('button', { name: '＋ 添加邮箱' }).click()
  await fillAccount(page, {
    'mail-address-field': address,
    'mail-password': password,
    'mail-imapHost': '127.0.0.1',
    'mail-imapPort': String(dovecot.port),
    'mail-smtpHost': '127.0.0.1',
    'mail-smtpPort': String(closed),
  })
  await page.getByRole('button', { name: '保存' }).click()
  await row(page, address).waitFor()
}

const row = (page, address) => page.locator('.mail-row', { hasText: address })
const status = (page) => page.locator('.agent-status')

test('email accounts: add, test, choose for chats, edit keeping the password, remove', async () => {
  const { context, page, ipc, errors } = await openPage(browser, norvel.url, { init: newChatAtStart })
  try {
    await addLocalProvider(page, ipc, model.base)
    await openAgentPage(page)
    await until(() => ipc.sentMethod('mobile/mail/list').length === 1, 'the account list')
    assert.equal(await page.locator('.mail-row').count(), 0)

    // The first account saved is the one chats use.
    await addAccount(page, USERS[0])
    assert.equal(await page.locator('form.mail-form').count(), 0)
    const inUse = row(page, USERS[0][0]).getByRole('button', { name: '对话使用中' })
    assert.equal(await inUse.isDisabled(), true)
    const saved = ipc.sentMethod('mobile/mail/save')[0].params
    assert.deepEqual(saved, {
      Address: USERS[0][0], Name: '', Username: '', Password: USERS[0][1],
      IMAPHost: '127.0.0.1', IMAPPort: dovecot.port, SMTPHost: '127.0.0.1', SMTPPort: closed,
    })

    // Incoming works, outgoing has nothing listening.
    await row(page, USERS[0][0]).getByRole('button', { name: '测试' }).click()
    const outcome = row(page, USERS[0][0]).locator('.mail-test')
    await outcome.waitFor()
    const text = await outcome.innerText()
    assert.match(text, /^收信：正常 · 发信：\S/)
    assert.doesNotMatch(text, /发信：正常/)

    // A second account, then chosen for chats.
    await addAccount(page, USERS[1])
    await row(page, USERS[1][0]).getByRole('button', { name: '用于对话' }).click()
    await row(page, USERS[1][0]).getByRole('button', { name: '对话使用中' }).waitFor()
    assert.equal(await row(page, USERS[0][0]).getByRole('button', { name: '用于对话' }).isEnabled(), true)
    // The outcome of a test stays under its row.
    assert.equal(await outcome.innerText(), text)

    // Edited with an empty password, the account keeps the stored one: its
    // incoming server still lets it in.
    await row(page, USERS[0][0]).getByRole('button', { name: '编辑' }).click()
    assert.equal(await page.locator('input.mail-address-field').getAttribute('readonly'), '')
    assert.equal(await page.locator('input.mail-password').inputValue(), '')
    assert.equal(await page.locator('input.mail-password').getAttribute('placeholder'), '编辑时留空保留')
    assert.equal(await page.locator('input.mail-imapPort').inputValue(), String(dovecot.port))
    await fillAccount(page, { 'mail-username': USERS[0][0] })
    await shot(page, 'mail-edit-zh-390')
    assert.deepEqual(await contrastFailures(page), [])
    await page.getByRole('button', { name: '保存' }).click()
    await until(async () => (await page.locator('form.mail-form').count()) === 0, 'the form to close')
    assert.equal(ipc.sentMethod('mobile/mail/save').at(-1).params.Password, '')
    await row(page, USERS[0][0]).getByRole('button', { name: '测试' }).click()
    await until(async () => ipc.sentMethod('mobile/mail/test').length === 2 && !(await status(page).innerText()), 'the second test')
    assert.match(await outcome.innerText(), /^收信：正常 · /)

    // Removing the account chats use leaves none chosen.
    await row(page, USERS[1][0]).getByRole('button', { name: '编辑' }).click()
    await page.getByRole('button', { name: '移除连接' }).click()
    await until(async () => (await row(page, USERS[1][0]).count()) === 0, 'the removal')
    assert.equal(await row(page, USERS[0][0]).getByRole('button', { name: '用于对话' }).isEnabled(), true)
    assert.equal(ipc.frames.filter((f) => f.result?.selected !== undefined).at(-1).result.selected, '')

    // No answer ever carried a password.
    const answers = JSON.stringify(ipc.frames)
    for (const [, password] of USERS) assert.equal(answers.includes(password), false)

    // A fresh page lists what the kernel keeps.
    await page.reload()
    await ready(page)
    await openAgentPage(page)
    await row(page, USERS[0][0]).waitFor()
    assert.equal(await page.locator('.mail-row').count(), 1)

    // Chosen again, the account is the mailbox of the next chat.
    await row(page, USERS[0][0]).getByRole('button', { name: '用于对话' }).click()
    await row(page, USERS[0][0]).getByRole('button', { name: '对话使用中' }).waitFor()
    await page.getByRole('button', { name: '‹ 设置' }).click()
    await page.getByRole('button', { name: '‹ 对话' }).click()
    model.enqueue(toolReply('m1', 'email_list', {}), textReply(['收件箱是空的。']))
    await page.locator('textarea.message').fill('看看邮件')
    await page.getByRole('button', { name: '发送' }).click()
    await until(async () => (await page.locator('.entry.agentMessage', { hasText: '收件箱是空的。' }).count()) === 1, 'the answer')
    const chat = model.chats().at(-1)
    const listTool = chat.tools.find((t) => t.function.name === 'email_list')
    assert.ok(listTool, 'the chat offers the email tools')
    assert.match(listTool.function.description, new RegExp(USERS[0][0].replace('.', '\\.')))
    const toolMessage = chat.messages.find((m) => m.role === 'tool')
    // The inbox of the chosen account, listed by Dovecot (empty).
    assert.match(JSON.stringify(toolMessage.content), /INBOX/)
    assert.doesNotMatch(JSON.stringify(toolMessage.content), /请先选择用于对话的邮箱|错误/)
    assert.deepEqual(errors, [])
  } finally {
    await context.close()
  }
})
