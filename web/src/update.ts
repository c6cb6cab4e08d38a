import { APP_VERSION, isNewer } from './version'
import { translate } from './i18n'

const SHELL_TAG = /^v?\d+\.\d+\.\d+$/
const FEED_TAG = /^v\d+\.\d+\.\d+$/
export const FEED_TIMEOUT_MS = 8000

export interface UpdateDeps {
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>
  fetch: typeof fetch
  // Address of the release feed's "/downloads/latest.json".
  feedUrl: () => Promise<string>
  // Aborts when the check is abandoned (the settings page was left).
  signal: AbortSignal
}

export interface UpdateResult {
  version: string
  tag: string
  update: boolean
}

export class Abandoned extends Error {}

function message(e: unknown): string {
  return e instanceof Error ? e.message : String(e)
}

async function shellTag(deps: UpdateDeps): Promise<string> {
  const answer = await deps.invoke('latest_release_tag')
  const tag = typeof answer === 'string' ? answer.trim() : ''
  if (!SHELL_TAG.test(tag)) throw new Error(translate('发布页版本信息无效'))
  return tag
}

async function feedTag(deps: UpdateDeps): Promise<string> {
  const controller = new AbortController()
  let timedOut = false
  const timer = setTimeout(() => {
    timedOut = true
    controller.abort()
  }, FEED_TIMEOUT_MS)
  const abandon = () => controller.abort()
  deps.signal.addEventListener('abort', abandon)
  try {
    const url = await deps.feedUrl()
    let res: Response
    try {
      res = await deps.fetch(url, {
        credentials: 'omit',
        cache: 'no-cache',
        signal: controller.signal,
      })
    } catch (e) {
      // The browser's own words ("Failed to fetch") say nothing more.
      if (e instanceof TypeError) throw new Error(translate('无法连接到下载站'))
      throw e
    }
    if (!res.ok) throw new Error(`HTTP ${res.status}`)
    const body = await res.json().catch(() => null)
    const tag = body && typeof body.tag_name === 'string' ? body.tag_name : ''
    if (body?.draft === true || body?.prerelease === true || !FEED_TAG.test(tag)) {
      throw new Error(translate('版本信息无效'))
    }
    return tag
  } catch (e) {
    if (deps.signal.aborted) throw new Abandoned()
    if (timedOut) throw new Error(translate('请求超时'))
    throw e
  } finally {
    clearTimeout(timer)
    deps.signal.removeEventListener('abort', abandon)
  }
}

// Looks up the newest release through the shell, falling back to the release
// feed. Rejects with Abandoned when deps.signal aborts first.
export async function checkForUpdate(deps: UpdateDeps): Promise<UpdateResult> {
  let tag: string
  try {
    tag = await shellTag(deps)
  } catch (shellErr) {
    if (deps.signal.aborted) throw new Abandoned()
    try {
      tag = await feedTag(deps)
    } catch (feedErr) {
      if (feedErr instanceof Abandoned) throw feedErr
      throw new Error(
        translate('发布页：') + message(shellErr) + translate('；备用接口：') + message(feedErr),
      )
    }
  }
  if (deps.signal.aborted) throw new Abandoned()
  const version = tag.trim().replace(/^[vV]/, '')
  return { version, tag: `v${version}`, update: isNewer(version, APP_VERSION) }
}
