// Starts the real norvel (with the real kernel) and a headless Chromium for
// the browser tests. Nothing leaves the loopback address.
import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync, chmodSync, existsSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import http from 'node:http'
import { chromium } from 'playwright-core'

const here = new URL('.', import.meta.url).pathname
const root = resolve(here, '../../..')

export function norvelBinary() {
  const dir = process.env.NORVEL_BUILD_DIR || join(root, 'build')
  const bin = join(dir, 'shell', 'norvel')
  if (!existsSync(bin)) throw new Error(`norvel not built at ${bin} (set NORVEL_BUILD_DIR)`)
  return bin
}

// A loopback release feed and code-hosting service.
// pageFeedStatus answers requests that carry an Origin (the page's own
// fetch) differently from the kernel's.
export async function startReleaseServer({
  feedTag = 'v3.16.0',
  latestTag = '',
  feedStatus = 200,
  pageFeedStatus = feedStatus,
} = {}) {
  const hits = []
  const server = http.createServer((req, res) => {
    hits.push(`${req.method} ${req.url}${req.headers.origin ? ' (page)' : ''}`)
    if (req.url === '/downloads/latest.json') {
      res.writeHead(req.headers.origin ? pageFeedStatus : feedStatus, {
        'content-type': 'application/json',
        'access-control-allow-origin': '*',
      })
      res.end(JSON.stringify({ tag_name: feedTag }))
      return
    }
    if (req.url === '/o/r/releases/latest') {
      if (latestTag) {
        res.writeHead(302, { location: `${base()}/o/r/releases/tag/${latestTag}` })
      } else {
        res.writeHead(404)
      }
      res.end()
      return
    }
    res.writeHead(404)
    res.end()
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  const base = () => `http://127.0.0.1:${server.address().port}`
  return { base: base(), hits, close: () => new Promise((r) => server.close(r)) }
}

// Starts norvel; resolves with its page URL once it printed its line. Given
// the dir of an earlier run, it starts again on that run's data. With
// keptPort it listens where the data's kept port says, as a user's start
// does, instead of on any free port.
export async function startNorvel({ env = {}, args = [], dir: given = '', keptPort = false } = {}) {
  const dir = given || mkdtempSync(join(tmpdir(), 'norvel-browser-'))
  const openerLog = join(dir, 'opened.txt')
  const opener = join(dir, 'opener.sh')
  writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openerLog}'\n`)
  chmodSync(opener, 0o755)
  // The save dialog answers the path in saveAnswer (empty: cancelled).
  const saveAnswer = join(dir, 'save-answer.txt')
  const dialog = join(dir, 'dialog.sh')
  writeFileSync(
    dialog,
    `#!/bin/sh\nprintf '%s\\n' "$1" >> '${join(dir, 'dialogs.txt')}'\n` +
      `[ -s '${saveAnswer}' ] || exit 1\ncat '${saveAnswer}'\n`,
  )
  chmodSync(dialog, 0o755)
  const child = spawn(
    norvelBinary(),
    [...(keptPort ? [] : ['--port', '0']), '--data-dir', join(dir, 'data'), '--cache-dir', join(dir, 'cache'), ...args],
    {
      // The share inbox is the run's own, never the user's.
      env: {
        ...process.env,
        NORVEL_URL_OPENER: opener,
        NORVEL_SAVE_DIALOG: dialog,
        NORVEL_APP_GROUP_DIR: join(dir, 'group'),
        ...env,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    },
  )
  let stderr = ''
  child.stderr.on('data', (d) => (stderr += d))
  const url = await new Promise((resolveURL, reject) => {
    let out = ''
    child.stdout.on('data', (d) => {
      out += d
      const m = /Norvel is running at (\S+)/.exec(out)
      if (m) resolveURL(m[1])
    })
    child.on('exit', (code) => reject(new Error(`norvel exited (${code}): ${stderr}`)))
  })
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })))
  return {
    url,
    dir,
    openerLog,
    // The addresses the opener was given, whole lines only: the file exists
    // before the opener has written its line.
    opened: () => (existsSync(openerLog) ? readFileSync(openerLog, 'utf8').split('\n').slice(0, -1) : []),
    saveAnswer,
    workspace: join(dir, 'data', 'workspace'),
    origin: new URL(url).origin,
    token: new URL(url).hash.replace(/^#t=/, ''),
    stderr: () => stderr,
    async stop() {
      child.kill('SIGTERM')
      const r = await exited
      rmSync(dir, { recursive: true, force: true })
      return r
    },
    // Stops it as the user does (SIGTERM) and keeps its data for a restart.
    async terminate() {
      child.kill('SIGTERM')
      return exited
    },
    // Ends the process at once, as a crash would, and keeps its data.
    async kill() {
      child.kill('SIGKILL')
      return exited
    },
  }
}

// Playwright gives every launch a fresh profile directory of its own.
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: process.env.NORVEL_CHROMIUM || '/usr/bin/chromium',
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  })
  return {
    browser,
    async close() {
      await browser.close()
    },
  }
}

export const screenshotDir = () => {
  const dir = process.env.NORVEL_SCREENSHOTS || join(tmpdir(), 'norvel-screenshots')
  return dir
}

// Starts the parts (promises) side by side and answers them in order. When
// one does not start, it stops those that did (their stop() or close())
// before it fails with that one's error: a set-up that fails leaves nothing
// running that would keep the test file from ending.
export async function startAll(parts) {
  const started = await Promise.allSettled(parts)
  const failed = started.find((r) => r.status === 'rejected')
  if (!failed) return started.map((r) => r.value)
  await Promise.allSettled(
    started.filter((r) => r.status === 'fulfilled').map(({ value: v }) => (v?.stop ?? v?.close)?.call(v)),
  )
  throw failed.reason
}

// Polls fn until it answers something truthy.
export async function until(fn, what, ms = 15000) {
  const end = Date.now() + ms
  for (;;) {
    const v = await fn()
    if (v) return v
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}
