// The kernel's browser requests against real hosts: the page refuses them
// at once, and a Node host that drives Chromium on a loopback page answers
// them with a screenshot that reaches the model.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { mkdtempSync, rmSync, existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import http from 'node:http'
import { toolReply, textReply } from './fake_model.mjs'
import { openPage, ready, until, startSuite } from './chat_helpers.mjs'

const here = new URL('.', import.meta.url).pathname
const root = resolve(here, '../../..')

let suite

before(async () => {
  suite = await startSuite()
})
after(async () => {
  await suite?.stop()
})

const REFUSAL = 'host browser/request (-32601): Unsupported mobile host request'

test('a browser tool ends at once with the page refusal', async () => {
  const { model, browser, norvel } = suite
  const { context, page, ipc } = await openPage(browser, norvel.url)
  try {
    await ready(page)
    ipc.inject({
      jsonrpc: '2.0', id: 910, method: 'provider/create',
      params: { name: 'Local', baseUrl: model.base, models: ['fake-chat'], type: 'local', apiProtocol: 'chat-completions', enabled: true },
    })
    const provider = await until(() => ipc.frames.find((f) => f.id === 910 && f.result), 'the provider')
    // A chat the page did not open, with the browser tools on.
    ipc.inject({
      jsonrpc: '2.0', id: 911, method: 'session/start',
      params: { model: { providerId: provider.result.id, model: 'fake-chat' }, enableBrowser: true, approvalPolicy: 'bypass' },
    })
    const started = await until(() => ipc.frames.find((f) => f.id === 911 && f.result), 'the chat')
    const sessionId = started.result.sessionId
    assert.ok(started.result.tools.includes('browser_navigate'))
    model.enqueue(toolReply('c1', 'browser_navigate', { url: 'https://example.org' }), textReply(['No browser here.']))
    const begun = Date.now()
    ipc.inject({ jsonrpc: '2.0', id: 912, method: 'turn/start', params: { sessionId, text: 'open example.org' } })
    const done = await until(
      () => ipc.frames.find((f) => f.method === 'turn/completed' && f.params?.sessionId === sessionId),
      'the end of the turn',
      60000,
    )
    // Well before the kernel's own 90-second wait.
    assert.ok(Date.now() - begun < 60000)
    assert.equal(done.params.error, undefined)
    const asked = ipc.frames.find((f) => f.method === 'browser/request')
    assert.deepEqual(ipc.sent.find((f) => f.id === asked.id && f.error), {
      jsonrpc: '2.0', id: asked.id, error: { code: -32601, message: 'Unsupported mobile host request' },
    })
    const chats = model.chats()
    assert.ok(JSON.stringify(chats.at(-1).messages).includes(REFUSAL))
  } finally {
    await context.close()
  }
})

// The kernel driven over standard input and output.
function startKernelHost(dir) {
  const buildDir = process.env.NORVEL_BUILD_DIR || join(root, 'build')
  const bin = join(buildDir, 'kernel', 'norvel-kernel')
  if (!existsSync(bin)) throw new Error(`norvel-kernel not built at ${bin}`)
  const child = spawn(bin, ['--data-dir', join(dir, 'data'), '--cache-dir', join(dir, 'cache')], {
    stdio: ['pipe', 'pipe', 'inherit'],
  })
  const frames = []
  const waiting = []
  let answer = async () => ({ error: { code: -32601, message: 'Unsupported mobile host request' } })
  const send = (frame) => child.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...frame }) + '\n')
  createInterface({ input: child.stdout }).on('line', (line) => {
    const frame = JSON.parse(line)
    frames.push(frame)
    for (const w of waiting.splice(0)) w()
    if (frame.method && frame.id !== undefined) {
      answer(frame).then((reply) => send({ id: frame.id, ...reply }))
    }
  })
  let next = 0
  return {
    frames,
    setAnswer: (fn) => (answer = fn),
    async call(method, params) {
      const id = ++next
      send({ id, method, params })
      const reply = await until(() => frames.find((f) => f.id === id && !f.method), method, 30000)
      if (reply.error) throw new Error(reply.error.message)
      return reply.result
    },
    stop: () =>
      new Promise((r) => {
        child.on('exit', r)
        child.stdin.end()
      }),
  }
}

test('a Node host answers browser requests with Chromium and the screenshot reaches the model', async () => {
  const { model, browser } = suite
  const dir = mkdtempSync(join(tmpdir(), 'norvel-peer-'))
  const site = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' })
    res.end('<title>Peer page</title><body style="background:#2a6"><h1>Hello from the peer</h1><a href="/next">Next</a></body>')
  })
  await new Promise((r) => site.listen(0, '127.0.0.1', r))
  const pageURL = `http://127.0.0.1:${site.address().port}/`
  const context = await browser.newContext({ viewport: { width: 320, height: 240 } })
  const tab = await context.newPage()
  const kernel = startKernelHost(dir)
  const shots = []
  try {
    kernel.setAnswer(async (frame) => {
      if (frame.method !== 'browser/request') return { error: { code: -32601, message: 'Unsupported mobile host request' } }
      const p = frame.params
      if (p.action === 'navigate') {
        await tab.goto(p.url)
        const links = await tab.locator('a').allInnerTexts()
        return { result: { text: `${await tab.title()}\n${links.map((t, i) => `[${i}] ${t}`).join('\n')}` } }
      }
      if (p.action === 'screenshot') {
        const png = (await tab.screenshot()).toString('base64')
        shots.push(png)
        return { result: { text: 'Screenshot of the current page', imageBase64: png, width: 320, height: 240 } }
      }
      return { result: { failed: true, text: `cannot ${p.action}` } }
    })
    const provider = await kernel.call('provider/create', {
      name: 'Local', baseUrl: model.base, models: ['fake-chat'], type: 'local', apiProtocol: 'chat-completions', enabled: true,
    })
    const started = await kernel.call('session/start', {
      model: { providerId: provider.id, model: 'fake-chat' }, enableBrowser: true, approvalPolicy: 'bypass',
    })
    const before = model.chats().length
    model.enqueue(
      toolReply('c1', 'browser_navigate', { url: pageURL }),
      toolReply('c2', 'browser_screenshot', {}),
      textReply(['A green page.']),
    )
    const turn = await kernel.call('turn/start', { sessionId: started.sessionId, text: 'what does the page look like?' })
    const done = await until(
      () => kernel.frames.find((f) => f.method === 'turn/completed' && f.params.turnId === turn.turnId),
      'the end of the turn',
      60000,
    )
    assert.equal(done.params.error, undefined)
    const chats = model.chats().slice(before)
    assert.equal(chats.length, 3)
    assert.ok(JSON.stringify(chats[1].messages).includes('Peer page\\n[0] Next'))
    assert.equal(shots.length, 1)
    assert.equal(Buffer.from(shots[0], 'base64').subarray(1, 4).toString(), 'PNG')
    assert.ok(JSON.stringify(chats[2].messages).includes(`data:image/png;base64,${shots[0]}`))
    assert.ok(!JSON.stringify(chats[1].messages).includes(shots[0]))
  } finally {
    await kernel.stop()
    await context.close()
    await new Promise((r) => site.close(r))
    rmSync(dir, { recursive: true, force: true })
  }
})
