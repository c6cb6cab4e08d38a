// The document reader in its worker, in headless Chromium on the page the
// real norvel serves: the time to index and to read the first section of a
// 200-page PDF and of a 50,000-row spreadsheet, each request in a fresh
// worker as the page runs them, against pdftotext and a Python openpyxl read
// of the same files in the same run.
// Usage: node bench/document_reader.mjs [pages=200] [rows=50000] [repeats=5]
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const root = join(dirname(fileURLToPath(import.meta.url)), '..')
const harness = await import(join(root, 'web', 'tests', 'browser', 'harness.mjs'))

const PAGES = Number(process.argv[2] || 200)
const ROWS = Number(process.argv[3] || 50000)
const REPEATS = Number(process.argv[4] || 5)

const work = mkdtempSync(join(tmpdir(), 'norvel-reader-bench-'))

function makeFiles() {
  // A text LibreOffice lays out over the pages asked for (about 31 lines a
  // page), then prints to PDF.
  const lines = []
  for (let i = 0; lines.length < PAGES * 31; i++) {
    lines.push(`Paragraph ${i}: the quarterly report lists revenue, costs and the outlook for each region in turn.`)
  }
  writeFileSync(join(work, 'long.txt'), lines.join('\n'))
  execFileSync('soffice', [
    '--headless', `-env:UserInstallation=file://${join(work, 'lo')}`, '--convert-to', 'pdf', '--outdir', work, join(work, 'long.txt'),
  ], { stdio: 'ignore' })
  execFileSync('/usr/bin/python3', ['-c', `
import openpyxl, datetime, sys
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet('Data')
ws.append(['id', 'name', 'amount', 'date', 'flag', 'note'])
for i in range(${ROWS} - 1):
    ws.append([i, 'item %d' % i, i * 1.25, datetime.date(2024, 1, 1) + datetime.timedelta(days=i % 365), i % 2 == 0, 'row note %d' % i])
wb.create_sheet('Summary').append(['total', ${ROWS}])
wb.save(sys.argv[1])
`, join(work, 'big.xlsx')])
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

function timed(fn) {
  const t0 = process.hrtime.bigint()
  fn()
  return Number(process.hrtime.bigint() - t0) / 1e6
}

function tools() {
  const pdf = join(work, 'long.pdf')
  const xlsx = join(work, 'big.xlsx')
  const pages = execFileSync('pdfinfo', [pdf]).toString().match(/Pages:\s+(\d+)/)[1]
  const openpyxl = (script) => execFileSync('/usr/bin/python3', ['-c', script, xlsx])
  const read = `
import openpyxl, sys
wb = openpyxl.load_workbook(sys.argv[1], read_only=True)
names = wb.sheetnames
n = sum(1 for _ in wb[names[0]].iter_rows(values_only=True))
`
  return {
    pages: Number(pages),
    pdftotextAll: median(Array.from({ length: REPEATS }, () => timed(() => execFileSync('pdftotext', [pdf, '-'])))),
    pdftotextFirst: median(Array.from({ length: REPEATS }, () => timed(() => execFileSync('pdftotext', ['-f', '1', '-l', '1', pdf, '-'])))),
    openpyxl: median(Array.from({ length: REPEATS }, () => timed(() => openpyxl(read)))),
  }
}

// Runs one request in a fresh worker of the page's own document reader.
async function inWorker(page, workerURL, name, bytesB64, query) {
  return page.evaluate(
    async ({ workerURL, name, bytesB64, query }) => {
      const bytes = Uint8Array.from(atob(bytesB64), (c) => c.charCodeAt(0))
      const file = new File([bytes], name)
      const t0 = performance.now()
      const worker = new Worker(workerURL, { type: 'module' })
      const answer = await new Promise((resolve) => {
        worker.onmessage = (ev) => resolve(ev.data)
        worker.onerror = (ev) => resolve({ error: ev.message })
        worker.postMessage({ file, query })
      })
      const ms = performance.now() - t0
      worker.terminate()
      if (!answer.result) throw new Error(`reader failed: ${JSON.stringify(answer)}`)
      return { ms, total: answer.result.total, length: (answer.result.text ?? '').length }
    },
    { workerURL, name, bytesB64, query },
  )
}

try {
  makeFiles()
  const norvel = await harness.startNorvel()
  const { browser, close } = await harness.launchBrowser()
  try {
    const page = await (await browser.newContext()).newPage()
    page.on('crash', () => console.error('page crashed'))
    page.on('pageerror', (e) => console.error('page error:', e.message))
    await page.goto(norvel.url)
    const workerURL = await page.evaluate(async () => {
      const html = await (await fetch('/index.html')).text()
      const main = /src="(\/assets\/index-[^"]+\.js)"/.exec(html)[1]
      const code = await (await fetch(main)).text()
      return '/assets/' + /document-worker-[\w-]+\.js/.exec(code)[0]
    })
    const measure = async (name, file) => {
      const b64 = readFileSync(join(work, file)).toString('base64')
      // One unmeasured run brings the worker's modules into the cache.
      await inWorker(page, workerURL, name, b64, { mode: 'index' })
      const index = []
      const read = []
      let total = 0
      let length = 0
      for (let i = 0; i < REPEATS; i++) {
        const a = await inWorker(page, workerURL, name, b64, { mode: 'index' })
        index.push(a.ms)
        total = a.total
        const b = await inWorker(page, workerURL, name, b64, { mode: 'read' })
        read.push(b.ms)
        length = b.length
      }
      return { index: median(index), read: median(read), total, length }
    }
    const pdf = await measure('long.pdf', 'long.pdf')
    const xlsx = await measure('big.xlsx', 'big.xlsx')
    const t = tools()
    const fmt = (x) => `${x.toFixed(0).padStart(6)} ms`
    console.log(`document reader, median of ${REPEATS}, each request in a fresh worker`)
    console.log(`PDF of ${t.pages} pages (${pdf.total} sections): index ${fmt(pdf.index)}, read page 1 ${fmt(pdf.read)} (${pdf.length} chars)`)
    console.log(`  pdftotext: whole ${fmt(t.pdftotextAll)}, page 1 ${fmt(t.pdftotextFirst)}`)
    console.log(`  index + read ${fmt(pdf.index + pdf.read)}   ratio to pdftotext (whole) ${((pdf.index + pdf.read) / t.pdftotextAll).toFixed(2)}`)
    console.log(`spreadsheet of ${ROWS} rows (${xlsx.total} sheets): index ${fmt(xlsx.index)}, read sheet 1 ${fmt(xlsx.read)} (window of ${xlsx.length} chars)`)
    console.log(`  openpyxl (read-only, every row of sheet 1): ${fmt(t.openpyxl)}`)
    console.log(`  index + read ${fmt(xlsx.index + xlsx.read)}   ratio to openpyxl ${((xlsx.index + xlsx.read) / t.openpyxl).toFixed(2)}`)
    console.log('aim: within 2x of the tools')
  } finally {
    await close()
    await norvel.stop()
  }
} finally {
  rmSync(work, { recursive: true, force: true })
}
