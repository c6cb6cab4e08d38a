// Reads one stored attachment for the agent in a worker of its own, which
// ends with its one answer or is terminated at the time limit.
export const READ_LIMIT_MS = 45_000

export interface ReaderOptions {
  limitMs?: number
  spawn?: () => Worker
}

function spawnWorker(): Worker {
  return new Worker(new URL('./document-worker.ts', import.meta.url), { type: 'module', name: 'document-worker' })
}

export function readDocument(file: File, query: Record<string, unknown>, options: ReaderOptions = {}): Promise<unknown> {
  const worker = (options.spawn ?? spawnWorker)()
  return new Promise((resolve, reject) => {
    let done = false
    const finish = (settle: () => void) => {
      if (done) return
      done = true
      clearTimeout(timer)
      worker.terminate()
      settle()
    }
    const timer = setTimeout(() => finish(() => reject(new Error('文档解析超时'))), options.limitMs ?? READ_LIMIT_MS)
    worker.onmessage = (ev: MessageEvent) => {
      const data = ev.data
      if (data && typeof data === 'object' && 'result' in data) finish(() => resolve(data.result))
      else if (data && typeof data === 'object' && 'error' in data) finish(() => reject(new Error(String(data.error))))
    }
    worker.onerror = (ev: ErrorEvent) => {
      ev.preventDefault?.()
      finish(() => reject(new Error(ev.message || '无法解析文档')))
    }
    worker.postMessage({ file, query })
  })
}
