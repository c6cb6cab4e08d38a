// The interface's own version; the kernel is told the same number.
export const APP_VERSION = '3.15.18'
export const CLIENT_NAME = 'norvel-mobile'

function strip(v: string): string {
  return v.trim().replace(/^[vV]/, '')
}

function parts(v: string): { nums: number[]; pre: string | null } {
  const core = v.split('+')[0]
  const dash = core.indexOf('-')
  const numText = dash < 0 ? core : core.slice(0, dash)
  const pre = dash < 0 ? null : core.slice(dash + 1)
  const nums = numText.split('.').map((p) => {
    const m = /^\d+/.exec(p)
    return m ? Number(m[0]) : 0
  })
  return { nums, pre }
}

// True when version a is newer than version b.
export function isNewer(a: string, b: string): boolean {
  const x = strip(a)
  const y = strip(b)
  if (!x || !y) return false
  const pa = parts(x)
  const pb = parts(y)
  const n = Math.max(pa.nums.length, pb.nums.length)
  for (let i = 0; i < n; i++) {
    const da = pa.nums[i] ?? 0
    const db = pb.nums[i] ?? 0
    if (da !== db) return da > db
  }
  if (pa.pre === pb.pre) return false
  if (pa.pre === null) return true
  if (pb.pre === null) return false
  return pa.pre > pb.pre
}
