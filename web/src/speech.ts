// Reading replies aloud with the web view's speech synthesis.
import { reactive } from 'vue'
import { KEYS, readKey } from './storage'

export const PIECE_LIMIT = 1200
// Full stop, exclamation and question mark, full width and plain, and a
// line feed.
const SENTENCE_END = new Set(['\u3002', '\uff01', '\uff1f', '.', '!', '?', '\n'])

// Cuts a text into pieces of at most 1200 characters, each ending at a
// sentence end where one lies within reach.
export function speechPieces(text: string): string[] {
  const chars = Array.from(text)
  const out: string[] = []
  let start = 0
  while (start < chars.length) {
    const rest = chars.length - start
    if (rest <= PIECE_LIMIT) {
      out.push(chars.slice(start).join(''))
      break
    }
    let end = -1
    for (let i = start + PIECE_LIMIT - 1; i >= start; i--) {
      if (SENTENCE_END.has(chars[i])) {
        end = i + 1
        break
      }
    }
    if (end < 0) end = start + PIECE_LIMIT
    out.push(chars.slice(start, end).join(''))
    start = end
  }
  return out
}

export const reading = reactive({
  auto: readKey(KEYS.autoRead) === 'on',
  active: false,
})

let counter = 0

export function readCounter(): number {
  return counter
}

export class SpeechUnavailable extends Error {}

// Speaks the pieces one after another; resolves when done or stopped.
export function speak(text: string, lang: string, stamp: number): Promise<void> {
  const synth = typeof window !== 'undefined' ? window.speechSynthesis : undefined
  const Utterance = typeof window !== 'undefined' ? window.SpeechSynthesisUtterance : undefined
  if (!synth || !Utterance) return Promise.reject(new SpeechUnavailable('设备未提供语音朗读服务'))
  const pieces = speechPieces(text)
  return (async () => {
    for (const piece of pieces) {
      if (stamp !== counter) return
      await new Promise<void>((resolve, reject) => {
        const u = new Utterance(piece)
        u.lang = lang
        u.onend = () => resolve()
        u.onerror = (ev: SpeechSynthesisErrorEvent) => {
          if (stamp !== counter) resolve()
          else reject(new Error(ev.error || 'error'))
        }
        synth.speak(u)
      })
    }
  })()
}

export function stopSpeech(): void {
  counter++
  if (!reading.active) return
  reading.active = false
  window.speechSynthesis?.cancel()
}
