// node node-engines.mjs DIR...: names every installed package of the
// folders' locks whose "engines" the running Node does not satisfy, and
// exits 1 if there is one. npm only warns of these (EBADENGINE); the build
// and the tests then fail far from the cause.
import { existsSync, readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { join } from 'node:path'

const here = new URL('.', import.meta.url).pathname
const semver = createRequire(join(here, '..', 'tools', 'node', 'package.json'))('semver')

const found = []
for (const dir of process.argv.slice(2)) {
  const lockPath = join(dir, 'package-lock.json')
  if (!existsSync(lockPath)) continue
  const lock = JSON.parse(readFileSync(lockPath, 'utf8'))
  for (const [path, p] of Object.entries(lock.packages ?? {})) {
    const range = p.engines?.node
    // Only what is installed here: other platforms' optional packages are
    // not. What a package bundles is named by that package.
    if (!path || !range || p.inBundle || !existsSync(join(dir, path, 'package.json'))) continue
    if (!semver.satisfies(process.version, range, { includePrerelease: true })) {
      const name = path.slice(path.lastIndexOf('node_modules/') + 'node_modules/'.length)
      found.push(`  ${dir}: ${name} ${p.version} needs Node ${range}`)
    }
  }
}
if (found.length > 0) {
  console.error(`Node ${process.version} (${process.execPath}) is not a Node these packages run on:`)
  console.error(found.join('\n'))
  console.error('Raise the Node that tools/node/package.json pins, then run scripts/setup again.')
  process.exit(1)
}
