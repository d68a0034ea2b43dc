// Trims the typefaces the page carries, at build time.
//
// Both engines that show the page (WebKitGTK in the window, Chromium or any
// current browser in web mode) read WOFF2, so the older WOFF copies that the
// font packages list beside them are dropped. The Latin face is kept whole,
// for addresses, figures and whatever the backend words; the faces of other
// scripts are cut down to the pieces (unicode ranges) that hold a character
// of the message catalogue, which is fixed when the page is built. The
// Japanese and Chinese faces alone would otherwise add about 7.6 MB.
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'

const FONT_CSS = /[\\/]@fontsource[\\/]([^\\/]+)[\\/][^\\/]+\.css$/

// "U+0900-097F,U+20B9" as a list of [first, last] code points.
export function parseRanges(text) {
  return text
    .split(',')
    .map((part) => part.trim().replace(/^U\+/i, ''))
    .filter(Boolean)
    .map((part) => {
      if (part.includes('?')) return [parseInt(part.replace(/\?/g, '0'), 16), parseInt(part.replace(/\?/g, 'F'), 16)]
      const [first, last = first] = part.split('-')
      return [parseInt(first, 16), parseInt(last, 16)]
    })
}

const covers = (ranges, code) => ranges.some(([first, last]) => code >= first && code <= last)

// Every character of every text the page shows from the catalogue's message
// files. The desktop notifications' texts live there too, but the desktop
// draws them in its own typefaces.
export function catalogueCharacters(dir) {
  const seen = new Set()
  const walk = (value) => {
    if (typeof value === 'string') for (const ch of value) seen.add(ch.codePointAt(0))
    else if (value && typeof value === 'object') Object.values(value).forEach(walk)
  }
  for (const file of readdirSync(dir).filter((f) => f.endsWith('.json'))) {
    const { notification, ...shown } = JSON.parse(readFileSync(join(dir, file), 'utf8'))
    walk(shown)
  }
  return seen
}

// The @font-face rules of one font package's style sheet, trimmed: WOFF2
// sources only, and for a package other than `whole` only the rules whose
// range holds one of `needed`.
export function trimFontFaces(css, { keepAll, needed }) {
  return css.replace(/(\/\*[^*]*\*\/\s*)?@font-face\s*\{[^}]*\}/g, (rule) => {
    const range = /unicode-range:\s*([^;}]+)/.exec(rule)
    if (!keepAll && range) {
      const ranges = parseRanges(range[1])
      if (![...needed].some((code) => covers(ranges, code))) return ''
    }
    return rule.replace(/,\s*url\([^)]*\.woff\)\s*format\(['"]woff['"]\)/g, '')
  })
}

export default function fonts({ messages, whole = ['montserrat'] }) {
  let needed = null
  return {
    name: 'hrm-fonts',
    enforce: 'pre',
    buildStart() {
      needed = null
      for (const file of readdirSync(messages)) this.addWatchFile(join(messages, file))
    },
    transform(code, id) {
      const match = FONT_CSS.exec(id.split('?')[0])
      if (!match) return null
      const keepAll = whole.includes(match[1])
      if (!keepAll && !needed) {
        // Characters the Latin face already shows need no other face.
        const latin = []
        for (const name of whole) {
          const dir = join(id.split('@fontsource')[0], '@fontsource', name)
          for (const sheet of readdirSync(dir).filter((f) => f.endsWith('.css'))) {
            for (const m of readFileSync(join(dir, sheet), 'utf8').matchAll(/unicode-range:\s*([^;}]+)/g)) {
              latin.push(...parseRanges(m[1]))
            }
          }
        }
        needed = new Set([...catalogueCharacters(messages)].filter((code) => !covers(latin, code)))
      }
      return { code: trimFontFaces(code, { keepAll, needed }), map: null }
    },
  }
}
