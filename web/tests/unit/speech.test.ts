import { describe, expect, test } from 'vitest'
import { speechPieces } from '../../src/speech'

describe('speech pieces', () => {
  test('3000 characters without a sentence end are 1200, 1200 and 600', () => {
    expect(speechPieces('a'.repeat(3000)).map((p) => p.length)).toEqual([1200, 1200, 600])
  })
  test('pieces end at the last sentence end within reach', () => {
    const text = 'x'.repeat(1000) + '。' + 'y'.repeat(500) + '!' + 'z'.repeat(10)
    const pieces = speechPieces(text)
    expect(pieces.map((p) => p.length)).toEqual([1001, 511])
    expect(pieces.join('')).toBe(text)
  })
  test('line feeds end sentences; short texts are one piece', () => {
    expect(speechPieces('短句。另一句')).toEqual(['短句。另一句'])
    const long = 'a'.repeat(1199) + '\n' + 'b'.repeat(5)
    expect(speechPieces(long + 'c'.repeat(1200)).map((p) => p.length)).toEqual([1200, 1200, 5])
    expect(speechPieces('')).toEqual([])
  })
  test('characters outside the basic plane count once', () => {
    const pieces = speechPieces('😀'.repeat(1300))
    expect(pieces.map((p) => Array.from(p).length)).toEqual([1200, 100])
  })
})
