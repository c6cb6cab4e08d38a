// Archives and Office packages through the 7-Zip WebAssembly build: list the
// entries, check every one before anything is extracted, extract into the
// module's in-memory file system while counting what is written, and hand
// back each member's bytes. A fresh module instance serves each archive.
import SevenZip from '7z-wasm'
import { readerRuntime } from './runtime'
import { fail } from './shaping'

export const MAX_ENTRIES = 512
export const MAX_EXPANDED = 64 * 1024 * 1024
export const MAX_LISTING = 1024 * 1024

// Shared by every archive and package one request opens, nested ones too.
export interface Counters {
  entries: number
  declared: number
}

export function newCounters(): Counters {
  return { entries: 0, declared: 0 }
}

export interface Member {
  name: string
  size: number
}

export interface Opened {
  members: Member[]
  files: Map<string, Uint8Array>
}

interface Entry {
  path: string
  size: number
  dir: boolean
}

const DAMAGED = 'Archive is damaged, encrypted, or uses an unsupported compression method'

// The name the archive gets inside the extractor: its base name with every
// character outside a small safe set replaced.
export function storedName(name: string): string {
  const base = name.replace(/\\/g, '/').split('/').pop() ?? ''
  return '/' + base.replace(/[^A-Za-z0-9._-]/g, '_')
}

// The blocks of "7zz l -slt", one per entry, after the archive's own block.
export function parseListing(text: string): Record<string, string>[] {
  const at = text.indexOf('\n----------\n')
  if (at < 0) return []
  const blocks: Record<string, string>[] = []
  let block: Record<string, string> | null = null
  for (const line of text.slice(at + 12).split('\n')) {
    if (line === '') {
      if (block) blocks.push(block)
      block = null
      continue
    }
    const eq = line.indexOf(' = ')
    const key = eq >= 0 ? line.slice(0, eq) : line.replace(/ =$/, '')
    const value = eq >= 0 ? line.slice(eq + 3) : ''
    block ??= {}
    if (!(key in block)) block[key] = value
  }
  if (block) blocks.push(block)
  return blocks.filter((b) => 'Path' in b)
}

function unsafePath(path: string): boolean {
  if (!path) return true
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f]/.test(path)) return true
  if (path.startsWith('/') || path.includes('\\') || /^[A-Za-z]:/.test(path)) return true
  return path.split('/').includes('..')
}

const PERMISSIONS = /(?:^|\s)([-dlcbps][-rwxsStT]{9})(?:\s|$)/

// Checks one listed entry and adds it to the request's counters.
export function checkEntry(block: Record<string, string>, counters: Counters): Entry {
  const path = block['Path']
  if (unsafePath(path)) fail('Archive contains an unsafe file path')
  if (block['Encrypted'] === '+') fail('Password-protected archives are not supported')
  const attributes = block['Attributes'] ?? ''
  const mode = block['Mode'] ?? ''
  const perms = PERMISSIONS.exec(attributes)?.[1] ?? PERMISSIONS.exec(mode)?.[1] ?? ''
  if ((block['Symbolic Link'] ?? '') !== '' || (block['Hard Link'] ?? '') !== '' || perms.includes('l')) {
    fail('Archive links are not supported')
  }
  const dir = block['Folder'] === '+' || attributes.startsWith('D')
  const raw = block['Size']
  let size: number
  if ((raw === undefined || raw === '') && dir) size = 0
  else {
    size = raw !== undefined && /^\d+$/.test(raw) ? Number(raw) : NaN
    if (!Number.isSafeInteger(size)) fail('Invalid archive entry size')
  }
  counters.entries += 1
  counters.declared += size
  if (counters.entries > MAX_ENTRIES || counters.declared > MAX_EXPANDED) {
    fail('Archive exceeds the limit of 512 entries or 64 MiB expanded data')
  }
  return { path, size, dir }
}

class Stop extends Error {}

async function instance(print: (line: string) => void) {
  const compiled = await readerRuntime().sevenZip()
  return SevenZip({
    print,
    printErr: () => {},
    stdin: () => null,
    quit: (_status: number, toThrow: unknown) => {
      throw toThrow
    },
    instantiateWasm(imports: WebAssembly.Imports, done: (i: WebAssembly.Instance, m: WebAssembly.Module) => void) {
      void WebAssembly.instantiate(compiled, imports).then((i) => done(i, compiled))
      return {}
    },
  } as never)
}

// Opens an archive (or a package stored as "document." plus its extension)
// and answers its members with their bytes, in listing order.
export async function openArchive(name: string, bytes: Uint8Array, counters: Counters, as = ''): Promise<Opened> {
  let listed = 0
  let listing = ''
  let tooLong = false
  const sz = await instance((line) => {
    listed += line.length + 1
    if (listed > MAX_LISTING) {
      tooLong = true
      throw new Stop()
    }
    listing += line + '\n'
  })
  const path = as ? '/' + as : storedName(name)
  sz.FS.writeFile(path, bytes)
  let status: number
  try {
    status = sz.callMain(['l', '-slt', '-p', '-bsp0', '--', path]) as unknown as number
  } catch {
    if (tooLong) fail('Archive listing is too large')
    fail(DAMAGED)
  }
  if (tooLong) fail('Archive listing is too large')
  if (status !== 0) fail(DAMAGED)
  const entries = parseListing(listing).map((b) => checkEntry(b, counters))

  // Everything the extractor writes under /out counts, whatever the listing
  // claimed.
  const fs = sz.FS as any
  const write = fs.write
  let written = 0
  let over = false
  fs.write = function (stream: any, buffer: any, offset: number, length: number, position?: number, canOwn?: boolean) {
    if (typeof stream?.path === 'string' && stream.path.startsWith('/out/')) {
      written += length
      if (written > MAX_EXPANDED) {
        over = true
        throw new Stop()
      }
    }
    return write.call(this, stream, buffer, offset, length, position, canOwn)
  }
  fs.mkdir('/out')
  try {
    status = sz.callMain(['x', '-y', '-p', '-bsp0', '-o/out', '--', path]) as unknown as number
  } catch {
    if (over) fail('Archive exceeds 64 MiB expanded data')
    fail(DAMAGED)
  }
  if (over) fail('Archive exceeds 64 MiB expanded data')
  if (status !== 0) fail(DAMAGED)

  const members: Member[] = []
  const files = new Map<string, Uint8Array>()
  for (const e of entries) {
    if (e.dir) continue
    let data: Uint8Array
    try {
      const node = fs.lookupPath('/out/' + e.path, { follow: false }).node
      if (!fs.isFile(node.mode)) throw new Error()
      data = fs.readFile('/out/' + e.path) as Uint8Array
    } catch {
      fail('Archive contains a non-regular file')
    }
    if (data.length !== e.size) fail('Archive entry size does not match its directory')
    if (!files.has(e.path)) members.push({ name: e.path, size: e.size })
    files.set(e.path, data)
  }
  return { members, files }
}
