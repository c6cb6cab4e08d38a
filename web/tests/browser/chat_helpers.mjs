// What the chat tests share: a page whose socket to the shell is watched
// (frames sent and received, some held back on request), waiting, and
// screenshots.
import { join } from 'node:path'
import { mkdirSync } from 'node:fs'
import { deflateSync } from 'node:zlib'
import net from 'node:net'
import { screenshotDir, until, startNorvel, launchBrowser } from './harness.mjs'
import { startFakeModel } from './fake_model.mjs'

export { until }

export const shots = screenshotDir()
mkdirSync(shots, { recursive: true })


export async function shot(page, name) {
  await page.screenshot({ path: join(shots, `${name}.png`), animations: 'disabled' })
}

// The choices the shell keeps for the page, and the new chat's draft: what a
// new person has none of.
const PAGE_KEYS = [
  'mobile-agent-prefs', 'mobile-approval', 'mobile-auto-read', 'mobile-language', 'mobile-last-chat', 'mobile-mcp',
  'mobile-model',
]
const FRESH_PAGE_STATE = [
  ...PAGE_KEYS.map((key) => ({ store: 'local', key, value: null })),
  { store: 'text', key: '', value: null },
  { store: 'assets', key: '', value: null },
]
const RESET_ID = 2e9

// Opens the page with its socket routed through the test: `sent` holds the
// kernel frames the page sent, `frames` those it received; `hold` may keep
// some kernel frames back until `release`; `rewrite` may change a frame the
// page sends; `inject` sends a kernel frame as if the page had; `kept` holds
// the page's writes to its store that the shell has answered; `holdSent` may
// keep some of the page's messages back until `releaseSent`; `host` holds the
// types of the shell's own messages, `closed` whether it closed the socket. The shell
// keeps the page's choices for every browser, so a new context starts as a
// new person's page unless keepPageState is given.
export async function openPage(browser, url, { locale = 'zh-CN', viewport = { width: 390, height: 844 }, colorScheme = 'light', init, keepPageState = false } = {}) {
  const context = await browser.newContext({ locale, viewport, colorScheme })
  if (init) await context.addInitScript(init)
  const page = await context.newPage()
  const ipc = {
    sent: [], frames: [], held: [], hold: null, rewrite: null, server: null, client: null, injected: 0, kept: [],
    heldSent: [], holdSent: null, host: [], closed: false,
  }
  const errors = []
  const sentAt = new WeakMap()
  let fresh = !keepPageState
  let reading = null
  page.on('pageerror', (e) => errors.push(e.message))
  await page.routeWebSocket(/\/ipc$/, (ws) => {
    const server = ws.connectToServer()
    ipc.server = server
    ipc.client = ws
    ipc.closed = false
    // A close handler takes over passing the close on to the page.
    server.onClose((code, reason) => {
      ipc.closed = true
      ws.close({ code, reason })
    })
    // The writes of this socket's calls, by call id, until answered.
    const writing = new Map()
    ws.onMessage((m) => {
      try {
        const msg = JSON.parse(String(m))
        if (msg.type === 'invoke' && msg.cmd === 'page_write') writing.set(msg.id, msg.args?.writes ?? [])
        // The first read of the page's state waits for the reset.
        if (fresh && msg.cmd === 'page_state') {
          fresh = false
          reading = m
          server.send(JSON.stringify({ type: 'invoke', id: RESET_ID, cmd: 'page_write', args: { writes: FRESH_PAGE_STATE } }))
          return
        }
        if (msg.cmd === 'kernel_send') {
          let frame = JSON.parse(msg.args.frame)
          // A test may change a frame on its way, as a stand-in for a
          // setting the page does not offer.
          const changed = ipc.rewrite?.(frame)
          if (changed) {
            frame = changed
            msg.args.frame = JSON.stringify(frame)
            m = JSON.stringify(msg)
          }
          sentAt.set(frame, ipc.frames.length)
          ipc.sent.push(frame)
        }
        if (ipc.holdSent?.(msg)) {
          ipc.heldSent.push(m)
          return
        }
      } catch {}
      server.send(m)
    })
    server.onMessage((m) => {
      let frame = null
      try {
        const msg = JSON.parse(String(m))
        if (msg.type === 'result' && msg.id === RESET_ID) {
          if (!msg.ok) errors.push(`page state reset: ${msg.error}`)
          server.send(reading)
          return
        }
        if (msg.type === 'result' && writing.has(msg.id)) {
          if (msg.ok) ipc.kept.push(...writing.get(msg.id))
          writing.delete(msg.id)
        }
        if (msg.type === 'event' && msg.event === 'kernel-frame') frame = JSON.parse(msg.payload)
        else if (msg.type !== 'result' && msg.type !== 'event') ipc.host.push(msg.type)
      } catch {}
      if (frame && ipc.hold && ipc.hold(frame)) {
        ipc.held.push(m)
        return
      }
      if (frame) ipc.frames.push(frame)
      ws.send(m)
    })
  })
  ipc.release = () => {
    ipc.hold = null
    for (const m of ipc.held.splice(0)) {
      try {
        ipc.frames.push(JSON.parse(JSON.parse(String(m)).payload))
      } catch {}
      ipc.client.send(m)
    }
  }
  ipc.releaseSent = () => {
    ipc.holdSent = null
    for (const m of ipc.heldSent.splice(0)) ipc.server.send(m)
  }
  ipc.inject = (frame) => {
    ipc.injected++
    ipc.server.send(
      JSON.stringify({ type: 'invoke', id: 1e9 + ipc.injected, cmd: 'kernel_send', args: { frame: JSON.stringify(frame) } }),
    )
  }
  ipc.sentMethod = (method) => ipc.sent.filter((f) => f.method === method)
  // The kernel's answer to a request the page sent (ids start again at 1
  // after a reload, so only later frames count).
  ipc.resultOf = (request) =>
    ipc.frames.slice(sentAt.get(request) ?? 0).find((f) => f.id === request.id && !f.method)?.result
  await page.goto(url)
  return { context, page, ipc, errors }
}

// Waits until the shell has kept a value the page wrote: what a reload must
// find has to have reached the shell before the page goes.
export async function shellKept(ipc, store, key, value) {
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b)
  await until(() => ipc.kept.some((w) => w.store === store && w.key === key && same(w.value, value)), `the shell to keep ${store} ${key}`)
}

export async function ready(page) {
  const message = page.locator('textarea.message')
  await until(async () => (await message.getAttribute('readonly')) === null, 'the message field to open')
}

// The contrast of every visible text against the background behind it, and
// of the borders of text fields against theirs (WCAG AA: 4.5 and 3).
export async function contrastFailures(page) {
  return page.evaluate(() => {
    const parse = (c) => {
      const m = /rgba?\(([^)]+)\)/.exec(c)
      if (!m) return null
      const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number)
      return { r, g, b, a }
    }
    const lum = ({ r, g, b }) => {
      const f = (v) => {
        v /= 255
        return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4
      }
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b)
    }
    const ratio = (x, y) => {
      const [a, b] = [lum(x), lum(y)].sort((p, q) => q - p)
      return (a + 0.05) / (b + 0.05)
    }
    const over = (top, bottom) => ({
      r: top.r * top.a + bottom.r * (1 - top.a),
      g: top.g * top.a + bottom.g * (1 - top.a),
      b: top.b * top.a + bottom.b * (1 - top.a),
      a: 1,
    })
    const background = (el) => {
      const layers = []
      for (let e = el; e; e = e.parentElement) {
        const c = parse(getComputedStyle(e).backgroundColor)
        if (c && c.a > 0) {
          layers.push(c)
          if (c.a >= 1) break
        }
      }
      let color = { r: 255, g: 255, b: 255, a: 1 }
      for (const l of layers.reverse()) color = over(l, color)
      return color
    }
    const hidden = (el) => {
      for (let e = el; e; e = e.parentElement) {
        const s = getComputedStyle(e)
        if (s.display === 'none' || s.visibility === 'hidden' || Number(s.opacity) === 0) return true
        if (e.matches?.(':disabled') || e.getAttribute?.('aria-disabled') === 'true') return true
      }
      const r = el.getBoundingClientRect()
      return r.width === 0 || r.height === 0 || r.bottom < 0 || r.top > innerHeight
    }
    const failures = []
    for (const el of document.querySelectorAll('body *')) {
      if (el.closest('svg, .markdown pre, iframe')) continue
      const own = Array.from(el.childNodes).some((n) => n.nodeType === 3 && n.textContent.trim())
      const field = el.matches('input:not([type=checkbox]):not([type=file]), textarea, select')
      if (!own && !field) continue
      if (hidden(el)) continue
      const s = getComputedStyle(el)
      const fg = parse(s.color)
      const bg = background(el)
      if (own) {
        const r = ratio(over(fg, bg), bg)
        if (r < 4.5) failures.push(`${el.tagName.toLowerCase()}.${el.className} "${el.textContent.trim().slice(0, 30)}" text ${r.toFixed(2)}`)
      }
      if (field) {
        const border = parse(s.borderTopColor)
        const outside = background(el.parentElement)
        const r = border ? ratio(over(border, outside), outside) : 0
        if (r < 3) failures.push(`${el.tagName.toLowerCase()}.${el.className} border ${r.toFixed(2)}`)
      }
    }
    return failures
  })
}

// A w×h PNG of a colour gradient.
export function makePNG(w, h) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
    return c >>> 0
  })
  const crc = (buf) => {
    let c = 0xffffffff
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8)
    return (c ^ 0xffffffff) >>> 0
  }
  const chunkOf = (type, data) => {
    const len = Buffer.alloc(4)
    len.writeUInt32BE(data.length)
    const body = Buffer.concat([Buffer.from(type), data])
    const sum = Buffer.alloc(4)
    sum.writeUInt32BE(crc(body))
    return Buffer.concat([len, body, sum])
  }
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(w, 0)
  ihdr.writeUInt32BE(h, 4)
  ihdr[8] = 8
  ihdr[9] = 2
  const rows = []
  for (let y = 0; y < h; y++) {
    const row = Buffer.alloc(1 + w * 3)
    for (let x = 0; x < w; x++) {
      row[1 + x * 3] = Math.round((255 * x) / w)
      row[2 + x * 3] = Math.round((255 * y) / h)
      row[3 + x * 3] = 200
    }
    rows.push(row)
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunkOf('IHDR', ihdr),
    chunkOf('IDAT', deflateSync(Buffer.concat(rows))),
    chunkOf('IEND', Buffer.alloc(0)),
  ])
}

// What one suite runs on: a fake model, norvel (started with the given
// options) and the browser, started once. stop() answers norvel's exit.
export async function startSuite(norvelOptions = {}) {
  const suite = {}
  suite.stop = async () => {
    await suite.browser?.close()
    const r = await suite.norvel?.stop()
    await suite.model?.close()
    return r
  }
  // What started is stopped when a later part does not start.
  try {
    suite.model = await startFakeModel()
    suite.norvel = await startNorvel(norvelOptions)
    suite.browser = (await launchBrowser()).browser
  } catch (e) {
    await suite.stop()
    throw e
  }
  return suite
}

// Start-up opens a new chat unless the page chose another since (an init
// script of the page).
export function newChatAtStart() {
  try {
    if (localStorage.getItem('mobile-last-chat') === null) localStorage.setItem('mobile-last-chat', '')
  } catch {}
}

// Creates a local provider of the fake model the way the page would, and
// reloads the page so that it lists it.
export async function addLocalProvider(page, ipc, base, models = ['fake-chat']) {
  await ready(page)
  ipc.inject({
    jsonrpc: '2.0', id: 900, method: 'provider/create',
    params: { name: 'Local', baseUrl: base, models, type: 'local', apiProtocol: 'chat-completions', enabled: true },
  })
  await until(() => ipc.frames.find((f) => f.id === 900 && f.result), 'the provider')
  await page.reload()
  await ready(page)
}

// From the chat, through the settings, to the agent page.
export async function openAgentPage(page) {
  await page.getByRole('button', { name: '会话历史' }).click()
  await page.getByRole('button', { name: '设置' }).click()
  await page.getByRole('button', { name: /多模态、邮箱与技能/ }).click()
  await page.getByRole('heading', { name: '本机 Agent' }).waitFor()
  // The page takes nothing while it loads the mail accounts.
  await until(() => page.locator('input.skill-file').isEnabled(), 'the agent page to load')
}

// Holds a loopback port as another program would; answers its release.
export async function holdPort(port) {
  const server = net.createServer()
  await new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(port, '127.0.0.1', resolve)
  })
  return () => new Promise((r) => server.close(r))
}
