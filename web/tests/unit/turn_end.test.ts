// How the end of a turn reads in the chat: a failed turn keeps its reason,
// and the advice to check history and files appears only where tools may
// have run.
import { afterEach, describe, expect, test } from 'vitest'
import { mount } from '@vue/test-utils'
import { setLanguageChoice } from '../../src/i18n'
import type { Item, PendingWork } from '../../src/state'
import type { TimelineEntry as Entry } from '../../src/timeline'
import TimelineEntry from '../../src/components/TimelineEntry.vue'
import RecoveryCard from '../../src/components/RecoveryCard.vue'

const ADVICE = { zh: '请先核对历史记录和工作区文件', en: 'Check the history and the workspace files first' }
const REASON = '模型返回错误（HTTP 401）：Incorrect API key provided'

afterEach(() => setLanguageChoice('system'))

function entryOf(item: Item): Entry {
  return { item, html: '', media: [], steps: [], sourceMessage: null }
}

describe('a failed turn', () => {
  const cases = [
    { name: 'refused before any tool ran', toolCalls: undefined, advice: false },
    { name: 'failed after its tools ran', toolCalls: 2, advice: true },
  ]
  for (const lang of ['zh', 'en'] as const) {
    for (const c of cases) {
      test(`${c.name} (${lang})`, () => {
        setLanguageChoice(lang === 'zh' ? 'zh-CN' : 'en')
        const item: Item = { id: 'notice_1', kind: 'notice', phase: 'failed', text: REASON, toolCalls: c.toolCalls }
        const w = mount(TimelineEntry, { props: { entry: entryOf(item) } })
        const card = w.find('.turn-failed')
        expect(card.exists()).toBe(true)
        expect(card.find('h3').text()).toBe(lang === 'zh' ? '这一轮没有完成' : 'This turn did not finish')
        expect(card.find('.reason').text()).toBe(REASON)
        expect(card.text().includes(ADVICE[lang])).toBe(c.advice)
        w.unmount()
      })
    }
  }

  test('other notices stay plain lines', () => {
    const w = mount(TimelineEntry, { props: { entry: entryOf({ id: 'n', kind: 'notice', text: '已压缩历史' }) } })
    expect(w.find('.turn-failed').exists()).toBe(false)
    expect(w.find('p.notice').text()).toBe('已压缩历史')
    w.unmount()
  })
})

describe('the card of a cut execution', () => {
  const step: Item = { id: 'tool_1', kind: 'toolCall', toolName: 'write_file', toolResult: 'written' }
  const input: Item = { id: 'user_1', kind: 'userMessage', requestId: 'r1', text: '写文件' }
  const cases: { name: string; record: PendingWork; items: Item[]; advice: boolean }[] = [
    { name: 'cut before any tool ran', record: { requestId: 'r1', state: 'uncertain', payload: { text: '写文件' } }, items: [input], advice: false },
    { name: 'cut after a tool ran', record: { requestId: 'r1', state: 'uncertain', payload: { text: '写文件' } }, items: [input, step], advice: true },
    { name: 'known by no input', record: { turnId: 't1', state: 'uncertain' }, items: [], advice: true },
    { name: 'input still queued', record: { requestId: 'r2', state: 'queued', payload: { text: '稍后' } }, items: [], advice: false },
  ]
  for (const c of cases) {
    test(c.name, () => {
      setLanguageChoice('zh-CN')
      const w = mount(RecoveryCard, { props: { record: c.record, items: c.items, disabled: false, running: false } })
      expect(w.text().includes(ADVICE.zh)).toBe(c.advice)
      w.unmount()
    })
  }
})
