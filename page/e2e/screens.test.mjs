// Every main screen in every language, measured rather than looked at: no
// text runs out of its box or the window, and every glyph comes from a face
// the page carries (the machine has no fonts beyond the base system's). The
// language is switched through the program's own setting, in one run. Then
// the main flows by keyboard alone: create the wallet, start, stop, send.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import {
  callProgram,
  foreignGlyphs,
  keepDataFile,
  missingGlyphs,
  mainnetAddress,
  openPage,
  overflows,
  reuseDataFile,
  screenshot,
  startProgram,
  startWorld,
} from './harness.mjs'

const LANGUAGES = ['en', 'da', 'de', 'es', 'fr', 'hi', 'hr', 'it', 'ja', 'nl', 'no', 'pa', 'pl', 'pt', 'ro', 'ru', 'sl', 'sv', 'tr', 'zh']
// Without a data file from an earlier test the first check generates one.
const FIRST_CHECK_MS = 15 * 60 * 1000
const CHECK_MS = 5 * 60 * 1000
const STEP_MS = 60 * 1000

const visible = (page, selector, timeout = STEP_MS) => page.waitForSelector(selector, { state: 'visible', timeout })

// Measures what the page shows now; the problems found, each named by where.
async function measure(page, where) {
  await page.evaluate(() => document.fonts.ready)
  const glyphs = await foreignGlyphs(page)
  assert.ok(glyphs.checked > 3, `${where}: only ${glyphs.checked} texts to check`)
  return [...(await overflows(page)), ...glyphs.found, ...(await missingGlyphs(page))].map((problem) => `${where}: ${problem}`)
}

async function showLanguage(page, code) {
  await page.waitForFunction((c) => document.documentElement.lang === c, code, { timeout: STEP_MS })
}

// Presses Tab until `selector` has the focus, which must then be visible.
async function tabTo(page, selector, presses = 40) {
  for (let i = 0; i < presses; i++) {
    await page.keyboard.press('Tab')
    const state = await page.evaluate((sel) => {
      const el = document.activeElement
      if (!el?.matches(sel)) return null
      const style = getComputedStyle(el)
      return { ring: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0 }
    }, selector)
    if (state) {
      assert.ok(state.ring, `${selector} has the focus but shows no focus ring`)
      return
    }
  }
  throw new Error(`${presses} presses of Tab never reached ${selector}`)
}

describe('every screen in every language, and the keyboard', { timeout: FIRST_CHECK_MS + 10 * CHECK_MS }, () => {
  let world, run, browser, page

  before(async () => {
    world = await startWorld()
    reuseDataFile(world)
    // A newer release, so that the footer carries its link and the update screen opens.
    await world.control('releases/publish', { tag_name: '2.2', body: 'Faster checks.\nThe pool list shows each fee.' })
    // The locale of servers and containers. The metrics endpoint on every
    // interface (reached by nothing here) puts its address and token on the
    // settings screen.
    run = await startProgram(world, { locale: 'C.UTF-8', args: ['--metrics=0.0.0.0:0'] })
    ;({ browser, page } = await openPage(run.url))
    await visible(page, '[data-test=password]')
  })

  after(async () => {
    await browser?.close()
    await run?.stop()
    await world?.stop()
  })

  it('finds the faults it looks for', async () => {
    await page.evaluate(() => {
      const box = document.createElement('p')
      box.id = 'probe'
      box.style.cssText = 'width: 60px; white-space: nowrap'
      // Korean: a script no face of the page holds.
      box.textContent = '한국어 Supercalifragilistic'
      document.querySelector('.content').append(box)
    })
    const found = await measure(page, 'probe')
    await page.evaluate(() => document.getElementById('probe').remove())
    assert.ok(found.some((p) => p.includes('"한국어 Supercalifragilistic" runs')), found.join('\n'))
    assert.ok(found.some((p) => p.includes('"한" (U+D55C) of "한국어 Supercalifragilistic" has no glyph')), found.join('\n'))
    assert.deepEqual(await measure(page, 'welcome'), [])
  })

  it('shows the welcome and update screens whole in every language', { timeout: 20 * STEP_MS }, async () => {
    const problems = []
    for (const code of LANGUAGES) {
      await callProgram(page, 'SetLanguage', code)
      await page.reload()
      await showLanguage(page, code)
      await visible(page, '[data-test=password]')
      problems.push(...(await measure(page, `${code} welcome`)))
      await screenshot(page, `languages/${code}-welcome`)
      await page.click('[data-test=update]')
      await visible(page, '[data-test=version]')
      problems.push(...(await measure(page, `${code} update`)))
      await screenshot(page, `languages/${code}-update`)
    }
    assert.deepEqual(problems, [])

    // Back to the system's language: English, for C.
    await callProgram(page, 'SetLanguage', '')
    await page.reload()
    await showLanguage(page, 'en')
    const log = readFileSync(join(world.dirs.data, 'debug.log'), 'utf8')
    assert.doesNotMatch(log, /Could not determine locale/)
  })

  it('creates the wallet and starts mining by keyboard alone', { timeout: FIRST_CHECK_MS + STEP_MS }, async () => {
    await visible(page, '[data-test=password]')
    await tabTo(page, '[data-test=password]')
    await page.keyboard.type('keyboard horse')
    await tabTo(page, '[data-test=confirm]')
    await page.keyboard.type('keyboard horse')
    await page.keyboard.press('Enter')
    await visible(page, '[data-test=stop]', FIRST_CHECK_MS)
    keepDataFile(world)
  })

  it('shows the settings, send, rig and wallet screens whole in every language', { timeout: 20 * STEP_MS }, async () => {
    const problems = []
    for (const code of LANGUAGES) {
      await page.click('[data-test=tab-settings]')
      await page.waitForFunction(() => !document.querySelector('[data-test=language]')?.disabled, null, { timeout: STEP_MS })
      await page.selectOption('[data-test=language]', code)
      await showLanguage(page, code)
      await page.waitForFunction(() => document.querySelectorAll('[data-test=pool] option').length > 0, null, { timeout: STEP_MS })
      problems.push(...(await measure(page, `${code} settings`)))
      await screenshot(page, `languages/${code}-settings`)

      await page.click('[data-test=tab-send]')
      await visible(page, '[data-test=target]')
      problems.push(...(await measure(page, `${code} send`)))
      await screenshot(page, `languages/${code}-send`)

      await page.click('[data-test=tab-rig]')
      await visible(page, '[data-test=rig-row-0]')
      problems.push(...(await measure(page, `${code} rig`)))
      await screenshot(page, `languages/${code}-rig`)

      await page.click('[data-test=tab-wallet]')
      await visible(page, '[data-test=stop]')
      await visible(page, '[data-test=immature]')
      problems.push(...(await measure(page, `${code} mining`)))
      await screenshot(page, `languages/${code}-mining`)
    }
    assert.deepEqual(problems, [])
    await page.click('[data-test=tab-settings]')
    await page.waitForFunction(() => !document.querySelector('[data-test=language]')?.disabled, null, { timeout: STEP_MS })
    await page.selectOption('[data-test=language]', '')
    await showLanguage(page, 'en')
    await page.click('[data-test=tab-wallet]')
    await visible(page, '[data-test=stop]')
  })

  it('fits a phone\'s width and a large window in web mode', { timeout: 3 * STEP_MS }, async () => {
    const problems = []
    for (const [width, height] of [
      [360, 740],
      [1280, 800],
    ]) {
      await page.setViewportSize({ width, height })
      for (const code of ['en', 'de', 'hi']) {
        await page.click('[data-test=tab-settings]')
        await page.waitForFunction(() => !document.querySelector('[data-test=language]')?.disabled, null, { timeout: STEP_MS })
        await page.selectOption('[data-test=language]', code)
        await showLanguage(page, code)
        problems.push(...(await measure(page, `${code} ${width}x${height} settings`)))
        await page.click('[data-test=tab-send]')
        await visible(page, '[data-test=target]')
        problems.push(...(await measure(page, `${code} ${width}x${height} send`)))
        await page.click('[data-test=tab-wallet]')
        await visible(page, '[data-test=stop]')
        problems.push(...(await measure(page, `${code} ${width}x${height} mining`)))
      }
      // Nothing wider than the window, so nothing to scroll sideways to.
      const wide = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth)
      assert.ok(wide <= 0, `${width} px wide: the page is ${wide} px wider`)
      await screenshot(page, `web-${width}x${height}`)
    }
    await page.setViewportSize({ width: 800, height: 400 })
    await page.click('[data-test=tab-settings]')
    await page.waitForFunction(() => !document.querySelector('[data-test=language]')?.disabled, null, { timeout: STEP_MS })
    await page.selectOption('[data-test=language]', '')
    await showLanguage(page, 'en')
    await page.click('[data-test=tab-wallet]')
    await visible(page, '[data-test=stop]')
    assert.deepEqual(problems, [])
  })

  it('shows the stopped wallet screen, with its balances, whole in every language', { timeout: CHECK_MS + 20 * STEP_MS }, async () => {
    await page.click('[data-test=stop]')
    await visible(page, '[data-test=start]')
    const problems = []
    for (const code of LANGUAGES) {
      await page.click('[data-test=tab-settings]')
      await page.waitForFunction(() => !document.querySelector('[data-test=language]')?.disabled, null, { timeout: STEP_MS })
      await page.selectOption('[data-test=language]', code)
      await showLanguage(page, code)
      await page.click('[data-test=tab-wallet]')
      await visible(page, '[data-test=start]')
      await visible(page, '.welcome [data-test=immature]')
      problems.push(...(await measure(page, `${code} stopped`)))
      await screenshot(page, `languages/${code}-stopped`)
    }
    assert.deepEqual(problems, [])
    await page.click('[data-test=tab-settings]')
    await page.waitForFunction(() => !document.querySelector('[data-test=language]')?.disabled, null, { timeout: STEP_MS })
    await page.selectOption('[data-test=language]', '')
    await showLanguage(page, 'en')
    await page.click('[data-test=tab-wallet]')
    await page.click('[data-test=start]')
    await visible(page, '[data-test=stop]', CHECK_MS)
  })

  it('stops and starts mining by keyboard alone', { timeout: CHECK_MS + STEP_MS }, async () => {
    await tabTo(page, '[data-test=stop]')
    await page.keyboard.press('Enter')
    await visible(page, '[data-test=start]')
    await tabTo(page, '[data-test=start]')
    await page.keyboard.press('Enter')
    await visible(page, '[data-test=stop]', CHECK_MS)
  })

  it('sends the balance by keyboard alone', { timeout: 3 * STEP_MS }, async () => {
    await tabTo(page, '[data-test=tab-send]')
    await page.keyboard.press('Enter')
    await visible(page, '[data-test=target]')
    await tabTo(page, '[data-test=target]')
    await page.keyboard.type(mainnetAddress('keyboard destination'))
    await tabTo(page, '[data-test=password]')
    await page.waitForFunction(() => /^You're sending /.test(document.querySelector('[data-test=headline]')?.textContent ?? ''), null, {
      timeout: STEP_MS,
    })
    await page.keyboard.type('keyboard horse')
    await page.keyboard.press('Enter')
    await page.waitForSelector('text=Your coins are sent!', { timeout: STEP_MS })
    const ledger = await world.control('wallet_backend/ledger')
    assert.ok(ledger.accepted.length >= 1)
    await tabTo(page, '[data-test=back]')
    await page.keyboard.press('Enter')
    await visible(page, '[data-test=stop]')
  })
})
