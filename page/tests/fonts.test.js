import { describe, expect, it } from 'vitest'
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { catalogueCharacters, parseRanges, trimFontFaces } from '../fonts.js'

const here = (path) => fileURLToPath(new URL(path, import.meta.url))
const sheet = (name) => readFileSync(here(`../node_modules/@fontsource/${name}/400.css`), 'utf8')
const rangesOf = (css) => [...css.matchAll(/unicode-range:\s*([^;}]+)/g)].flatMap((m) => parseRanges(m[1]))
const covered = (ranges, code) => ranges.some(([a, b]) => code >= a && code <= b)

describe('the page fonts', () => {
  it('reads unicode ranges, single points and wildcards', () => {
    expect(parseRanges('U+0900-097F, U+20B9,U+4??')).toEqual([
      [0x900, 0x97f],
      [0x20b9, 0x20b9],
      [0x400, 0x4ff],
    ])
  })

  it('ship WOFF2 only, and of the other scripts only the pieces the catalogue needs', () => {
    const css = `/* a */
@font-face { font-family: 'X'; src: url(./a.woff2) format('woff2'), url(./a.woff) format('woff'); unicode-range: U+0900-097F; }
/* b */
@font-face { font-family: 'X'; src: url(./b.woff2) format('woff2'), url(./b.woff) format('woff'); unicode-range: U+3040-309F; }`
    const trimmed = trimFontFaces(css, { keepAll: false, needed: new Set([0x915]) })
    expect(trimmed).toContain('a.woff2')
    expect(trimmed).not.toContain('.woff)')
    expect(trimmed).not.toContain('b.woff2')
    expect(trimFontFaces(css, { keepAll: true, needed: new Set() })).toContain('b.woff2')
  })

  it('cover every character of every language', () => {
    const latin = rangesOf(sheet('montserrat'))
    const needed = new Set([...catalogueCharacters(here('../i18n'))].filter((c) => !covered(latin, c)))
    expect(needed.size).toBeGreaterThan(100)
    const kept = ['noto-sans-devanagari', 'noto-sans-gurmukhi', 'noto-sans-jp', 'noto-sans-sc'].flatMap((name) =>
      rangesOf(trimFontFaces(sheet(name), { keepAll: false, needed })),
    )
    const missing = [...needed].filter((c) => !covered(kept, c)).map((c) => String.fromCodePoint(c))
    expect(missing).toEqual([])
  })
})
