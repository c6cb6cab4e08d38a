import { describe, expect, it, beforeEach } from 'vitest'
import {
  fill, localeFor, parseChoice, setLanguageChoice, languageChoice, systemLocale, translate, translateFor,
  systemLanguage,
} from '../../src/i18n'

describe('locale', () => {
  it.each([
    ['zh', 'zh-CN'], ['zh-TW', 'zh-CN'], ['ZH-hans-CN', 'zh-CN'], ['zh-', 'zh-CN'],
    ['zhx', 'en'], ['en-US', 'en'], ['', 'en'], ['fr', 'en'],
  ])('system language %s gives %s', (lang, want) => {
    expect(systemLocale(lang)).toBe(want)
  })

  it('reads unknown stored choices as system', () => {
    expect(parseChoice('de')).toBe('system')
    expect(parseChoice(null)).toBe('system')
    expect(parseChoice('en')).toBe('en')
    expect(localeFor('zh-CN', 'en-US')).toBe('zh-CN')
    expect(localeFor('system', 'zh-HK')).toBe('zh-CN')
  })
})

describe('translate', () => {
  it('uses the English table only for the locale en', () => {
    expect(translateFor('en', '{count} 个模型', { count: 3 })).toBe('Models: 3')
    expect(translateFor('zh-CN', '{count} 个模型', { count: 3 })).toBe('3 个模型')
    expect(translateFor('en', '发现新版本 v')).toBe('Update available: v')
    expect(translateFor('en', '；备用接口：')).toBe(' · Fallback: ')
    expect(translateFor('en', '删除「{name}」？', { name: 'docs' })).toBe('Delete “docs”?')
    expect(translateFor('en', '{name}：匹配 {matched} 个，按名称推测 {guessed} 个，未匹配 {unmatched} 个', {
      name: 'A', matched: 1, guessed: 2, unmatched: 3,
    })).toBe('A: 1 matched, 2 inferred from names, 3 unmatched')
  })

  it.each([
    ['无法打开保存对话框：对话框程序出错 · exit status 3: boom', 'Could not open the save dialog: the dialog program failed · exit status 3: boom'],
    ['朗读失败：synthesis-failed', 'Reading aloud failed: synthesis-failed'],
    ['发布页：HTTP 500', 'Release page: HTTP 500'],
    ['kernel unavailable · detail', 'kernel unavailable · detail'],
    ['未知的失败：原因', '未知的失败：原因'],
  ])('translates the lead of the failure %s and keeps the words after it', (text, want) => {
    expect(translateFor('en', text)).toBe(want)
    expect(translateFor('zh-CN', text)).toBe(text)
  })

  // Reasons in the system's English: kept in English, said in Chinese on a
  // Chinese screen, after words of the page or of the kernel alike.
  it.each([
    ['无法保存到下载文件夹：/home/u/下载 · Not a directory',
      'Could not save to the Downloads folder: /home/u/下载 · Not a directory',
      '无法保存到下载文件夹：/home/u/下载 · 路径中有一项不是文件夹'],
    ['无法连接到 127.0.0.1:1：服务器拒绝了连接，或者无法到达 · Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn\'t connect to server',
      '无法连接到 127.0.0.1:1：服务器拒绝了连接，或者无法到达 · Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn\'t connect to server',
      '无法连接到 127.0.0.1:1：服务器拒绝了连接，或者无法到达 · 连接 127.0.0.1 的端口 1 失败：无法连接到服务器'],
    ['自动识别失败，可重试 · Could not resolve host: models.example',
      'Could not detect capabilities. Try again. · Could not resolve host: models.example',
      '自动识别失败，可重试 · 无法解析主机名 models.example'],
    ['草稿保存失败 · 页面存储已满：请删除不需要的草稿或附件后再试',
      'Could not save the draft · The page’s storage is full: delete drafts or attachments you no longer need, then try again',
      '草稿保存失败 · 页面存储已满：请删除不需要的草稿或附件后再试'],
    ['Permission denied', 'Permission denied', '没有权限'],
    ['something else · Not a directory, really', 'something else · Not a directory, really', 'something else · Not a directory, really'],
  ])('%s', (text, en, zh) => {
    expect(translateFor('en', text)).toBe(en)
    expect(translateFor('zh-CN', text)).toBe(zh)
  })

  it('keeps unknown texts and placeholders without values', () => {
    expect(translateFor('en', '移除')).toBe('移除')
    expect(translateFor('en', 'kernel unavailable')).toBe('kernel unavailable')
    expect(fill('{name} and {other}', { other: 'x' })).toBe('{name} and x')
    expect(fill('{a-b}', { 'a-b': 1 })).toBe('{a-b}')
  })
})

describe('setLanguageChoice', () => {
  beforeEach(() => localStorage.clear())

  it('stores valid choices and ignores others', () => {
    setLanguageChoice('en')
    expect(localStorage.getItem('mobile-language')).toBe('en')
    expect(translate('设置')).toBe('Settings')
    setLanguageChoice('klingon')
    expect(languageChoice.value).toBe('en')
    expect(localStorage.getItem('mobile-language')).toBe('en')
    setLanguageChoice('system')
    systemLanguage.value = 'zh-CN'
    expect(translate('设置')).toBe('设置')
    systemLanguage.value = 'en-GB'
    expect(translate('设置')).toBe('Settings')
  })
})
