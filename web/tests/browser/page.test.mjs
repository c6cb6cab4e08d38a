// The page against the real norvel and kernel in headless Chromium.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startNorvel, startReleaseServer, launchBrowser, screenshotDir, until } from './harness.mjs'
import { openPage as openWatchedPage, ready } from './chat_helpers.mjs'

let browser
const shots = screenshotDir()

before(async () => {
  mkdirSync(shots, { recursive: true })
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

// Opens the page and records the kernel frames it receives.
async function openPage(norvel, locale) {
  const context = await browser.browser.newContext({ locale, viewport: { width: 420, height: 780 } })
  const page = await context.newPage()
  const frames = []
  const sent = []
  const errors = []
  page.on('pageerror', (e) => errors.push(e.message))
  page.on('websocket', (ws) => {
    ws.on('framereceived', (f) => {
      const msg = JSON.parse(String(f.payload))
      if (msg.type === 'event' && msg.event === 'kernel-frame') frames.push(JSON.parse(msg.payload))
    })
    ws.on('framesent', (f) => {
      const msg = JSON.parse(String(f.payload))
      if (msg.cmd === 'kernel_send') sent.push(JSON.parse(msg.args.frame))
    })
  })
  await page.goto(norvel.url)
  return { context, page, frames, sent, errors }
}


async function openSettings(page) {
  // Start-up ends by opening a chat, which closes any open panel.
  const message = page.locator('textarea.message')
  await until(async () => (await message.getAttribute('readonly')) === null, 'the end of start-up')
  await page.locator('.topbar button.icon').first().click()
  await page.locator('.drawer .settings-link').click()
  await page.locator('select.language').waitFor()
}

test('the page starts the kernel, switches language and finds an update', async () => {
  const feed = await startReleaseServer({ feedTag: 'v3.16.0' })
  const norvel = await startNorvel({
    env: { NORVEL_RELEASE_SITE: feed.base, NORVEL_RELEASE_PROJECT: `${feed.base}/o/r` },
  })
  try {
    const { context, page, frames, sent, errors } = await openPage(norvel, 'zh-CN')
    const init = await until(() => frames.find((f) => f.id === 1), 'the initialize answer')
    assert.equal(sent[0].method, 'initialize')
    assert.equal(sent[0].id, 1)
    assert.equal(init.result.version, '3.15.18')
    assert.match(init.result.dataHome, /\/data\/private$/)
    // The locale follows the initialize answer; it may still be on its way.
    await until(() => sent.length > 1, 'the locale request')
    assert.deepEqual(sent[1], { jsonrpc: '2.0', id: 2, method: 'config/locale', params: { locale: 'zh-CN' } })

    const message = page.locator('textarea.message')
    await until(async () => (await message.getAttribute('readonly')) === null, 'the message field to open')
    assert.equal(await message.getAttribute('placeholder'), '给 Norvel 发消息…')
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN')
    await page.screenshot({ path: join(shots, 'chat-zh.png') })

    await openSettings(page)
    assert.equal(await page.locator('.topbar .title').textContent(), '设置')
    await page.locator('select.language').selectOption('en')
    await until(async () => (await page.locator('.topbar .title').textContent()) === 'Settings', 'English texts')
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en')
    assert.equal(await page.evaluate(() => localStorage.getItem('mobile-language')), 'en')
    await until(() => sent.some((f) => f.method === 'config/locale' && f.params.locale === 'en'), 'config/locale en')
    const answered = sent.find((f) => f.method === 'config/locale' && f.params.locale === 'en')
    await until(() => frames.some((f) => f.id === answered.id && f.result), 'the locale answer')

    await page.getByRole('button', { name: 'Check for updates' }).click()
    const status = page.locator('.update-status')
    await until(async () => (await status.textContent()) === 'Update available: v3.16.0', 'the update status')
    await page.screenshot({ path: join(shots, 'settings-en-update.png') })
    assert.ok(feed.hits.includes('GET /downloads/latest.json'))
    assert.ok(!feed.hits.some((h) => h.endsWith('(page)')), 'the page needed no fallback')

    await page.getByRole('button', { name: 'Download', exact: true }).click()
    await until(() => norvel.opened().length > 0, 'the opener')
    assert.deepEqual(norvel.opened(), [`${feed.base}/o/r/releases/download/v3.16.0/Norvel-ios-arm64-unsigned.ipa`])

    await page.locator('select.language').selectOption('zh-CN')
    await until(async () => (await page.locator('.topbar .title').textContent()) === '设置', 'Chinese texts')
    assert.equal(await page.locator('.update-check h2').textContent(), '关于 Norvel')
    assert.deepEqual(errors, [])
    await context.close()
  } finally {
    const r = await norvel.stop()
    assert.equal(r.code, 0, norvel.stderr())
    await feed.close()
  }
})

test('the update check falls back to the feed and reports both failures', async () => {
  // The kernel's lookups fail (feed 500, no release page); the page's own
  // fetch of the feed succeeds.
  const feed = await startReleaseServer({ feedTag: 'v3.17.0', feedStatus: 500, pageFeedStatus: 200 })
  const norvel = await startNorvel({
    env: { NORVEL_RELEASE_SITE: feed.base, NORVEL_RELEASE_PROJECT: `${feed.base}/o/r` },
  })
  try {
    const { context, page } = await openPage(norvel, 'en-US')
    await openSettings(page)
    await page.getByRole('button', { name: 'Check for updates' }).click()
    const status = page.locator('.update-status')
    await until(async () => (await status.textContent()) === 'Update available: v3.17.0', 'the fallback result')
    assert.ok(feed.hits.includes('GET /downloads/latest.json (page)'))
    await context.close()
  } finally {
    await norvel.stop()
    await feed.close()
  }

  const broken = await startReleaseServer({ feedStatus: 500, pageFeedStatus: 503 })
  const norvel2 = await startNorvel({
    env: { NORVEL_RELEASE_SITE: broken.base, NORVEL_RELEASE_PROJECT: `${broken.base}/o/r` },
  })
  try {
    const { context, page } = await openPage(norvel2, 'en-US')
    await openSettings(page)
    await page.getByRole('button', { name: 'Check for updates' }).click()
    const status = page.locator('.update-status')
    const text = await until(async () => {
      const t = await status.textContent()
      return t && t.startsWith('Could not check') ? t : null
    }, 'the failure')
    assert.match(text, /^Could not check for updates\. Release page: .+ · Fallback: HTTP 503$/)
    await page.screenshot({ path: join(shots, 'settings-update-failed.png') })
    await context.close()
  } finally {
    await norvel2.stop()
    await broken.close()
  }
})

// Norvel stopped and started again while its tab stays open. Each start
// prints a new address on the same port: reloading the old one cannot work,
// and opening the new one in the same tab changes only the part after "#".
const RESTART = [
  ['zh-CN', {
    stopped: /再次启动 Norvel 后，请在这个标签页打开它显示的新地址/,
    oldAddress: /请在这个标签页打开它最近一次启动时显示的完整地址/,
    welcome: '今天想聊什么？',
    send: '发送',
  }],
  ['en-US', {
    stopped: /Start it again, then open the new address it prints in this tab/,
    oldAddress: /open the full address from its latest start in this tab/,
    welcome: 'What would you like to talk about today?',
    send: 'Send',
  }],
]
for (const [locale, texts] of RESTART) {
  test(`a restart with the tab open: the tab says what to do, and the new address in it reconnects (${locale})`, async () => {
    const lang = locale.slice(0, 2)
    const first = await startNorvel()
    let second = null
    const { context, page, ipc } = await openWatchedPage(browser.browser, first.url, { locale })
    try {
      await ready(page)
      // Something the app keeps, to find again after the restart.
      ipc.inject({
        jsonrpc: '2.0', id: 900, method: 'provider/create',
        params: { name: 'Kept', baseUrl: 'http://127.0.0.1:9/v1', models: ['kept-model'], type: 'local', apiProtocol: 'chat-completions', enabled: true },
      })
      await until(() => ipc.frames.some((f) => f.id === 900 && f.result), 'the provider')
      await page.reload()
      await ready(page)
      const model = page.locator('.model-button')
      await until(async () => (await model.innerText()).trim() === 'kept-model', 'the provider in the page')
      const message = page.locator('textarea.message')
      const send = page.getByRole('button', { name: texts.send })
      await message.fill('before the stop')
      assert.equal(await send.isEnabled(), true)

      const stopped = await first.terminate()
      assert.equal(stopped.code, 0)
      const lost = page.locator('.connection.lost')
      await lost.waitFor()
      assert.match(await lost.innerText(), texts.stopped)
      // Nothing can be sent from here, and what is typed stays.
      await message.fill('after the stop')
      assert.equal(await send.isDisabled(), true)
      assert.equal(await message.inputValue(), 'after the stop')
      await page.screenshot({ path: join(shots, `restart-stopped-${lang}.png`) })

      second = await startNorvel({ dir: first.dir, args: ['--port', new URL(first.url).port] })
      assert.equal(new URL(second.url).origin, new URL(first.url).origin)
      assert.notEqual(second.token, first.token)

      // Reloading keeps the old token: the tab says which address to open,
      // and shows no empty welcome as if everything were gone.
      await page.reload()
      await lost.waitFor()
      assert.match(await lost.innerText(), texts.oldAddress)
      assert.equal(await page.getByRole('heading', { name: texts.welcome }).count(), 0)
      await page.screenshot({ path: join(shots, `restart-old-address-${lang}.png`) })

      // The new address opened in the same tab.
      // The page loads itself again on the new token.
      const loaded = page.waitForEvent('load')
      await page.evaluate((url) => { location.href = url }, second.url)
      await loaded
      assert.equal(await page.evaluate(() => performance.getEntriesByType('navigation')[0].type), 'reload')
      assert.equal(new URL(page.url()).hash, `#t=${second.token}`)
      await ready(page)
      await until(async () => (await model.innerText()).trim() === 'kept-model', 'the kept provider')
      assert.equal(await lost.count(), 0)
      await message.fill('after the restart')
      assert.equal(await send.isEnabled(), true)
      await page.screenshot({ path: join(shots, `restart-new-address-${lang}.png`) })
    } finally {
      await context.close()
      if (second) await second.stop()
      else await first.stop()
    }
  })
}

// A server reached through a tunnel has no display: the real zenity cannot
// open, which must not pass for the user's cancel. The page says why and
// saves into the downloads folder (here one with a Chinese name, as
// user-dirs.dirs names it) when asked, saying where.
test('saving without a display says why and offers the downloads folder', async () => {
  const home = mkdtempSync(join(tmpdir(), 'norvel-home-'))
  mkdirSync(join(home, '.config'))
  writeFileSync(join(home, '.config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/下载"\n')
  const norvel = await startNorvel({
    env: { NORVEL_SAVE_DIALOG: '', DISPLAY: '', WAYLAND_DISPLAY: '', HOME: home, XDG_CONFIG_HOME: join(home, '.config') },
  })
  // A downloads folder below a file cannot be made.
  writeFileSync(join(home, 'blocked'), 'a file')
  const runs = [
    ['zh-CN', '无法打开保存对话框：没有可用的图形显示', '保存到下载文件夹', `已保存到下载文件夹：${home}/下载/report.txt`,
      `无法保存到下载文件夹：${home}/blocked/下载 · `],
    ['en-US', 'Could not open the save dialog: no graphical display is available here', 'Save to Downloads',
      `Saved to the Downloads folder: ${home}/下载/report (2).txt`, `Could not save to the Downloads folder: ${home}/blocked/下载 · `],
  ]
  const downloadsIn = (dir) => writeFileSync(join(home, '.config', 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="$HOME/${dir}"\n`)
  try {
    for (const [locale, why, offer, saved, refused] of runs) {
      const { context, page, errors } = await openPage(norvel, locale)
      try {
        await until(async () => (await page.locator('textarea.message').getAttribute('readonly')) === null, 'the end of start-up')
        writeFileSync(join(norvel.workspace, 'report.txt'), 'the report')
        await page.locator('.toolbar button.icon').first().click()
        await page.locator('.tool-row', { hasText: locale === 'zh-CN' ? '工作区文件' : 'Workspace files' }).click()
        const row = page.locator('.file-row', { hasText: 'report.txt' })
        await row.getByRole('button').click()
        const alert = page.locator('.alert')
        await until(async () => (await alert.count()) === 1, 'the failed save')
        assert.equal((await alert.locator('.alert-text').innerText()).trim(), why)
        await page.screenshot({ path: join(shots, `save-no-display-${locale.slice(0, 2)}.png`) })
        await alert.getByRole('button', { name: offer }).click()
        await until(async () => (await page.locator('.alert.done .alert-text').count()) === 1, 'the saved file')
        assert.equal((await page.locator('.alert.done .alert-text').innerText()).trim(), saved)
        await page.screenshot({ path: join(shots, `save-downloads-${locale.slice(0, 2)}.png`) })

        // A folder that cannot take it: what failed and where, then why.
        downloadsIn('blocked/下载')
        await row.getByRole('button').click()
        await until(async () => (await alert.locator('.alert-text').innerText()).trim() === why, 'the failed save again')
        await alert.getByRole('button', { name: offer }).click()
        await until(async () => (await alert.locator('.alert-text').innerText()).trim() !== why, 'the refused save')
        const text = (await alert.locator('.alert-text').innerText()).trim()
        assert.ok(text.startsWith(refused) && text.length > refused.length, text)
        // The system's reason in the page's language.
        if (locale === 'zh-CN') assert.equal(text.slice(refused.length), '路径中有一项不是文件夹')
        assert.equal(await page.locator('.alert.done').count(), 0)
        await page.screenshot({ path: join(shots, `save-downloads-refused-${locale.slice(0, 2)}.png`) })
        downloadsIn('下载')
        assert.deepEqual(errors, [])
      } finally {
        await context.close()
      }
    }
    assert.equal(readFileSync(join(home, '下载', 'report.txt'), 'utf8'), 'the report')
    assert.equal(readFileSync(join(home, '下载', 'report (2).txt'), 'utf8'), 'the report')
  } finally {
    await norvel.stop()
    rmSync(home, { recursive: true, force: true })
  }
})
