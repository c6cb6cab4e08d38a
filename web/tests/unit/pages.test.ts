import { describe, expect, test } from 'vitest'
import { checkImages, pageNumbers, scanLink, scanMessage, scanPrompt, sourceLink } from '../../src/pages'
import { photoSize } from '../../src/composer'

const ID = 'c'.repeat(32)

describe('page choices and page links', () => {
  test.each([
    ['1-3, 5', 10, [1, 2, 3, 5]],
    ['2，2', 10, [2]],
    ['4–4 1', 10, [4, 1]],
    ['', 10, []],
    ['1-5', 10, null],
    ['1,2,3,4,6', 10, null],
    ['0', 10, null],
    ['3-2', 10, null],
    ['9-11', 10, null],
    ['a', 10, null],
  ])('%s of %i pages', (text, count, pages) => {
    if (pages === null) expect(() => pageNumbers(text, count)).toThrow('请选择有效页码，每次最多 4 页')
    else expect(pageNumbers(text, count)).toEqual(pages)
  })

  test('links', () => {
    expect(sourceLink(ID, 3)).toBe(`#scan-${ID}-3`)
    expect(scanLink(`#scan-${ID}-999999`)).toBe(true)
    for (const bad of [`#scan-${ID}-0`, `#scan-${ID}-01`, `#scan-${ID}-1000000`, `#scan-${'C'.repeat(32)}-1`, `#scan-x-1`]) {
      expect(scanLink(bad), bad).toBe(false)
    }
  })

  test('a stored message splits into its text and page links only when every line is one', () => {
    const lines = [1, 2].map((n) => `照片 · 第 ${n} 页 ${sourceLink(ID, n)}`)
    const msg = `问题\n\n${scanPrompt(lines)}`
    expect(scanMessage(msg).text).toBe('问题')
    expect(scanMessage(msg).links).toHaveLength(2)
    const five = `问题\n${scanPrompt([1, 2, 3, 4, 5].map((n) => `p ${sourceLink(ID, n)}`))}`
    expect(scanMessage(five)).toEqual({ text: five, links: [] })
    const bad = `问题\n${scanPrompt(['p https://example.com'])}`
    expect(scanMessage(bad)).toEqual({ text: bad, links: [] })
    const en = `Q\nThe images are in this order. Cite the source pages using Markdown links, e.g. [page 2](its page link).\nPhoto · page 1 ${sourceLink(ID, 1)}`
    expect(scanMessage(en).links).toEqual([{ label: 'Photo · page 1', link: sourceLink(ID, 1) }])
  })

  test('image limits', () => {
    const mib = (n: number) => 'A'.repeat(Math.ceil((n * 1024 * 1024 * 4) / 3))
    expect(() => checkImages([mib(4), mib(3.9)])).not.toThrow()
    expect(() => checkImages([mib(4.01)])).toThrow('所选页面超过图片限制')
    expect(() => checkImages([mib(3), mib(3), mib(3)])).toThrow('所选页面超过图片限制')
    expect(() => checkImages(['AA', 'AA', 'AA', 'AA', 'AA'])).toThrow('所选页面超过图片限制')
  })

  test('photos are scaled to 1024 on the longer side and never enlarged', () => {
    expect(photoSize(6000, 3000)).toEqual({ width: 1024, height: 512 })
    expect(photoSize(300, 4000)).toEqual({ width: 77, height: 1024 })
    expect(photoSize(800, 600)).toEqual({ width: 800, height: 600 })
    expect(photoSize(5000, 1)).toEqual({ width: 1024, height: 1 })
  })
})
