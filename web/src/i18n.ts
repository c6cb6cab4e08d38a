import { ref, computed } from 'vue'
import { EN } from './texts'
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

export function translateFor(locale: Locale, text: string, values?: Values): string {
  const base = locale === 'en' && Object.prototype.hasOwnProperty.call(EN, text) ? EN[text] : text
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
