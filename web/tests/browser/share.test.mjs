// Files handed over with norvel-share while the page is open land in the
// draft of the chat the user picks; dictation fills the composer from the
// microphone, here a recording of synthesised speech read through ALSA.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readdirSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { norvelBinary, startNorvel, launchBrowser } from './harness.mjs'
import { startFakeModel } from './fake_model.mjs'
import { openPage, ready, shot, until, makePNG, addLocalProvider } from './chat_helpers.mjs'

let model, norvel, browser, dir, home

const shareProgram = () => join(norvelBinary(), '..', '..', 'share', 'norvel-share')

before(async () => {
  model = await startFakeModel({ models: ['fake-chat', 'whisper-1'] })
  dir = mkdtempSync(join(tmpdir(), 'norvel-share-'))
  // The microphone: ALSA's default capture device reads a recording of
  // espeak-ng's speech (16 kHz mono), then silence.
  home = join(dir, 'home')
  mkdirSync(home)
  const wav = join(dir, 'speech.wav')
  const raw = join(dir, 'speech.raw')
  execFileSync('espeak-ng', ['-s', '130', '-w', wav,
    'Norvel, please write a short note about the meeting on Thursday afternoon, and remind me to send the report.'])
  execFileSync('sox', [wav, '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed-integer', '-t', 'raw', raw])
  writeFileSync(join(home, '.asoundrc'),
    `pcm.!default {\n  type file\n  slave.pcm "null"\n  file "/dev/null"\n  infile "${raw}"\n  format "raw"\n}\n`)
  norvel = await startNorvel({ env: { HOME: home } })
  browser = (await launchBrowser()).browser
})
after(async () => {
  await browser?.close()
  const r = await norvel?.stop()
  await model?.close()
  if (dir) execFileSync('rm', ['-rf', dir])
  if (r) assert.equal(r.code, 0)
})

const inbox = () => join(norvel.dir, 'group', 'share-inbox')
const shares = () => (existsSync(inbox()) ? readdirSync(inbox()) : [])

test('a share written while the page is open goes into the chosen chat’s draft', async () => {
  const { context, page, ipc, errors } = await openPage(browser, norvel.url)
  try {
    await addLocalProvider(page, ipc, model.base, ['fake-chat', 'whisper-1'])
    // A chat of its own, then a new chat is opened.
    await page.locator('textarea.message').fill('第一个对话')
    await page.getByRole('button', { name: '发送' }).click()
    await until(async () => (await page.locator('.entry.agentMessage').count()) > 0, 'the reply')
    await until(async () => (await page.getByRole('button', { name: '发送' }).count()) > 0, 'the turn to end')
    const first = await page.evaluate(() => localStorage.getItem('mobile-last-chat'))
    await page.getByRole('button', { name: '会话历史' }).click()
    await page.getByRole('button', { name: '＋ 新对话' }).click()
    await until(async () => (await page.locator('.entry').count()) === 0, 'the new chat')

    const png = join(dir, 'photo.png')
    const notes = join(dir, 'notes.txt')
    writeFileSync(png, makePNG(120, 80))
    writeFileSync(notes, 'meeting notes\n')
    const out = execFileSync(shareProgram(), [png, notes, '--text', '来自别处的文字 <b>不是标记</b>'], {
      env: { ...process.env, NORVEL_APP_GROUP_DIR: join(norvel.dir, 'group'), LANGUAGE: 'zh_CN' },
    }).toString()
    assert.match(out, /打开 Norvel，选择要接收分享的对话。/)
    assert.equal(shares().length, 1)

    // Coming back to the page offers it.
    await page.evaluate(() => window.dispatchEvent(new Event('focus')))
    const sheet = page.getByRole('dialog', { name: '将分享添加到草稿' })
    await sheet.waitFor()
    const summary = await sheet.locator('.share-summary').innerText()
    assert.equal(summary, '来自别处的文字 <b>不是标记</b> · photo.png · notes.txt')
    assert.equal(await sheet.locator('b').count(), 0, 'the text is shown as text')
    await shot(page, 'share-sheet-zh-390')

    // Into the first chat, which opens with the items in its composer.
    const rows = sheet.locator('.share-targets button')
    assert.equal(await rows.count(), 2)
    await rows.nth(1).click()
    await sheet.waitFor({ state: 'detached' })
    await until(async () => (await page.evaluate(() => localStorage.getItem('mobile-last-chat'))) === first, 'the chosen chat')
    await until(async () => (await page.locator('textarea.message').inputValue()) === '来自别处的文字 <b>不是标记</b>', 'the shared text')
    assert.equal(await page.locator('.chip img').count(), 1)
    await page.locator('.chip', { hasText: 'notes.txt' }).waitFor()
    // The share is acknowledged once the chat is open.
    await until(() => shares().length === 0, 'the share to be acknowledged and gone')
    assert.ok(existsSync(join(norvel.workspace, 'notes.txt')))
    await shot(page, 'share-imported-zh-390')

    // The draft is the chat's: it is there after a reload.
    await page.reload()
    await ready(page)
    await page.locator('.chip', { hasText: 'notes.txt' }).waitFor()
    assert.equal(await page.locator('textarea.message').inputValue(), '来自别处的文字 <b>不是标记</b>')

    // A share can be ignored.
    execFileSync(shareProgram(), ['--text', 'ignore me'], {
      env: { ...process.env, NORVEL_APP_GROUP_DIR: join(norvel.dir, 'group') },
    })
    await page.evaluate(() => window.dispatchEvent(new Event('focus')))
    await sheet.waitFor()
    await sheet.getByRole('button', { name: '忽略' }).click()
    await sheet.waitFor({ state: 'detached' })
    await until(() => shares().length === 0, 'the ignored share to go')
    assert.equal(await page.locator('textarea.message').inputValue(), '来自别处的文字 <b>不是标记</b>')
    assert.deepEqual(errors, [])
  } finally {
    await context.close()
  }
})

// The buttons (and labels that act as ones) of a box that a click at their
// middle does not reach: what lies over them takes it.
function blockedButtons(page, selector) {
  return page.evaluate((selector) => {
    const box = document.querySelector(selector)
    if (!box) return [`no ${selector}`]
    const clip = box.getBoundingClientRect()
    const out = []
    for (const b of box.querySelectorAll('button, label, a[href]')) {
      const r = b.getBoundingClientRect()
      const x = r.left + r.width / 2
      const y = r.top + r.height / 2
      // Only what the box shows: not what it scrolls out of sight.
      if (!r.width || y < clip.top || y > clip.bottom || y > innerHeight) continue
      const hit = document.elementFromPoint(x, y)
      if (!hit || !b.contains(hit)) out.push(b.innerText.trim().split('\n')[0] || b.getAttribute('aria-label'))
    }
    return out
  }, selector)
}

// An alert shown before a sheet opens or chips come: the alert's buttons
// and those under it all take their clicks, at a phone's size and a
// desktop's.
test('an alert leaves the sheets and the chips their buttons', async () => {
  const { context, page, errors } = await openPage(browser, norvel.url)
  try {
    await ready(page)
    const dictate = page.getByRole('button', { name: '语音输入' })
    const alertShown = async () => {
      if ((await page.locator('.alert').count()) === 0) await dictate.click()
      await until(async () => (await page.locator('.alert-text').innerText().catch(() => '')) === '语音识别当前不可用', 'the alert')
    }
    const shareSheet = '[role="dialog"][aria-labelledby="share-title"]'
    let n = 0
    const share = async () => {
      const file = join(dir, `covered-${++n}.txt`)
      writeFileSync(file, 'x\n')
      execFileSync(shareProgram(), [file], { env: { ...process.env, NORVEL_APP_GROUP_DIR: join(norvel.dir, 'group') } })
      await page.evaluate(() => window.dispatchEvent(new Event('focus')))
      await page.locator(shareSheet).waitFor()
      return `covered-${n}.txt`
    }
    const CASES = [
      {
        name: 'the tools sheet',
        open: () => page.locator('.composer').getByRole('button', { name: '附件与文件' }).click(),
        box: '[role="dialog"][aria-label="附件与文件"]',
        close: () => page.locator('[role="dialog"][aria-label="附件与文件"]').getByRole('button', { name: '关闭' }).click(),
      },
      { name: 'the share sheet', open: share, box: shareSheet, close: () => page.locator(shareSheet).getByRole('button', { name: '忽略' }).click() },
      {
        name: 'the chips row',
        open: async () => {
          const name = await share()
          await page.locator(shareSheet).locator('.share-targets button').first().click()
          await page.locator('.chip', { hasText: name }).waitFor()
        },
        box: '.chips',
        close: async () => {},
      },
    ]
    for (const viewport of [{ width: 390, height: 844 }, { width: 1280, height: 800 }]) {
      await page.setViewportSize(viewport)
      for (const c of CASES) {
        const what = `${c.name} at ${viewport.width} px`
        await alertShown()
        await c.open()
        await alertShown()
        await shot(page, `alert-over-${c.name.replaceAll(' ', '-')}-zh-${viewport.width}`)
        assert.deepEqual(await blockedButtons(page, c.box), [], what)
        assert.deepEqual(await blockedButtons(page, '.alert'), [], `the alert over ${what}`)
        await c.close()
      }
    }
    assert.deepEqual(errors, [])
  } finally {
    await context.close()
  }
})

test('dictation fills the composer from the microphone', async () => {
  const { context, page, ipc, errors } = await openPage(browser, norvel.url)
  try {
    await ready(page)
    const dictate = page.getByRole('button', { name: '语音输入' })
    // Without a transcription model the composer says so.
    await dictate.click()
    await until(async () => (await page.locator('.alert-text').innerText().catch(() => '')) === '语音识别当前不可用', 'the failure text')
    await page.getByRole('button', { name: '关闭' }).first().click()

    ipc.inject({ jsonrpc: '2.0', id: 901, method: 'provider/list' })
    await until(() => ipc.frames.some((f) => f.id === 901 && f.result), 'the providers')
    const pid = ipc.frames.find((f) => f.id === 901).result.providers[0].id
    await page.evaluate((key) => {
      localStorage.setItem('mobile-agent-prefs', JSON.stringify({ roles: { stt: key } }))
    }, JSON.stringify([pid, 'whisper-1']))
    await page.reload()
    await ready(page)
    await page.locator('textarea.message').fill('前面的话  ')

    model.transcribe('Norvel, please write a short note about the meeting.')
    await dictate.click()
    const alert = page.getByRole('alertdialog')
    await alert.waitFor()
    assert.equal(await alert.locator('h2').innerText(), '语音输入')
    assert.equal(await alert.locator('.alert-message').innerText(), '请说话…')
    await shot(page, 'dictation-listening-zh-390')
    // The words so far show while the user still speaks.
    await until(async () => (await alert.locator('.alert-message').innerText()).startsWith('Norvel, please'), 'the partial words', 30000)
    await alert.getByRole('button', { name: '完成' }).click()
    await alert.waitFor({ state: 'detached' })
    await until(async () => (await page.locator('textarea.message').inputValue()) === '前面的话\nNorvel, please write a short note about the meeting.', 'the dictated text')

    const sent = model.transcriptions()
    assert.ok(sent.length >= 1)
    const upload = sent[0].raw
    const at = upload.indexOf('RIFF')
    assert.ok(at > 0, 'a WAV recording was sent')
    const pcm = upload.subarray(at + 44, at + 44 + 16000)
    assert.ok(pcm.some((b) => b !== 0), 'with the speech in it')

    // Cancel answers nothing new.
    await dictate.click()
    await alert.waitFor()
    await page.keyboard.press('Escape')
    await alert.waitFor({ state: 'detached' })
    await until(async () => !(await dictate.isDisabled()), 'the dictation to end')
    assert.equal(await page.locator('textarea.message').inputValue(), '前面的话\nNorvel, please write a short note about the meeting.')
    assert.deepEqual(errors, [])
  } finally {
    await context.close()
  }
})
