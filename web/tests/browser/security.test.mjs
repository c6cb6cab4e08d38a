// The shell refuses what does not come from its own page: a wrong token, a
// foreign Origin or Host, plugin calls outside the window's grants.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import http from 'node:http'
import { existsSync } from 'node:fs'
import { startNorvel, launchBrowser, startReleaseServer, until } from './harness.mjs'

let norvel
let browser
let feed

before(async () => {
  feed = await startReleaseServer()
  norvel = await startNorvel({ env: { NORVEL_RELEASE_SITE: feed.base } })
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await norvel?.stop()
  await feed?.close()
})

// A raw HTTP request to norvel with the given headers; resolves with the
// status, or 101 when the socket was upgraded.
function rawRequest(path, headers) {
  const { port } = new URL(norvel.url)
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path, headers })
    req.on('upgrade', (_res, socket) => {
      socket.destroy()
      resolve(101)
    })
    req.on('response', (res) => {
      res.resume()
      resolve(res.statusCode)
    })
    req.on('error', reject)
    req.end()
  })
}

const upgrade = (extra) => ({
  Connection: 'Upgrade',
  Upgrade: 'websocket',
  'Sec-WebSocket-Version': '13',
  'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
  ...extra,
})

test('the socket upgrade needs our Host and our Origin', async () => {
  const host = new URL(norvel.url).host
  assert.equal(await rawRequest('/ipc', upgrade({ Host: host, Origin: norvel.origin })), 101)
  assert.equal(await rawRequest('/ipc', upgrade({ Host: host, Origin: 'http://evil.example' })), 403)
  assert.equal(await rawRequest('/ipc', upgrade({ Host: host })), 403)
  assert.equal(await rawRequest('/ipc', upgrade({ Host: host, Origin: `http://localhost:${new URL(norvel.url).port}` })), 403)
  assert.equal(await rawRequest('/ipc', upgrade({ Host: 'evil.example', Origin: norvel.origin })), 403)
  assert.equal(await rawRequest('/', { Host: 'evil.example' }), 403)
  assert.equal(await rawRequest('/', { Host: `localhost:${new URL(norvel.url).port}` }), 403)
  assert.equal(await rawRequest('/', { Host: host }), 200)
  assert.equal(await rawRequest('/no-such-file', { Host: host }), 404)
})

// Runs a bridge session inside the page: connects with the token, makes the
// calls, and reports each answer or the close.
async function inPage(page, token, calls) {
  return page.evaluate(
    async ({ token, calls }) => {
      const ws = new WebSocket(`ws://${location.host}/ipc`)
      const answers = []
      return new Promise((resolve) => {
        let next = 0
        ws.onopen = () => ws.send(JSON.stringify({ token }))
        ws.onclose = (ev) => resolve({ closed: ev.code, reason: ev.reason, answers })
        ws.onmessage = (ev) => {
          const msg = JSON.parse(ev.data)
          if (msg.type === 'result') answers.push(msg)
          if (msg.type === 'ready' || msg.type === 'result') {
            if (next < calls.length) {
              const [cmd, args] = calls[next++]
              ws.send(JSON.stringify({ type: 'invoke', id: next, cmd, args }))
            } else {
              resolve({ closed: 0, answers })
              ws.close()
            }
          }
        }
      })
    },
    { token, calls },
  )
}

test('a wrong token is refused; the right one is served', async () => {
  const context = await browser.browser.newContext()
  const page = await context.newPage()
  await page.goto(`${norvel.origin}/`)
  const wrong = await inPage(page, 'f'.repeat(64), [['kernel_send', { frame: '{}' }]])
  assert.equal(wrong.closed, 1008)
  assert.equal(wrong.reason, 'invalid token')
  assert.deepEqual(wrong.answers, [])
  const none = await inPage(page, '', [])
  assert.equal(none.closed, 1008)
  // The right token, but in a binary frame.
  const binary = await page.evaluate(async (token) => {
    const ws = new WebSocket(`ws://${location.host}/ipc`)
    return new Promise((resolve) => {
      const got = []
      ws.onopen = () => ws.send(new TextEncoder().encode(JSON.stringify({ token })))
      ws.onmessage = (ev) => {
        got.push(JSON.parse(String(ev.data)).type)
        ws.close()
      }
      ws.onclose = (ev) => resolve({ closed: ev.code, reason: ev.reason, got })
    })
  }, norvel.token)
  assert.deepEqual(binary, { closed: 1008, reason: 'invalid token', got: [] })

  const right = await inPage(page, norvel.token, [
    ['kernel_send', { frame: '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}' }],
    ['Kernel_start', {}],
    ['kernel_send', {}],
    ['open_release_page', { tag: 'v1.0.0' }],
    ['open_release_page', { tag: 'v1.0.0', backup: 'yes' }],
    ['open_release_page', { tag: '3.15.18', backup: true }],
    ['open_release_page', { tag: 'v1.0.0\u0000', backup: true }],
    ['kernel_send', { frame: 'ab\u0000cd' }],
  ])
  assert.equal(right.closed, 0)
  const a = right.answers
  assert.deepEqual(a[0], { type: 'result', id: 1, ok: false, error: 'kernel unavailable' })
  assert.equal(a[1].error, 'command Kernel_start not found')
  assert.match(a[2].error, /`frame`.*`kernel_send`/)
  assert.match(a[3].error, /`backup`.*`open_release_page`/)
  assert.match(a[4].error, /`backup`.*`open_release_page`/)
  assert.equal(a[5].error, '无效发布版本')
  assert.equal(a[6].error, 'nul byte found in provided data at position: 6')
  assert.equal(a[7].error, 'nul byte found in provided data at position: 2')
  assert.ok(!existsSync(norvel.openerLog), 'nothing was opened')
  await context.close()
})

test('plugin calls stay inside the window grants', async () => {
  const context = await browser.browser.newContext()
  const page = await context.newPage()
  await page.goto(`${norvel.origin}/`)
  const r = await inPage(page, norvel.token, [
    ['plugin:opener|open_url', { url: 'mailto:someone@example.com' }],
    ['plugin:opener|open_url', { url: 'file:///etc/passwd' }],
    ['plugin:opener|open_url', { url: 'tel:123' }],
    ['plugin:dialog|message', { message: 'hi' }],
    ['plugin:fs|read_file', { path: '/etc/passwd' }],
    ['plugin:device-permissions|speak', { text: 'hi' }],
    ['plugin:event|listen', { event: 'kernel-frame' }],
    ['plugin:opener|open_url', { url: 'https://example.com/page' }],
  ])
  const a = r.answers
  for (const i of [0, 1, 2]) assert.match(a[i].error, /outside the allowed scope/)
  assert.match(a[3].error, /plugin:dialog\|message not allowed/)
  assert.match(a[4].error, /not allowed/)
  assert.match(a[5].error, /speak/)
  assert.match(a[5].error, /device-permissions/)
  assert.equal(a[6].ok, true)
  assert.equal(a[7].ok, true)
  await until(() => norvel.opened().length > 0, 'the opener')
  assert.deepEqual(norvel.opened(), ['https://example.com/page'])
  await context.close()
})

test('the policy lets the page fetch only the release feed beyond its origin', async () => {
  const context = await browser.browser.newContext()
  const page = await context.newPage()
  await page.goto(norvel.url)
  const r = await page.evaluate(async (base) => {
    const attempt = async (url) => {
      try {
        const res = await fetch(url, { credentials: 'omit' })
        return res.status
      } catch {
        return 'blocked'
      }
    }
    return {
      feed: await attempt(`${base}/downloads/latest.json`),
      other: await attempt(`${base}/downloads/other.json`),
      own: await attempt('/index.html'),
    }
  }, feed.base)
  assert.deepEqual(r, { feed: 200, other: 'blocked', own: 200 })
  assert.ok(!feed.hits.some((h) => h.includes('other.json')), 'the blocked request never left the page')
  await context.close()
})

test('the page loads nothing that is missing; its icon is our own and the policy allows it', async () => {
  const context = await browser.browser.newContext()
  const page = await context.newPage()
  const missing = []
  page.on('response', (r) => {
    if (r.status() >= 400) missing.push(`${r.status()} ${r.url()}`)
  })
  await page.goto(norvel.url)
  await page.locator('textarea.message').waitFor()
  const icon = await page.evaluate(async () => {
    const res = await fetch('/favicon.ico')
    const img = new Image()
    const loaded = new Promise((resolve) => {
      img.onload = () => resolve(`${img.naturalWidth}x${img.naturalHeight}`)
      img.onerror = () => resolve('refused')
    })
    img.src = '/favicon.ico'
    return { status: res.status, type: res.headers.get('content-type'), image: await loaded }
  })
  assert.deepEqual(icon, { status: 200, type: 'image/x-icon', image: '32x32' })
  assert.deepEqual(missing, [])
  await context.close()
})

test('no other page may frame ours', async () => {
  const context = await browser.browser.newContext()
  const page = await context.newPage()
  await page.goto(`${feed.base}/downloads/latest.json`)
  await page.setContent('<iframe width="400" height="300"></iframe>')
  await page.evaluate(
    (url) =>
      new Promise((resolve) => {
        const f = document.querySelector('iframe')
        f.onload = resolve
        f.src = url
      }),
    norvel.url,
  )
  // Refused, the frame holds the browser's error page, not ours.
  const frame = page.frames().find((f) => f !== page.mainFrame())
  assert.match(frame.url(), /^chrome-error:/)
  assert.equal(await frame.locator('#app').count(), 0)
  await context.close()
})
