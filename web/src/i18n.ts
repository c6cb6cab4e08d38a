import { ref, computed } from 'vue'
import { EN } from './texts'
import { chineseReason } from './reasons'
import { KEYS, readKey, writeKey } from './storage'

export type Locale = 'zh-CN' | 'en'
export type LanguageChoice = 'system' | Locale

const CHOICES: readonly string[] = ['system', 'zh-CN', 'en']

export function parseChoice(value: string | null | undefined): LanguageChoice {
  return value && CHOICES.includes(value) ? (value as LanguageChoice) : 'system'
}

// "zh" alone or "zh-…" in any case is Chinese; everything else English.
export function systemLocale(language: string | null | undefined): Locale {
  return /^zh(-.*)?$/i.test(language ?? '') ? 'zh-CN' : 'en'
}

export function localeFor(choice: LanguageChoice, language: string | null | undefined): Locale {
  return choice === 'system' ? systemLocale(language) : choice
}

export type Values = Record<string, string | number>

export function fill(text: string, values?: Values): string {
  if (!values) return text
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  )
}

const has = (key: string) => Object.prototype.hasOwnProperty.call(EN, key)

// Keys that lead a failure's text, its reason following them.
const LEADS = Object.keys(EN).filter((k) => k.endsWith('\uff1a'))

// The English of a failure's text whose lead is in the table and whose rest
// is someone else's words: "KEY：detail".
function englishLead(text: string): string | null {
  const lead = LEADS.find((k) => text.startsWith(k))
  return lead ? EN[lead] + text.slice(lead.length) : null
}

// A text made of parts joined by " · " (a failure and its reasons): each
// part in the locale.
function partsFor(locale: Locale, text: string): string {
  return text
    .split(' · ')
    .map((part) => {
      if (locale === 'en') return has(part) ? EN[part] : (englishLead(part) ?? part)
      return chineseReason(part) ?? part
    })
    .join(' · ')
}

export function translateFor(locale: Locale, text: string, values?: Values): string {
  let base = text
  if (has(text)) base = locale === 'en' ? EN[text] : text
  else base = partsFor(locale, text)
  return fill(base, values)
}

export const languageChoice = ref<LanguageChoice>(parseChoice(readKey(KEYS.language)))
export const systemLanguage = ref<string>(typeof navigator !== 'undefined' ? navigator.language : '')
export const locale = computed<Locale>(() => localeFor(languageChoice.value, systemLanguage.value))

export function translate(text: string, values?: Values): string {
  return translateFor(locale.value, text, values)
}

export function setLanguageChoice(choice: string) {
  if (!CHOICES.includes(choice)) return
  languageChoice.value = choice as LanguageChoice
  writeKey(KEYS.language, choice)
}

// Follows the web view's language while the page lives.
export function followSystemLanguage(): () => void {
  const update = () => {
    systemLanguage.value = navigator.language
  }
  window.addEventListener('languagechange', update)
  return () => window.removeEventListener('languagechange', update)
}
