// Time from starting norvel to the page's first "initialize" answer, with
// the browser already running. Usage: node bench/shell_startup.mjs [runs]
// (needs web/node_modules and a built norvel; NORVEL_BUILD_DIR picks the tree).
import { performance } from 'node:perf_hooks'
import { createRequire } from 'node:module'
import { fileURLToPath } from 'node:url'
import { dirname, join } from 'node:path'

const root = join(dirname(fileURLToPath(import.meta.url)), '..')
const require = createRequire(join(root, 'web', 'package.json'))
const harness = await import(join(root, 'web', 'tests', 'browser', 'harness.mjs'))

const runs = Number(process.argv[2] || 5)
const browser = await harness.launchBrowser()
const times = []
for (let i = 0; i < runs; i++) {
  const context = await browser.browser.newContext()
  const page = await context.newPage()
  const t0 = performance.now()
  let answered
  const initialized = new Promise((r) => (answered = r))
  page.on('websocket', (ws) =>
    ws.on('framereceived', (f) => {
      const msg = JSON.parse(String(f.payload))
      if (msg.type === 'event' && msg.event === 'kernel-frame' && JSON.parse(msg.payload).id === 1) {
        answered(performance.now())
      }
    }),
  )
  const norvel = await harness.startNorvel()
  const printed = performance.now()
  await page.goto(norvel.url)
  const t1 = await initialized
  times.push(t1 - t0)
  console.log(`run ${i + 1}: ${(t1 - t0).toFixed(1)} ms to initialize (${(printed - t0).toFixed(1)} ms to the address line)`)
  await context.close()
  await norvel.stop()
}
await browser.close()
times.sort((a, b) => a - b)
console.log(`median ${times[Math.floor(times.length / 2)].toFixed(1)} ms over ${runs} runs`)
void require
