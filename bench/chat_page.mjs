// The chat page's own costs in headless Chromium: a streamed delta from its
// kernel frame arriving to the DOM showing it, and opening a chat of 2,000
// items from its snapshot to the laid-out timeline, each against an empty
// chat in the same run. The page is served by the real norvel; its socket is
// answered by this script, so only the page is measured.
// Usage: node bench/chat_page.mjs [items=2000] [deltas=400]
import { fileURLToPath } from 'node:url'
import { dirname, join } from 'node:path'

const root = join(dirname(fileURLToPath(import.meta.url)), '..')
const harness = await import(join(root, 'web', 'tests', 'browser', 'harness.mjs'))

const ITEMS = Number(process.argv[2] || 2000)
const DELTAS = Number(process.argv[3] || 400)
const SESSION = 's_1'
const TURN = 't_live'

// A stored chat of n items: user messages, model calls, tool steps and
// Markdown replies, in the proportions of a working session.
function history(n) {
  const items = []
  for (let i = 0; items.length < n; i++) {
    items.push({ id: `u${i}`, kind: 'userMessage', text: `Question ${i}: how do I read the report of week ${i}?` })
    items.push({ id: `l${i}`, kind: 'llm', thinkMs: 1200, preparationMs: 40, firstByteMs: 300, text: 'Looking at the files.' })
    items.push({
      id: `c${i}`, kind: 'toolCall', toolName: 'read_file', toolArgs: '{"path":"report.md"}',
      toolResult: `# Week ${i}\n` + 'line of the report\n'.repeat(8),
    })
    items.push({
      id: `a${i}`, kind: 'agentMessage',
      text: `Here is **week ${i}**:\n\n- sales rose by ${i % 7}%\n- see [the report](report-${i}.docx)\n\n\`\`\`\ncode ${i}\n\`\`\``,
    })
  }
  return items.slice(0, n)
}

function answerFor(frame, snapshot) {
  switch (frame.method) {
    case 'initialize':
      return { version: '3.15.18', dataHome: '/data/private', tools: [] }
    case 'provider/list':
      return {
        providers: [
          { id: 1, name: 'Bench', type: 'local', baseUrl: 'http://127.0.0.1:1/v1', models: ['m'], enabled: true, apiKeySet: false, apiKeyOptional: true },
        ],
      }
    case 'search/list':
      return { engines: [] }
    case 'session/list':
      return { sessions: [{ id: SESSION, title: 'Bench', updatedAt: '2026-01-01T00:00:00Z', turnCount: 1 }] }
    case 'session/resume':
      return { sessionId: SESSION, providerId: 1, model: 'm', reasoningEffort: '', tools: [], workspace: '/data/workspace', turnId: TURN }
    case 'session/snapshot':
      return snapshot
    case 'session/work':
      return { goal: null, pending: [], queuedRequestIds: [] }
    default:
      return {}
  }
}

const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b)
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))]
}

// Marks, in the page, when an armed message arrives and when the DOM shows
// its effect (after the page's own updates and the layout that follows).
// The page reads each message with JSON.parse first; the test's socket
// routing replaces WebSocket itself, so that is where arrival is seen.
function probe() {
  const parse = JSON.parse
  window.__bench = { armed: null, results: [] }
  JSON.parse = function (text, reviver) {
    const armed = window.__bench.armed
    if (armed && typeof text === 'string' && text.includes(armed.match)) {
      window.__bench.armed = null
      const t0 = performance.now()
      // The first microtask runs before the page's own update, which is
      // queued while the message is handled; the second one after it.
      queueMicrotask(() =>
        queueMicrotask(() => {
          const js = performance.now() - t0
          const el = document.querySelector(armed.selector)
          void el?.getBoundingClientRect()
          const dom = performance.now()
          requestAnimationFrame(() => {
            window.__bench.results.push({ js, dom: dom - t0, frame: performance.now() - t0, found: !!el })
            armed.done()
          })
        }),
      )
    }
    return parse.call(this, text, reviver)
  }
  // Arms for the next message holding `match`; window.__measured then
  // settles once its effect is shown.
  window.__arm = (selector, match) => {
    window.__measured = new Promise((done) => (window.__bench.armed = { selector, match, done }))
  }
}

async function run(browser, norvel, n) {
  const live = { id: 'live', kind: 'agentMessage', text: 'Streaming', turnId: TURN }
  const snapshot = { items: history(n), liveItems: [live], turnId: TURN }
  const context = await browser.newContext({ viewport: { width: 390, height: 844 } })
  await context.addInitScript(probe)
  await context.addInitScript((id) => localStorage.setItem('mobile-last-chat', id), SESSION)
  const page = await context.newPage()
  page.on('pageerror', (e) => console.error('page error:', e.message))
  let client
  let listener = 0
  let opened
  const snapshotArmed = new Promise((r) => (opened = r))
  const event = (frame) =>
    JSON.stringify({ type: 'event', event: 'kernel-frame', listener, payload: JSON.stringify(frame) + '\n' })
  await page.routeWebSocket(/\/ipc$/, (ws) => {
    client = ws
    ws.onMessage(async (m) => {
      const msg = JSON.parse(String(m))
      if (msg.token !== undefined) return ws.send(JSON.stringify({ type: 'ready', releaseFeed: '' }))
      const result = (value) => ws.send(JSON.stringify({ type: 'result', id: msg.id, ok: true, value }))
      if (msg.cmd === 'plugin:event|listen') return result((listener = 7))
      if (msg.cmd === 'kernel_start') return result('/data/workspace')
      if (msg.cmd !== 'kernel_send') return result(null)
      result(null)
      const frame = JSON.parse(msg.args.frame)
      if (frame.id === undefined || !frame.method) return
      if (frame.method === 'session/snapshot') {
        await page.evaluate(() => window.__arm('[data-reply-id="live"]', 'liveItems'))
        opened()
      }
      ws.send(event({ jsonrpc: '2.0', id: frame.id, result: answerFor(frame, snapshot) }))
    })
  })
  await page.goto(norvel.url)
  await snapshotArmed
  await page.evaluate(() => window.__measured)
  const open = (await page.evaluate(() => window.__bench.results.pop())).frame
  await page.waitForSelector('[data-reply-id="live"]')

  const deltas = []
  for (let i = 0; i < DELTAS; i++) {
    await page.evaluate((m) => window.__arm('[data-reply-id="live"]', m), `word${i} `)
    client.send(event({ jsonrpc: '2.0', method: 'item/delta', params: { sessionId: SESSION, turnId: TURN, itemId: 'live', delta: ` word${i} **b**` } }))
    await page.evaluate(() => window.__measured)
    deltas.push(await page.evaluate(() => window.__bench.results.pop()))
  }
  const shown = await page.locator('[data-reply-id="live"]').innerText()
  if (!shown.includes(`word${DELTAS - 1}`)) throw new Error('the last delta was not shown')
  const entries = await page.locator('.entry').count()
  await context.close()
  return { open, js: deltas.map((d) => d.js), deltas: deltas.map((d) => d.dom), frames: deltas.map((d) => d.frame), entries }
}

const norvel = await harness.startNorvel()
const { browser, close } = await harness.launchBrowser()
try {
  // One warm-up so that both measured runs start from compiled code.
  await run(browser, norvel, 50)
  const empty = await run(browser, norvel, 0)
  const full = await run(browser, norvel, ITEMS)
  const fmt = (x) => `${x.toFixed(2)} ms`
  const line = (name, e, f) => console.log(`${name.padEnd(28)} empty ${fmt(e).padStart(10)}   ${ITEMS} items ${fmt(f).padStart(10)}   ratio ${(f / e).toFixed(2)}`)
  console.log(`chat page, ${DELTAS} deltas; ${full.entries} blocks shown for ${ITEMS} items`)
  line('open (snapshot to layout)', empty.open, full.open)
  for (const p of [50, 99]) {
    line(`delta p${p} (frame to DOM)`, percentile(empty.deltas, p), percentile(full.deltas, p))
  }
  line('delta p50 (script only)', percentile(empty.js, 50), percentile(full.js, 50))
  line('delta p99 (to next frame)', percentile(empty.frames, 99), percentile(full.frames, 99))
  console.log(`aims: a delta within one frame (16 ms) at p99, open under 1000 ms`)
} finally {
  await close()
  await norvel.stop()
}
