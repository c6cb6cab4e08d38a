// node run.mjs [FILE...]: runs the browser test files (by default every
// *.test.mjs beside this one), one after another, each in node's test
// runner of its own and with a limit (NORVEL_BROWSER_FILE_LIMIT seconds).
// A file still running at its limit is stopped with everything it started
// (the app, Chromium, peers), and so is whatever a file leaves running when
// it ends: the run always ends, and it names every file that failed.
import { spawn } from 'node:child_process'
import { randomUUID } from 'node:crypto'
import { readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { basename, dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const files = process.argv.length > 2
  ? process.argv.slice(2)
  : readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort().map((f) => join(here, f))
// A generous bound that only keeps a stuck file from holding the run.
const limitSeconds = Number(process.env.NORVEL_BROWSER_FILE_LIMIT || 600)
const graceMs = 10_000

// The processes that carry mark in their environment, and everything below
// them and below root (a child that set its own environment carries none).
function processesOf(mark, root) {
  const parent = new Map()
  const found = new Set()
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    const pid = Number(name)
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'latin1')
      parent.set(pid, Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]))
      if (readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(mark)) found.add(pid)
    } catch {
      // Ended meanwhile.
    }
  }
  if (root) found.add(root)
  for (let grew = true; grew; ) {
    grew = false
    for (const [pid, ppid] of parent) {
      if (!found.has(pid) && found.has(ppid)) {
        found.add(pid)
        grew = true
      }
    }
  }
  found.delete(process.pid)
  return [...found]
}

function signal(pids, sig) {
  for (const pid of pids) {
    try {
      process.kill(pid, sig)
    } catch {
      // Already gone.
    }
  }
}

const alive = (pid) => {
  try {
    // A zombie has ended: only its parent's wait is left.
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'latin1'))
  } catch {
    return false
  }
}

// SIGTERM to all of them, SIGKILL to what is left after the grace time.
// Answers the commands of those it found.
async function stopAll(mark, root) {
  const pids = processesOf(mark, root)
  const names = pids.map((pid) => {
    try {
      return readFileSync(`/proc/${pid}/comm`, 'latin1').trim()
    } catch {
      return '?'
    }
  })
  signal(pids, 'SIGTERM')
  const end = Date.now() + graceMs
  while (pids.some(alive) && Date.now() < end) await new Promise((r) => setTimeout(r, 100))
  signal(pids.filter(alive), 'SIGKILL')
  return names
}

let current = null
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, async () => {
    if (current) await stopAll(current.mark, current.pid)
    process.exit(128 + { SIGHUP: 1, SIGINT: 2, SIGTERM: 15 }[sig])
  })
}

function runFile(file) {
  const mark = `NORVEL_BROWSER_TEST_RUN=${randomUUID()}`
  const [key, value] = mark.split('=')
  const started = Date.now()
  // A runner of its own, also where this one runs inside a test file.
  const env = { ...process.env, [key]: value }
  delete env.NODE_TEST_CONTEXT
  const child = spawn(process.execPath, ['--test', file], { stdio: 'inherit', env })
  current = { mark, pid: child.pid }
  return new Promise((resolve) => {
    let stopped = false
    const timer = setTimeout(async () => {
      stopped = true
      console.error(`${basename(file)}: still running after ${limitSeconds} s; stopping it and all it started`)
      const names = await stopAll(mark, child.pid)
      console.error(`${basename(file)}: stopped ${names.join(', ')}`)
    }, limitSeconds * 1000)
    child.on('exit', async (code, sig) => {
      clearTimeout(timer)
      const left = await stopAll(mark, 0)
      if (left.length > 0) console.error(`${basename(file)}: left running when it ended, now stopped: ${left.join(', ')}`)
      current = null
      const seconds = Math.round((Date.now() - started) / 1000)
      let failure = ''
      if (stopped) failure = `did not end within ${limitSeconds} s`
      else if (code !== 0) failure = sig ? `ended by ${sig}` : `exit ${code}`
      resolve({ file: basename(file), seconds, failure })
    })
  })
}

const results = []
for (const file of files) results.push(await runFile(file))
const failed = results.filter((r) => r.failure)
console.log('\nbrowser test files:')
for (const r of results) console.log(`  ${r.failure ? 'FAIL' : 'ok  '} ${r.file} (${r.seconds} s)${r.failure ? `: ${r.failure}` : ''}`)
if (process.env.STEP_NOTE && failed.length > 0) {
  writeFileSync(process.env.STEP_NOTE, failed.map((r) => `${r.file}: ${r.failure}\n`).join(''))
}
console.log(`files: ${results.length - failed.length} passed, ${failed.length} failed`)
process.exit(failed.length > 0 ? 1 : 0)
