// The timeline as the chat view shows it: the built entries of the open
// chat, and scrolling to the end or to a search match.
import { computed, nextTick, ref, toRaw } from 'vue'
import { chat, kernelInfo, searchMark, timelineVersion } from './state'
import { locale } from './i18n'
import { buildTimeline, findMatch, type TimelineEntry } from './timeline'

const builder = computed(() => buildTimeline(kernelInfo.workspace, locale.value))
export const entries = computed<TimelineEntry[]>(() => {
  void timelineVersion.value
  return builder.value(toRaw(chat.items))
})

// The scrolling timeline area, set by the chat view.
export const timelineEl = ref<HTMLElement | null>(null)

export function nearEnd(el: HTMLElement, slack = 180): boolean {
  return el.scrollHeight - el.scrollTop - el.clientHeight <= slack
}

export function scrollToEnd() {
  void nextTick(() => {
    const el = timelineEl.value
    if (el) el.scrollTop = el.scrollHeight
  })
}

export async function jumpToMatch(query: string, matchItemId = '') {
  const hit = findMatch(entries.value, query, matchItemId)
  if (!hit) {
    scrollToEnd()
    return
  }
  searchMark.itemId = hit.item.id
  await nextTick()
  const el = timelineEl.value?.querySelector<HTMLElement>(`[data-entry="${CSS.escape(hit.item.id)}"]`)
  if (!el) {
    scrollToEnd()
    return
  }
  const fold = el.querySelector('details')
  if (fold) fold.open = true
  await nextTick()
  el.scrollIntoView({ block: 'center' })
}
