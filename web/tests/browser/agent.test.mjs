// The agent page against the real norvel and kernel: reasoning summaries,
// code mode and skills imported through the shell reach the chats that
// start afterwards.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { textReply } from './fake_model.mjs'
import { openPage, ready, shot, until, contrastFailures, startSuite, newChatAtStart, addLocalProvider, openAgentPage } from './chat_helpers.mjs'

let suite

before(async () => {
  suite = await startSuite()
})
after(async () => {
  await suite?.stop()
})

const skillFile = (name, text) => ({ name, mimeType: 'text/markdown', buffer: Buffer.from(text) })

test('skills, code mode and the reasoning summary reach new chats', async () => {
  const { model, browser, norvel } = suite
  const { context, page, ipc, errors } = await openPage(browser, norvel.url, { init: newChatAtStart })
  try {
    await addLocalProvider(page, ipc, model.base)
    await openAgentPage(page)

    // Nothing stored yet.
    assert.equal(await page.locator('select.reasoning-summary').inputValue(), 'none')
    assert.equal(await page.locator('select.reasoning-summary option:checked').innerText(), '不请求摘要')
    assert.equal(await page.locator('input.code-mode').isChecked(), false)
    assert.equal(await page.locator('.skill-row').count(), 0)
    for (const role of ['vision', 'image', 'tts', 'stt']) {
      assert.equal(await page.locator(`select.role-${role}`).inputValue(), '')
    }

    const skills = join(norvel.dir, 'data', 'private', 'skills')
    const file = page.locator('input.skill-file')
    await file.setInputFiles(skillFile('SKILL.md', '---\nname: my-skill\ndescription: Writes haiku about the weather.\n---\nAlways answer in haiku.\n'))
    await page.locator('.skill-row', { hasText: 'my-skill' }).waitFor()
    assert.equal(await page.locator('.skill-row input').isChecked(), true)
    const dirs = readdirSync(skills)
    assert.equal(dirs.length, 1)
    assert.match(readFileSync(join(skills, dirs[0], 'SKILL.md'), 'utf8'), /Always answer in haiku/)
    // The same name again, and a file too large, are refused here.
    await file.setInputFiles(skillFile('again.md', 'name: my-skill\nOther text.\n'))
    await until(async () => (await page.locator('.agent-status').innerText()) === '已导入同名技能', 'the name refusal')
    await file.setInputFiles(skillFile('big.md', 'x'.repeat(256 * 1024 + 1)))
    await until(async () => (await page.locator('.agent-status').innerText()) === '技能超过 256 KiB', 'the size refusal')
    assert.equal(readdirSync(skills).length, 1)
    // A blank one is refused by the shell.
    await file.setInputFiles(skillFile('blank.md', '   \n'))
    await until(async () => (await page.locator('.agent-status').innerText()) === '技能为空或超过 256 KiB', 'the shell refusal')

    await page.locator('select.reasoning-summary').selectOption('detailed')
    await page.locator('input.code-mode').check()
    await shot(page, 'agent-zh-390')
    assert.deepEqual(await contrastFailures(page), [])
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('mobile-agent-prefs')))
    assert.deepEqual(stored, {
      skills: [{ name: 'my-skill', dir: join(skills, dirs[0]), enabled: true }],
      roles: {},
      codeMode: true,
      reasoningSummary: 'detailed',
    })

    await page.getByRole('button', { name: '‹ 设置' }).click()
    await page.getByRole('button', { name: '‹ 对话' }).click()
    model.enqueue(textReply(['一首俳句。']))
    await page.locator('textarea.message').fill('写点什么')
    await page.getByRole('button', { name: '发送' }).click()
    await until(() => ipc.sentMethod('session/start').length === 1, 'the chat')
    const start = ipc.sentMethod('session/start')[0].params
    assert.equal(start.reasoningSummary, 'detailed')
    assert.equal(start.codeMode, true)
    assert.deepEqual(start.skillDirs, [join(skills, dirs[0])])
    await until(async () => (await page.locator('.entry.agentMessage').count()) === 1, 'the reply')
    const system = JSON.stringify(model.chats()[0].messages.filter((m) => m.role === 'system'))
    assert.match(system, /my-skill/)

    // Turned off, a skill stays out of the chats started afterwards.
    await openAgentPage(page)
    await page.locator('.skill-row input').uncheck()
    await page.getByRole('button', { name: '‹ 设置' }).click()
    await page.getByRole('button', { name: '‹ 对话' }).click()
    await page.getByRole('button', { name: '会话历史' }).click()
    await page.getByRole('button', { name: '＋ 新对话' }).click()
    model.enqueue(textReply(['好。']))
    await page.locator('textarea.message').fill('再来')
    await page.getByRole('button', { name: '发送' }).click()
    await until(() => ipc.sentMethod('session/start').length === 2, 'the second chat')
    assert.deepEqual(ipc.sentMethod('session/start')[1].params.skillDirs, [])
    assert.ok(existsSync(join(skills, dirs[0])))
    assert.deepEqual(errors, [])
  } finally {
    await context.close()
  }
})
