// Runs the real program in web mode against the simulated outside world, each
// in a data directory of its own, and opens its page in Debian's chromium.
import { spawn, spawnSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { chmodSync, copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { chromium } from 'playwright-core'

import { until, waitForLine } from './waiting.mjs'

export { until, waitForLine }

const build = process.env.HRM_BUILD
const browserPath = process.env.HRM_CHROMIUM || '/usr/bin/chromium'
if (!build) throw new Error('HRM_BUILD must name the build directory')
// run.sh gives one folder to the whole run, so every test can reuse the one
// data file that a first start generated; without it each start makes its own.
const shared = process.env.HRM_E2E_SHARED
const shotsDir = process.env.HRM_E2E_SCREENSHOTS || (shared ? join(shared, 'screenshots') : null)

export const DATA_FILE = 'tesshash.dat'
export const DATA_FILE_SIZE = 1283457024

export function stopProcess(child, limitMs = 30000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve()
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), limitMs)
    child.once('exit', () => {
      clearTimeout(timer)
      resolve()
    })
    child.kill('SIGTERM')
  })
}

export function exited(child, limitMs) {
  if (child.exitCode !== null) return Promise.resolve(child.exitCode)
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the program did not end')), limitMs)
    child.once('exit', (code) => {
      clearTimeout(timer)
      resolve(code)
    })
  })
}

// A place for one program's data with the world it talks to.
export async function startWorld() {
  const root = mkdtempSync(join(tmpdir(), 'hrm-e2e-'))
  const dirs = {
    root,
    appdata: join(root, 'appdata'),
    data: join(root, 'appdata', 'tessle-hrm'),
    bin: join(root, 'bin'),
    runtime: join(root, 'run'),
    home: join(root, 'home'),
  }
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 })
  symlinkSync(join(build, 'world/programs/fake-lspci/lspci'), join(dirs.bin, 'lspci'))
  symlinkSync(join(build, 'world/programs/fake-nvidia-smi/nvidia-smi'), join(dirs.bin, 'nvidia-smi'))
  // A fake /sys with no adapters; a test lays out cards with fakeSysfs().
  mkdirSync(join(root, 'sys'), { recursive: true })
  // The program opens pages with xdg-open; this one only notes the address.
  const opened = join(root, 'opened.txt')
  writeFileSync(join(dirs.bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`)
  chmodSync(join(dirs.bin, 'xdg-open'), 0o755)
  const seed = join(root, 'seed.json')
  writeFileSync(
    seed,
    JSON.stringify({
      wallet_backend: { faucet: { count: 3, amount: 125000000, maturing: 50000000 }, difficulty: 1500 },
      pools: { default_payout: 0.73125 },
    }),
  )
  const world = spawn(
    join(build, 'world/hrm-world'),
    ['--data', join(root, 'world'), '--program-data', dirs.data, '--seed', seed],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  )
  const [, url] = await waitForLine(world, /world listening on (\S+)/, 'hrm-world')
  world.stdout.resume()
  world.stderr.resume()
  return {
    dirs,
    url,
    // A control route of one of the world's services: GET without a body, POST with one.
    async control(route, body) {
      const init = body === undefined ? {} : { method: 'POST', body: typeof body === 'string' ? body : JSON.stringify(body) }
      const res = await fetch(`${url}/control/${route}`, init)
      if (!res.ok) throw new Error(`world control ${route}: ${res.status}`)
      return res.json()
    },
    // The addresses the program has opened in the browser, oldest first.
    opened() {
      return existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []
    },
    async stop() {
      await stopProcess(world)
      rmSync(root, { recursive: true, force: true })
    },
  }
}

// Starts the program on the world's data directory; resolves with the page's address.
// `env` is added to the program's environment, which its miners inherit;
// `args` is its command line. With `window` it opens its own window on the
// display that `env` names instead, and has no address to resolve with.
export async function startProgram(world, { locale = 'en_US.UTF-8', env: extra = {}, args = [], window = false } = {}) {
  const { dirs } = world
  const env = {
    PATH: `${dirs.bin}:${process.env.PATH}`,
    HOME: dirs.home,
    XDG_CONFIG_HOME: join(dirs.home, '.config'),
    XDG_RUNTIME_DIR: dirs.runtime,
    APPDATA: dirs.appdata,
    ...(window ? {} : { HRM_UI: 'web' }),
    HRM_FAKE_LSPCI: 'gaming',
    HRM_SYSFS_ROOT: join(dirs.root, 'sys'),
    LC_ALL: locale,
    LANG: locale,
    ...extra,
  }
  const program = spawn(join(build, 'tessle-hrm'), args, { env, stdio: ['ignore', 'pipe', 'pipe'] })
  if (window) {
    program.stdout.resume()
    program.stderr.resume()
    return { program, url: null, stop: () => stopProcess(program) }
  }
  // Standard output is a pipe here: the line names the file that holds the
  // address with its token.
  const [, printed, file] = await waitForLine(program, /HRM page: (\S+)(?: \(the address with its token is in (.+)\))?\r?\n/, 'tessle-hrm')
  const url = file ? readFileSync(file, 'utf8').trim() : printed
  program.stdout.resume()
  program.stderr.resume()
  return { program, url, stop: () => stopProcess(program) }
}

// The page at the window's size, allowed to use the clipboard as the window's view is.
// `javaScriptEnabled` false is a browser with scripts off; `beforeLoad(page)`
// runs before the page loads (to route its requests, say).
export async function openPage(url, { javaScriptEnabled = true, beforeLoad } = {}) {
  const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox'] })
  const context = await browser.newContext({ viewport: { width: 800, height: 400 }, javaScriptEnabled })
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin })
  const page = await context.newPage()
  if (beforeLoad) await beforeLoad(page)
  await page.goto(url)
  return { browser, page }
}

// Lays out a fake /sys for the program of `world` ("rx580", "garbage" or
// "empty"); returns the AMD card's temperature file, which a test rewrites
// (in millidegrees) to change the heat.
export function fakeSysfs(world, layout, celsius = 61) {
  const child = spawnSync(join(build, 'world/programs/fake-sysfs/fake-sysfs'), [join(world.dirs.root, 'sys'), layout, String(celsius)], {
    encoding: 'utf8',
  })
  if (child.status !== 0) throw new Error(`fake-sysfs failed: ${child.stderr}`)
  return child.stdout.trim()
}

// What the fake nvidia-smi prints, read anew on every run: point
// HRM_FAKE_NVIDIA_SMI at the returned path.
export function nvidiaSmiFile(world, text) {
  const path = join(world.dirs.root, 'nvidia-smi.txt')
  writeFileSync(path, text)
  return path
}

// Saves what the page shows as NAME.png in the run's screenshot folder.
export async function screenshot(page, name) {
  if (!shotsDir) return
  const path = join(shotsDir, `${name}.png`)
  mkdirSync(dirname(path), { recursive: true })
  await page.screenshot({ path })
}

// A hard link costs nothing for a 1.28 GB file; across file systems it takes a copy.
function linkOrCopy(from, to) {
  try {
    linkSync(from, to)
  } catch (err) {
    if (err.code !== 'EXDEV') throw err
    copyFileSync(from, to)
  }
}

// Gives the world's program the data file generated earlier in this run, if
// there is one. Sharing is safe: the program only reads a correct file, and
// it would replace a wrong one rather than write into it.
export function reuseDataFile(world) {
  if (!shared) return false
  const kept = join(shared, DATA_FILE)
  if (!existsSync(kept)) return false
  linkOrCopy(kept, join(world.dirs.data, DATA_FILE))
  return true
}

// Keeps the data file the program has made for the tests that follow.
export function keepDataFile(world) {
  if (!shared) return
  const kept = join(shared, DATA_FILE)
  const made = join(world.dirs.data, DATA_FILE)
  if (existsSync(kept) || statSync(made).size !== DATA_FILE_SIZE) return
  linkOrCopy(made, kept)
}

const ALPHABET = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz'

const sha = (b) => createHash('sha256').update(b).digest()

// A pay-to-public-key-hash address of the main network for a made-up key hash.
export function mainnetAddress(seedText) {
  return mainnetAddressOfKeyHash(sha(Buffer.from(seedText)).subarray(0, 20))
}

// The main-network address that pays to a pay-to-public-key-hash output script
// (hex "76a914" KEYHASH "88ac"), or null for another kind of script.
export function mainnetAddressOfScript(scriptHex) {
  const m = /^76a914([0-9a-f]{40})88ac$/.exec(scriptHex)
  return m ? mainnetAddressOfKeyHash(Buffer.from(m[1], 'hex')) : null
}

function mainnetAddressOfKeyHash(keyHash) {
  const payload = Buffer.concat([Buffer.from([71]), keyHash])
  const bytes = Buffer.concat([payload, sha(sha(payload)).subarray(0, 4)])
  let n = BigInt('0x' + bytes.toString('hex'))
  let out = ''
  while (n > 0n) {
    out = ALPHABET[Number(n % 58n)] + out
    n /= 58n
  }
  for (const b of bytes) {
    if (b !== 0) break
    out = '1' + out
  }
  return out
}

// Calls a backend operation from inside the page, as a second page of the
// program would (its own client id and event stream); resolves with the result.
// Every call comes from the same client, one at a time: each call's stream
// takes the place of the one before, which the program would otherwise count
// among its pages until it next wrote to it.
export function callProgram(page, name, ...args) {
  return page.evaluate(
    ([op, list]) =>
      new Promise((resolve, reject) => {
        const client = 'e2e-caller'
        // An answer that came too late for an earlier call is no answer to this one.
        const id = 1 + Math.floor(Math.random() * 2 ** 31)
        const events = new EventSource(`/api/events?client=${client}`)
        const timer = setTimeout(() => done(new Error(`${op}: no answer`)), 60000)
        function done(err, value) {
          clearTimeout(timer)
          events.close()
          err ? reject(err) : resolve(value)
        }
        events.addEventListener('result', (m) => {
          const msg = JSON.parse(m.data)
          if (msg.id !== id) return
          'error' in msg ? done(new Error(String(msg.error))) : done(null, msg.result)
        })
        events.addEventListener('ready', () => {
          fetch('/api/call', {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ client, id, name: op, args: list }),
          }).then((r) => r.ok || done(new Error(`${op}: HTTP ${r.status}`)), done)
        })
      }),
    [name, args],
  )
}

// What on the page does not fit: text that runs out of its box, out of a box
// that clips it, or out of the window; form controls whose text is wider than
// they are. Each entry names the element and how far it runs over.
export function overflows(page) {
  return page.evaluate(() => {
    const found = []
    const label = (el) => `${el.tagName.toLowerCase()}${el.dataset.test ? `[data-test=${el.dataset.test}]` : ''}${el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : ''}`
    // The window's width, and the page's whole height (a narrow window scrolls).
    const root = document.documentElement
    const view = { left: 0, top: -window.scrollY, right: root.clientWidth, bottom: root.scrollHeight - window.scrollY }
    const scrolls = (el) => /auto|scroll/.test(getComputedStyle(el).overflowY)
    const blockOf = (node) => {
      let el = node.parentElement
      while (el && /^(inline|contents)$/.test(getComputedStyle(el).display)) el = el.parentElement
      return el
    }
    const over = (inner, outer, vertical) =>
      Math.max(outer.left - inner.left, inner.right - outer.right, vertical ? Math.max(outer.top - inner.top, inner.bottom - outer.bottom) : 0)
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.trim() || !node.parentElement.checkVisibility()) continue
      // Text kept for screen readers only sits in a one-pixel clipped box by design.
      if (node.parentElement.closest('.sr-only')) continue
      const range = document.createRange()
      range.selectNodeContents(node)
      const block = blockOf(node)
      let vertical = true
      const clips = []
      for (let el = block; el && el !== document.body; el = el.parentElement) {
        if (scrolls(el)) vertical = false
        if (getComputedStyle(el).overflow !== 'visible') clips.push([el, vertical])
      }
      for (const rect of range.getClientRects()) {
        if (rect.width === 0) continue
        const checks = [[block, block.getBoundingClientRect(), !scrolls(block)], ...clips.map(([el, v]) => [el, el.getBoundingClientRect(), v])]
        if (vertical) checks.push([document.documentElement, view, true])
        for (const [el, box, v] of checks) {
          const by = over(rect, box, v)
          if (by > 1) found.push(`"${node.textContent.trim().slice(0, 40)}" runs ${by.toFixed(1)} px out of ${label(el)}`)
        }
      }
    }
    const canvas = document.createElement('canvas').getContext('2d')
    for (const el of document.querySelectorAll('input, select')) {
      if (!el.checkVisibility()) continue
      const style = getComputedStyle(el)
      canvas.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`
      const text = el.tagName === 'SELECT' ? el.selectedOptions[0]?.textContent ?? '' : el.value || el.placeholder
      const room = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight)
      const width = canvas.measureText(text).width
      if (width > room + 1) found.push(`"${text.slice(0, 40)}" is ${(width - room).toFixed(1)} px wider than ${label(el)}`)
    }
    return found
  })
}

// A face with a missing-glyph box four times the usual width: Montserrat's
// Vietnamese piece, enlarged. Put before the page's faces it draws what it
// has glyphs for and, where no face has the glyph, the box, which then
// stands out by its width.
const probeFace = (() => {
  const dir = join(dirname(new URL(import.meta.url).pathname), '../node_modules/@fontsource/montserrat')
  const css = readFileSync(join(dir, '400.css'), 'utf8')
  return {
    data: readFileSync(join(dir, 'files/montserrat-vietnamese-400-normal.woff2')).toString('base64'),
    // What it is made for; it cannot tell about these characters.
    own: /unicode-range:\s*([^;}]+)/.exec(css.slice(css.indexOf('montserrat-vietnamese-400-normal */')))[1],
  }
})()

// Characters the page shows as a missing-glyph box: each is measured in its
// element's font with the probe face in front, and is a box when it comes out
// as wide as the probe's box and not as wide as without the probe.
export function missingGlyphs(page) {
  return page.evaluate(async ({ data, own }) => {
    const ranges = own.split(',').map((r) => r.trim().replace(/^U\+/i, '').split('-').map((h) => parseInt(h, 16)))
    const probeDraws = (code) => ranges.some(([a, b = a]) => code >= a && code <= b)
    if (![...document.fonts].some((f) => f.family === 'HrmGlyphProbe')) {
      const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0))
      document.fonts.add(await new FontFace('HrmGlyphProbe', bytes, { sizeAdjust: '400%' }).load())
    }
    const texts = []
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.textContent.trim() && node.parentElement.checkVisibility()) texts.push([node.parentElement, node.textContent])
    }
    for (const el of document.querySelectorAll('input[placeholder]')) texts.push([el, el.placeholder])
    for (const el of document.querySelectorAll('option')) texts.push([el, el.textContent])
    const ctx = document.createElement('canvas').getContext('2d')
    const width = (font, ch) => {
      ctx.font = font
      return ctx.measureText(ch).width
    }
    const seen = new Map()
    const found = []
    for (const [el, text] of texts) {
      // A live screen (a progress bar, a hash rate) may have drawn this
      // element anew while earlier ones were measured: a node that left the
      // page has no style to measure, and its successor is measured next time.
      if (!el.isConnected) continue
      const style = getComputedStyle(el)
      const font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`
      const probed = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} HrmGlyphProbe, ${style.fontFamily}`
      // A private-use character of the last plane: no face has it.
      const box = width(probed, '\u{10FFFD}')
      for (const ch of new Set(text)) {
        if (/\s/.test(ch) || probeDraws(ch.codePointAt(0))) continue
        const key = `${font}|${ch}`
        if (!seen.has(key)) {
          await document.fonts.load(font, ch)
          const withProbe = width(probed, ch)
          seen.set(key, Math.abs(withProbe - box) < 0.25 && Math.abs(withProbe - width(font, ch)) > 0.5)
        }
        if (seen.get(key)) {
          const code = ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')
          found.push(`"${ch}" (U+${code}) of "${text.trim().slice(0, 30)}" has no glyph`)
        }
      }
    }
    return found
  }, probeFace)
}

// Elements whose text is drawn, in part, by a face the page does not carry:
// on a machine with no extra fonts that is a fallback face or a box in place
// of a glyph. Asked of the browser's own layout through the DevTools protocol.
// The page goes on updating while it is asked (a new state redraws a
// figure), and an element it replaced meanwhile has no node to ask about:
// then the whole page is asked again.
export async function foreignGlyphs(page) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await foreignGlyphsOnce(page)
    } catch (error) {
      if (attempt === 5 || !/Could not find node|No node with given id/.test(String(error?.message))) throw error
      await page.evaluate(() => document.querySelectorAll('[data-glyph-probe]').forEach((el) => el.removeAttribute('data-glyph-probe')))
    }
  }
}

async function foreignGlyphsOnce(page) {
  const cdp = await page.context().newCDPSession(page)
  try {
    await cdp.send('DOM.enable')
    await cdp.send('CSS.enable')
    const { root } = await cdp.send('DOM.getDocument', { depth: -1 })
    // A monospaced box (release notes, a failure report) is drawn in the
    // system's monospaced face as far as it has the glyphs; what it lacks,
    // and everything outside such boxes, is drawn by the page's own faces.
    const systemMono = new Set()
    await page.evaluate(async () => {
      const pre = document.createElement('pre')
      pre.id = 'hrm-mono-probe'
      pre.style.fontFamily = 'monospace'
      pre.textContent = 'Mono 0123 {}'
      document.body.append(pre)
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))
    })
    try {
      const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#hrm-mono-probe' })
      // The browser may not have laid the probe out yet: it answers no face then.
      for (let attempt = 0; attempt < 20 && systemMono.size === 0; attempt++) {
        if (attempt > 0) await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)))
        for (const f of (await cdp.send('CSS.getPlatformFontsForNode', { nodeId })).fonts) systemMono.add(f.familyName)
      }
    } finally {
      await page.evaluate(() => document.getElementById('hrm-mono-probe').remove())
    }
    const marked = await page.evaluate(() => {
      const probes = []
      const mark = (el) => {
        if (el.hasAttribute('data-glyph-probe')) return
        el.setAttribute('data-glyph-probe', String(probes.length))
        probes.push({ mono: /monospace/.test(getComputedStyle(el).fontFamily) })
      }
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (node.textContent.trim() && node.parentElement.checkVisibility()) mark(node.parentElement)
      }
      document.querySelectorAll('input[placeholder], option').forEach(mark)
      return probes
    })
    const { nodeIds } = await cdp.send('DOM.querySelectorAll', { nodeId: root.nodeId, selector: '[data-glyph-probe]' })
    const found = []
    for (const nodeId of nodeIds) {
      const { attributes } = await cdp.send('DOM.getAttributes', { nodeId })
      const probe = marked[Number(attributes[attributes.indexOf('data-glyph-probe') + 1])]
      const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId })
      const foreign = fonts.filter((f) => !f.isCustomFont && f.glyphCount > 0 && !(probe?.mono && systemMono.has(f.familyName)))
      if (foreign.length === 0) continue
      const { outerHTML } = await cdp.send('DOM.getOuterHTML', { nodeId })
      found.push(`${outerHTML.slice(0, 80)} uses ${foreign.map((f) => `${f.familyName} (${f.glyphCount})`).join(', ')}`)
    }
    await page.evaluate(() => document.querySelectorAll('[data-glyph-probe]').forEach((el) => el.removeAttribute('data-glyph-probe')))
    return { checked: marked.length, found }
  } finally {
    await cdp.detach()
  }
}

// What a person cannot see or reach on the page as it is laid out now: the
// tab bar, the screen and the footer drawn over each other; a button or field
// that a click at its centre does not reach, even after scrolling the areas
// that scroll to it; anything that needs sideways scrolling. Each entry names
// the element and what is wrong.
export function layoutProblems(page) {
  return page.evaluate(() => {
    const found = []
    const label = (el) => {
      const test = el.dataset?.test ? `[data-test=${el.dataset.test}]` : ''
      const cls = typeof el.className === 'string' && el.className.trim() ? '.' + el.className.trim().split(/\s+/).join('.') : ''
      const text = (el.textContent || el.placeholder || '').trim().replace(/\s+/g, ' ').slice(0, 30)
      return `${el.tagName.toLowerCase()}${test}${cls}${text ? ` "${text}"` : ''}`
    }
    const root = document.documentElement
    const start = { x: window.scrollX, y: window.scrollY }
    const style = (el) => getComputedStyle(el)
    const scrollsUser = (el, axis) => /auto|scroll/.test(style(el)[axis === 'x' ? 'overflowX' : 'overflowY'])
    const clips = (el) => style(el).overflow !== 'visible'

    // Sideways scrolling, of the page or of any area inside it.
    if (root.scrollWidth > root.clientWidth + 1) found.push(`the page is ${root.scrollWidth - root.clientWidth} px wider than the window`)
    for (const el of document.body.querySelectorAll('*')) {
      if (el.scrollWidth > el.clientWidth + 1 && scrollsUser(el, 'x') && el.checkVisibility())
        found.push(`${label(el)} scrolls sideways by ${el.scrollWidth - el.clientWidth} px`)
    }

    // The parts of the frame, each as the boxes it draws; a part's box is
    // clipped by the areas around it that clip.
    const visibleBox = (el) => {
      let r = el.getBoundingClientRect()
      let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom }
      // Only the boxes its containing blocks sit in clip it: a positioned
      // element leaves the static boxes between it and its containing block.
      let position = style(el).position
      for (let up = el.parentElement; up && up !== document.body; up = up.parentElement) {
        if (position === 'fixed') break
        const upPosition = style(up).position
        if (position === 'absolute' && upPosition === 'static') continue
        position = upPosition
        if (!clips(up)) continue
        const c = up.getBoundingClientRect()
        box = { left: Math.max(box.left, c.left), top: Math.max(box.top, c.top), right: Math.min(box.right, c.right), bottom: Math.min(box.bottom, c.bottom) }
      }
      return box.right - box.left > 0.5 && box.bottom - box.top > 0.5 ? box : null
    }
    const drawn = (part) => {
      if (!part) return []
      const boxes = []
      for (const el of part.querySelectorAll('*')) {
        if (!el.checkVisibility({ visibilityProperty: true, opacityProperty: true })) continue
        const hasText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim())
        if (!hasText && !el.matches('button, input, select, textarea, canvas, svg, img, progress, [role=progressbar]')) continue
        const box = visibleBox(el)
        if (box) boxes.push([el, box])
      }
      return boxes
    }
    const parts = [
      ['the tab bar', document.querySelector('.tabbar')],
      ['the screen', document.querySelector('.content')],
      ['the footer', document.querySelector('.footer')],
    ].map(([name, el]) => [name, el, drawn(el)])
    const meet = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5
    for (let i = 0; i < parts.length; i++) {
      for (let j = i + 1; j < parts.length; j++) {
        const [nameA, , boxesA] = parts[i]
        const [nameB, , boxesB] = parts[j]
        for (const [a, boxA] of boxesA) {
          const hit = boxesB.find(([, boxB]) => meet(boxA, boxB))
          if (hit) found.push(`${label(a)} of ${nameA} lies over ${label(hit[0])} of ${nameB}`)
        }
      }
    }

    // Every control, reached where a click lands: at its centre, after the
    // areas a person can scroll have been scrolled to it. Areas that clip
    // without scrolling are put back where they were and the control counts
    // as unreachable.
    for (const el of document.body.querySelectorAll('button, input, select, textarea, a[href]')) {
      if (!el.checkVisibility({ visibilityProperty: true }) || el.closest('.sr-only')) continue
      const clipping = []
      for (let up = el.parentElement; up; up = up.parentElement) {
        if (up !== root && up !== document.body && clips(up)) clipping.push([up, up.scrollTop, up.scrollLeft, scrollsUser(up, 'y'), scrollsUser(up, 'x')])
      }
      el.scrollIntoView({ block: 'nearest', inline: 'nearest' })
      const moved = clipping.filter(([up, top, left, userY, userX]) => (!userY && up.scrollTop !== top) || (!userX && up.scrollLeft !== left))
      for (const [up, top, left, userY, userX] of clipping) {
        if (!userY) up.scrollTop = top
        if (!userX) up.scrollLeft = left
      }
      const r = el.getBoundingClientRect()
      const x = r.left + r.width / 2
      const y = r.top + r.height / 2
      const at = document.elementFromPoint(x, y)
      if (moved.length > 0) found.push(`${label(el)} is cut off by ${label(moved[0][0])}, which does not scroll`)
      else if (!at) found.push(`${label(el)} lies outside the window at ${x.toFixed(0)}, ${y.toFixed(0)}`)
      else if (at !== el && !el.contains(at) && !(el.labels && [...el.labels].some((l) => l.contains(at) && l.contains(el))))
        found.push(`a click at the centre of ${label(el)} reaches ${label(at)}`)
    }
    // Scroll areas back to where the page was.
    for (const el of document.body.querySelectorAll('*')) if (el.scrollTop && scrollsUser(el, 'y')) el.scrollTop = 0
    window.scrollTo(start.x, start.y)
    return found
  })
}

const axeSource = readFileSync(join(dirname(new URL(import.meta.url).pathname), '../node_modules/axe-core/axe.min.js'), 'utf8')

// The serious and critical failures of WCAG 2.1 A and AA that axe-core finds
// on the page as it is now, each named by its rule and the element.
export async function accessibilityProblems(page) {
  const loaded = await page.evaluate(() => typeof window.axe === 'object')
  // Evaluated, not added as a script: the page's policy allows no inline script.
  if (!loaded) await page.evaluate(axeSource)
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
      resultTypes: ['violations'],
    })
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary?.split('\n')[1]?.trim() ?? ''}`) }))
  })
  return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').flatMap((v) => v.nodes.map((n) => `${v.id} (${v.impact}) ${n}`))
}
