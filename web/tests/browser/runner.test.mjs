// The runner of the browser test files (run.mjs) ends whatever a file does:
// a file whose peer cannot start ends by itself, one that never ends is
// stopped at its limit, and neither leaves anything it started running.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { randomUUID } from 'node:crypto'
import { readdirSync, readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const fixtures = join(here, '..', 'fixtures', 'browser_runner')

// The processes whose environment holds mark.
function running(mark) {
  const out = []
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    try {
      if (readFileSync(`/proc/${name}/environ`, 'latin1').split('\0').includes(mark)) {
        out.push(`${name} ${readFileSync(`/proc/${name}/comm`, 'latin1').trim()}`)
      }
    } catch {
      // Ended meanwhile.
    }
  }
  return out
}

const cases = [
  { fixture: 'peer_does_not_start.mjs', limit: 300, failure: 'exit 1', atLimit: false },
  { fixture: 'never_ends.mjs', limit: 20, failure: 'did not end within 20 s', atLimit: true },
]

for (const c of cases) {
  test(`the runner ends ${c.fixture} and what it started`, async () => {
    const probe = randomUUID()
    const child = spawn(process.execPath, [join(here, 'run.mjs'), join(fixtures, c.fixture)], {
      env: { ...process.env, NORVEL_BROWSER_FILE_LIMIT: String(c.limit), NORVEL_RUNNER_PROBE: probe, STEP_NOTE: '' },
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    let out = ''
    child.stdout.on('data', (d) => (out += d))
    child.stderr.on('data', (d) => (out += d))
    const code = await new Promise((r) => child.on('exit', r))
    assert.equal(code, 1, out)
    assert.match(out, new RegExp(`FAIL ${c.fixture} \\(\\d+ s\\): ${c.failure}`))
    assert.match(out, /^files: 0 passed, 1 failed$/m)
    assert.equal(out.includes('still running after'), c.atLimit, out)
    assert.deepEqual(running(`NORVEL_RUNNER_PROBE=${probe}`), [], out)
  })
}
