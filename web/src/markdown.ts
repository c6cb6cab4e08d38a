// Replies are Markdown: no raw HTML, single line breaks kept, bare web
// addresses linked. Link and image targets follow the interface's rules, and
// the HTML passes through the sanitiser before it reaches the page.
import MarkdownIt from 'markdown-it'
import type Token from 'markdown-it/lib/token.mjs'
import DOMPurify from 'dompurify'
import { translateFor, type Locale } from './i18n'
import { scanLink } from './pages'

const MEDIA = /\.(png|jpe?g|webp|mp3|wav)$/i
const CONTROL = /[\u0000-\u001f]/
const EXTENSION = /\.[A-Za-z0-9_-]+$/

export function isMediaFile(path: string): boolean {
  return MEDIA.test(path)
}

// The workspace-relative path a link or artifact names, or null.
export function workspacePath(text: string, workspace: string, decode: boolean): string | null {
  let p = text
  if (decode) {
    try {
      p = decodeURIComponent(p)
    } catch {
      return null
    }
  }
  if (workspace && p.startsWith(workspace + '/')) p = p.slice(workspace.length + 1)
  if (p.startsWith('./')) p = p.slice(2)
  if (p.includes('\\') || p.includes(':') || CONTROL.test(p)) return null
  const parts = p.split('/')
  if (parts.some((part) => part === '' || part.startsWith('.'))) return null
  if (!EXTENSION.test(parts[parts.length - 1])) return null
  return p
}

function webAddress(url: string): boolean {
  return /^https?:\/\//i.test(url)
}

// Plain text is linked only where it is written as a web address: with its
// scheme, or beginning "www.". File names such as "main.py" or "notes.md" end
// in top-level domains, yet they are no addresses.
function writtenAsAddress(text: string): boolean {
  return /^(https?:\/\/|www\.)/i.test(text)
}

type Match = NonNullable<ReturnType<MarkdownIt['linkify']['matchAtStart']>>

// Full-width and CJK punctuation ends an address found in text: a Chinese
// sentence often goes on right after one with "。" or "，".
const CJK_PUNCTUATION = /[\u3000-\u303f\uff01-\uff0f\uff1a-\uff20\uff3b-\uff40\uff5b-\uff65]/

function endAddressesAtPunctuation(md: MarkdownIt) {
  const linkify = md.linkify
  const matchAll = linkify.match.bind(linkify)
  const matchAtStart = linkify.matchAtStart.bind(linkify)
  // The address before the punctuation, judged again on its own.
  const cut = (m: Match, again: (text: string) => Match | null | undefined): Match | null => {
    const end = m.raw.search(CJK_PUNCTUATION)
    if (end < 0) return m
    const shorter = again(m.raw.slice(0, end))
    if (!shorter || shorter.index !== 0) return null
    shorter.index += m.index
    shorter.lastIndex += m.index
    return shorter
  }
  linkify.match = (text: string) => {
    const all = matchAll(text)
    if (!all) return null
    return all.map((m) => cut(m, (t) => matchAll(t)?.[0])).filter((m): m is Match => m !== null)
  }
  linkify.matchAtStart = (text: string) => {
    const m = matchAtStart(text)
    return m && cut(m, matchAtStart)
  }
}

interface RenderEnv {
  media: string[]
  skipped: boolean[]
}

function escape(s: string): string {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;')
}

export interface Rendered {
  html: string
  media: string[]
}

export type MarkdownRenderer = (text: string) => Rendered

export function makeRenderer(workspace: string, locale: Locale): MarkdownRenderer {
  const md = new MarkdownIt({ html: false, breaks: true, linkify: true })
  // Targets are judged when rendered, where links, images and the
  // workspace are told apart; nothing unsafe is ever written out.
  md.validateLink = () => true
  endAddressesAtPunctuation(md)
  const t = (text: string) => translateFor(locale, text)

  md.renderer.rules.link_open = (tokens: Token[], idx: number, _opts, env: RenderEnv) => {
    const href = tokens[idx].attrGet('href') ?? ''
    let attrs: string | null = null
    if (tokens[idx].markup === 'linkify') {
      // Found in plain text: a web address or nothing.
      if (webAddress(href) && writtenAsAddress(tokens[idx + 1]?.content ?? '')) {
        attrs = `href="${escape(href)}"`
      }
    } else if (scanLink(href)) {
      attrs = `href="#" data-source="${escape(href)}"`
    } else if (webAddress(href)) {
      attrs = `href="${escape(href)}"`
    } else {
      const path = workspacePath(href, workspace, true)
      if (path !== null) attrs = `href="#" data-file="${escape(path)}"`
    }
    env.skipped.push(attrs === null)
    return attrs === null ? '' : `<a ${attrs}>`
  }
  md.renderer.rules.link_close = (_tokens, _idx, _opts, env: RenderEnv) => (env.skipped.pop() ? '' : '</a>')
  md.renderer.rules.image = (tokens: Token[], idx: number, opts, env: RenderEnv) => {
    const token = tokens[idx]
    const src = token.attrGet('src') ?? ''
    const alt = md.renderer.renderInlineAsText(token.children ?? [], opts, env)
    const path = workspacePath(src, workspace, true)
    if (path !== null && isMediaFile(path)) {
      env.media.push(path)
      return ''
    }
    if (webAddress(src)) {
      const label = t('查看图片') + ' · ' + (alt || t('图片'))
      return `<button type="button" class="md-image" data-image="${escape(src)}">${escape(label)}</button>`
    }
    return escape(alt)
  }

  return (text: string) => {
    const env: RenderEnv = { media: [], skipped: [] }
    const raw = md.render(text, env)
    const html = DOMPurify.sanitize(raw, {
      ALLOWED_URI_REGEXP: /^(?:https?:\/\/|#)/i,
      FORBID_TAGS: ['style', 'form', 'input', 'textarea', 'select', 'iframe', 'img'],
      FORBID_ATTR: ['style', 'target', 'srcset'],
    })
    return { html, media: env.media }
  }
}
