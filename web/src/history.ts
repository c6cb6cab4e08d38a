// Searching the chats from the history drawer: one search per pause in
// typing, the previous one cancelled in the kernel.
import { reactive } from 'vue'
import { sendRequest } from './kernel'

export const SEARCH_DELAY_MS = 180

export function searchRequestId(): string {
  const n = new Uint32Array(4)
  crypto.getRandomValues(n)
  return Array.from(n).join('-')
}

type Send = (method: string, params: Record<string, unknown>) => Promise<any>

interface Running {
  id: string
  done: boolean
  cancelled: boolean
}

export function createHistorySearch(send: Send = sendRequest, delay = SEARCH_DELAY_MS) {
  const state = reactive({
    query: '',
    results: [] as any[],
    searching: false,
    error: '',
  })
  let timer: ReturnType<typeof setTimeout> | null = null
  let current: Running | null = null

  function cancel() {
    if (timer !== null) {
      clearTimeout(timer)
      timer = null
    }
    const run = current
    current = null
    if (run && !run.done && !run.cancelled) {
      run.cancelled = true
      send('session/search/cancel', { requestId: run.id }).catch((e) => console.warn('search cancel', e))
    }
  }

  function run(keyword: string) {
    timer = null
    const mine: Running = { id: searchRequestId(), done: false, cancelled: false }
    current = mine
    send('session/search', { keyword, requestId: mine.id }).then(
      (r) => {
        mine.done = true
        if (mine.cancelled) return
        state.results = Array.isArray(r?.sessions) ? r.sessions : []
        state.searching = false
      },
      (e) => {
        mine.done = true
        if (mine.cancelled) return
        state.error = e instanceof Error ? e.message : String(e)
        state.searching = false
      },
    )
  }

  function setQuery(query: string) {
    cancel()
    state.query = query
    const keyword = query.trim()
    state.results = []
    state.error = ''
    if (!keyword) {
      state.searching = false
      return
    }
    state.searching = true
    timer = setTimeout(() => run(keyword), delay)
  }

  return { state, setQuery, cancel }
}
