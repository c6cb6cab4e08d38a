// Every Chinese text in the interface's sources has its row in the English
// table: the literals of the scripts, the static attributes and the text of
// the templates.
import { describe, expect, it } from 'vitest'
import { EN } from '../../src/texts'

const sources = import.meta.glob('../../src/**/*.{ts,vue}', {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>

// Shown as they are in every language: the language's own name, an icon.
const AS_THEY_ARE = new Set(['简体中文', '＋', '移除'])

const CHINESE = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/

interface Found {
  text: string
  line: number
  dynamic: boolean // a template literal with ${…}: no fixed key
}

function lineAt(src: string, at: number): number {
  let n = 1
  for (let i = 0; i < at; i++) if (src[i] === '\n') n++
  return n
}

// The string literals of a piece of script (comments and regular
// expressions skipped). `base` is its offset in the file, for line numbers.
function scriptLiterals(code: string, file: string, base = 0): Found[] {
  const out: Found[] = []
  let i = 0
  let prev = '' // the last significant character
  while (i < code.length) {
    const c = code[i]
    if (c === '/' && code[i + 1] === '/') {
      while (i < code.length && code[i] !== '\n') i++
      continue
    }
    if (c === '/' && code[i + 1] === '*') {
      const end = code.indexOf('*/', i + 2)
      i = end < 0 ? code.length : end + 2
      continue
    }
    if (c === '/' && (prev === '' || '(,=:[!&|?{};+-*%<>~^'.includes(prev))) {
      // A regular expression literal.
      i++
      let inClass = false
      while (i < code.length && (inClass || code[i] !== '/')) {
        if (code[i] === '\\') i++
        else if (code[i] === '[') inClass = true
        else if (code[i] === ']') inClass = false
        i++
      }
      i++
      prev = '/'
      continue
    }
    if (c === "'" || c === '"' || c === '`') {
      const start = i
      let text = ''
      let dynamic = false
      i++
      while (i < code.length && code[i] !== c) {
        if (code[i] === '\\') {
          const e = code[i + 1]
          text += e === 'n' ? '\n' : e === 't' ? '\t' : e
          i += 2
          continue
        }
        if (c === '`' && code[i] === '$' && code[i + 1] === '{') {
          dynamic = true
          const from = i
          let depth = 0
          while (i < code.length) {
            if (code[i] === '{') depth++
            if (code[i] === '}' && --depth === 0) break
            i++
          }
          text += code.slice(from, i)
        }
        text += code[i]
        i++
      }
      i++
      out.push({ text, line: lineAt(code, start) + lineAt(file, base) - 1, dynamic })
      prev = 'a'
      continue
    }
    if (!/\s/.test(c)) prev = c
    i++
  }
  return out
}

// The texts of a Vue template: static attribute values and text, and the
// literals of its bound expressions.
function templateTexts(tpl: string, file: string, base: number): Found[] {
  const out: Found[] = []
  const at = (offset: number) => lineAt(file, base + offset)
  const tag = /<([A-Za-z][\w-]*)((?:\s+[^\s=>/]+(?:=(?:"[^"]*"|'[^']*'))?)*)\s*\/?>|<\/[A-Za-z][\w-]*\s*>|<!--[\s\S]*?-->/g
  let last = 0
  const text = (from: number, to: number) => {
    const chunk = tpl.slice(from, to)
    const mustache = /\{\{([\s\S]*?)\}\}/g
    let plainFrom = 0
    for (let m = mustache.exec(chunk); m; m = mustache.exec(chunk)) {
      const plain = chunk.slice(plainFrom, m.index).trim()
      if (plain) out.push({ text: plain, line: at(from + plainFrom), dynamic: false })
      out.push(...scriptLiterals(m[1], file, base + from + m.index + 2))
      plainFrom = m.index + m[0].length
    }
    const rest = chunk.slice(plainFrom).trim()
    if (rest) out.push({ text: rest, line: at(from + plainFrom), dynamic: false })
  }
  for (let m = tag.exec(tpl); m; m = tag.exec(tpl)) {
    text(last, m.index)
    last = m.index + m[0].length
    if (!m[1]) continue
    const attr = /([^\s=>/]+)(?:=(?:"([^"]*)"|'([^']*)'))?/g
    for (let a = attr.exec(m[2]); a; a = attr.exec(m[2])) {
      const value = a[2] ?? a[3]
      if (value === undefined) continue
      const offset = m.index + m[0].indexOf(m[2]) + a.index + a[0].indexOf(value)
      if (/^[:@#]|^v-/.test(a[1])) out.push(...scriptLiterals(value, file, base + offset))
      else out.push({ text: value, line: at(offset), dynamic: false })
    }
  }
  text(last, tpl.length)
  return out
}

function textsOf(file: string): Found[] {
  if (!file.includes('<template>')) return scriptLiterals(file, file)
  const out: Found[] = []
  const open = file.indexOf('<template>') + '<template>'.length
  const close = file.lastIndexOf('</template>')
  out.push(...templateTexts(file.slice(open, close), file, open))
  const script = /<script[^>]*>([\s\S]*?)<\/script>/g
  for (let m = script.exec(file); m; m = script.exec(file)) {
    const at = m.index + m[0].indexOf(m[1])
    out.push(...scriptLiterals(m[1], file, at))
  }
  return out
}

describe('texts', () => {
  it('finds literals, attributes and template text', () => {
    const vue = [
      '<template>',
      '  <p title="静态" :aria-label="t(\'绑定\')">文字 {{ t("插值") }}</p>',
      '</template>',
      '<script setup lang="ts">',
      "// '注释'",
      "const r = /['\"]/g; const s = `动态 ${n}`",
      '</script>',
    ].join('\n')
    const found = textsOf(vue).filter((f) => CHINESE.test(f.text))
    expect(found.map((f) => [f.text, f.line, f.dynamic])).toEqual([
      ['静态', 2, false],
      ['绑定', 2, false],
      ['文字', 2, false],
      ['插值', 2, false],
      ['动态 ${n}', 6, true],
    ])
  })

  it('every Chinese text of the interface has an English row', () => {
    const missing: string[] = []
    for (const [path, src] of Object.entries(sources)) {
      if (path.endsWith('/texts.ts')) continue
      for (const f of textsOf(src)) {
        if (!CHINESE.test(f.text) || AS_THEY_ARE.has(f.text)) continue
        if (f.dynamic || !Object.prototype.hasOwnProperty.call(EN, f.text)) {
          missing.push(`${path}:${f.line}: ${f.text}`)
        }
      }
    }
    expect(missing).toEqual([])
  })

  // "：" or "（" in an English line reads as a Chinese one left behind.
  it('English rows use English punctuation', () => {
    const fullWidth = /[\u3000-\u303f\uff01-\uff0a\uff0c-\uffef]/
    const wrong = Object.entries(EN).filter(([, en]) => fullWidth.test(en))
    expect(wrong).toEqual([])
  })
})
