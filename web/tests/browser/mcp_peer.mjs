// The reference MCP server over streamable HTTP on a loopback port the
// system picks, and the rewrite that sends the page's HTTPS address for it
// there on its way to the kernel (the form takes HTTPS addresses only).
import { spawn } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { until } from './harness.mjs'

const peers = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'testing', 'mcp_peers')

export async function startEverything({ env = {} } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'norvel-mcp-'))
  const portFile = join(dir, 'port')
  const child = spawn(process.execPath, [join(peers, 'everything_http.mjs')], {
    env: { ...process.env, MCP_PORT_FILE: portFile, ...env },
    stdio: ['ignore', 'ignore', 'inherit'],
  })
  // A server that ends before it listens fails the start at once.
  let ended = null
  child.once('exit', (code, signal) => (ended = { code, signal }))
  try {
    await until(() => {
      if (ended) throw new Error(`the MCP server ended before it listened (${ended.signal ?? `exit ${ended.code}`})`)
      return existsSync(portFile)
    }, 'the MCP server', 60000)
  } catch (e) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL')
    rmSync(dir, { recursive: true, force: true })
    throw e
  }
  const port = readFileSync(portFile, 'utf8').trim()
  return {
    url: `http://127.0.0.1:${port}/mcp`,
    stop: async () => {
      if (child.exitCode === null) {
        const gone = new Promise((r) => child.once('exit', r))
        child.kill()
        await gone
      }
      rmSync(dir, { recursive: true, force: true })
    },
  }
}

// A kernel frame with `address` put to `url`, or null when it has none.
export function toLoopback(frame, address, url) {
  const p = frame.params
  if (frame.method === 'mcp/probe' && p?.server?.url === address) {
    return { ...frame, params: { ...p, server: { ...p.server, url } } }
  }
  if (p?.mcpServers && Object.values(p.mcpServers).some((s) => s.url === address)) {
    const servers = Object.fromEntries(
      Object.entries(p.mcpServers).map(([k, s]) => [k, s.url === address ? { ...s, url } : s]),
    )
    return { ...frame, params: { ...p, mcpServers: servers } }
  }
  return null
}
