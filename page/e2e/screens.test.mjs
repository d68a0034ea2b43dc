// Every main screen in every language, measured rather than looked at: no
// text runs out of its box or the window, and every glyph comes from a face
// the page carries (the machine has no fonts beyond the base system's). The
// language is switched through the program's own setting, in one run. The
// checks screen is measured at each of its steps during the first check,
// which the world holds at the adapter listing and half-way through a miner's
// download, and in its failure view. Then the main flows by keyboard alone:
// create the wallet, start, stop, send.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync, rmSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import {
  DATA_FILE,
  callProgram,
  foreignGlyphs,
  keepDataFile,
  missingGlyphs,
  mainnetAddress,
  openPage,
  overflows,
  screenshot,
  startProgram,
  startWorld,
} from './harness.mjs'

const LANGUAGES = ['en', 'da', 'de', 'es', 'fr', 'hi', 'hr', 'it', 'ja', 'nl', 'no', 'pa', 'pl', 'pt', 'ro', 'ru', 'sl', 'sv', 'tr', 'zh']
// Without a data file from an earlier test the first check generates one.
const FIRST_CHECK_MS = 15 * 60 * 1000
const CHECK_MS = 5 * 60 * 1000
const STEP_MS = 60 * 1000

// The archive of the first miner the checks install on this machine.
const HELD_ARCHIVE = 'ccminer-linux.tar.gz'

const visible = (page, selector, timeout = STEP_MS) => page.waitForSelector(selector, { state: 'visible', timeout })

const catalogues = new Map()
// A text of the page's message set for `code`, English where the set lacks it.
function message(code, key) {
  const set = (c) => {
    if (!catalogues.has(c)) catalogues.set(c, JSON.parse(readFileSync(join(dirname(new URL(import.meta.url).pathname), `../i18n/${c}.json`), 'utf8')))
    return catalogues.get(c)
  }
  const find = (c) => key.split('.').reduce((node, part) => node?.[part], set(c))
  return find(code) ?? find('en')
}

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

// Opens the page anew in a language chosen through the program's setting ("":
// the system's, English here); for screens that offer no way to Settings.
async function reloadIn(page, code) {
  await callProgram(page, 'SetLanguage', code)
  await page.reload()
  await showLanguage(page, code || 'en')
}

// Waits until the checks screen names the step `key` in the language.
async function showsStep(page, code, key) {
  await page.waitForFunction((text) => document.querySelector('[data-test=status]')?.textContent === text, message(code, `checks.${key}`), {
    timeout: STEP_MS,
  })
}

// Whether the checks screen shows the data file being made, with its progress.
function makingDataFile(page, code) {
  return page.evaluate(
    (text) => document.querySelector('[data-test=status]')?.textContent === text && !!document.querySelector('[data-test=progress]')?.checkVisibility(),
    message(code, 'checks.tesshash'),
  )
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
  let world, run, browser, page, lspciHold

  before(async () => {
    // No data file from an earlier test: the first check makes one, and is
    // measured while it does.
    world = await startWorld()
    // A newer release, so that the footer carries its link and the update screen opens.
    await world.control('releases/publish', { tag_name: '2.2', body: 'Faster checks.\nThe pool list shows each fee.' })
    // The first check waits at the adapter listing while this file is there,
    // and at half of the first miner's download while the hold is on.
    lspciHold = join(world.dirs.root, 'lspci-hold')
    writeFileSync(lspciHold, '')
    await world.control('catalogue/hold', { file: HELD_ARCHIVE, on: true })
    // The locale of servers and containers. The metrics endpoint on every
    // interface (reached by nothing here) puts its address and token on the
    // settings screen.
    run = await startProgram(world, { locale: 'C.UTF-8', args: ['--metrics=0.0.0.0:0'], env: { HRM_FAKE_LSPCI_HOLD: lspciHold } })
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
      // A monospaced box, drawn in the system's face where it can be.
      const mono = document.createElement('div')
      mono.id = 'mono-probe'
      mono.className = 'failure-box'
      mono.textContent = 'Prüfung 국'
      document.querySelector('.content').append(mono)
    })
    const found = await measure(page, 'probe')
    await page.evaluate(() => ['probe', 'mono-probe'].forEach((id) => document.getElementById(id).remove()))
    assert.ok(found.some((p) => p.includes('"한국어 Supercalifragilistic" runs')), found.join('\n'))
    assert.ok(found.some((p) => p.includes('"한" (U+D55C) of "한국어 Supercalifragilistic" has no glyph')), found.join('\n'))
    assert.ok(found.some((p) => p.includes('"국" (U+AD6D) of "Prüfung 국" has no glyph')), found.join('\n'))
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

  it('creates the wallet and starts the checks by keyboard alone', async () => {
    await visible(page, '[data-test=password]')
    await tabTo(page, '[data-test=password]')
    await page.keyboard.type('keyboard horse')
    await tabTo(page, '[data-test=confirm]')
    await page.keyboard.type('keyboard horse')
    await page.keyboard.press('Enter')
    await showsStep(page, 'en', 'compatibility')
  })

  it('shows each step of the checks whole in every language, and mines', { timeout: FIRST_CHECK_MS + 40 * STEP_MS }, async () => {
    const problems = []
    // The adapter listing, held by the world.
    for (const code of LANGUAGES) {
      await reloadIn(page, code)
      await showsStep(page, code, 'compatibility')
      problems.push(...(await measure(page, `${code} checks-adapters`)))
      await screenshot(page, `languages/${code}-checks-adapters`)
    }
    rmSync(lspciHold)

    // The first miner's archive, held half-way.
    for (const code of LANGUAGES) {
      await reloadIn(page, code)
      await showsStep(page, code, 'installing_miners')
      await visible(page, '[data-test=download-progress]')
      const download = await page.evaluate(() => ({
        name: document.querySelector('[data-test=download]').textContent,
        percent: Number(document.querySelector('[data-test=download-progress]').getAttribute('aria-valuenow')),
      }))
      assert.equal(download.name, message(code, 'checks.downloading').replace('{miner}', 'ccminer'))
      assert.ok(download.percent >= 49 && download.percent < 100, `${code}: the held download shows ${download.percent}%`)
      problems.push(...(await measure(page, `${code} checks-download`)))
      await screenshot(page, `languages/${code}-checks-download`)
    }
    await world.control('catalogue/hold', { file: HELD_ARCHIVE, on: false })

    // The data file, made for real while each language is measured. A
    // machine that makes it before every language is done makes it again.
    const pending = [...LANGUAGES]
    for (let round = 0; pending.length > 0; round++) {
      assert.ok(round < 8, `the data file was made ${round} times and ${pending.join(', ')} still wait`)
      if (round > 0) {
        await visible(page, '[data-test=stop]', CHECK_MS)
        await page.click('[data-test=stop]')
        await visible(page, '[data-test=start]')
        rmSync(join(world.dirs.data, DATA_FILE))
        await page.click('[data-test=start]')
      }
      while (pending.length > 0) {
        const code = pending[0]
        await reloadIn(page, code)
        await page.waitForFunction(() => ['progress', 'stop'].some((name) => document.querySelector(`[data-test=${name}]`)?.checkVisibility()), null, {
          timeout: CHECK_MS,
        })
        if (!(await makingDataFile(page, code))) break
        const found = await measure(page, `${code} checks-datafile`)
        await screenshot(page, `languages/${code}-checks-datafile`)
        // Measured only if the file was still being made when the measuring ended.
        if (!(await makingDataFile(page, code))) break
        problems.push(...found)
        pending.shift()
      }
    }
    assert.deepEqual(problems, [])

    await visible(page, '[data-test=stop]', CHECK_MS)
    keepDataFile(world)
    await reloadIn(page, '')
    await visible(page, '[data-test=stop]')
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

  it('shows the failure of the checks whole in every language', { timeout: 2 * CHECK_MS + 20 * STEP_MS }, async () => {
    // A catalogue that answers with a server error ends the next check.
    await world.control('catalogue/answer', { status: 503 })
    await page.click('[data-test=stop]')
    await visible(page, '[data-test=start]')
    await page.click('[data-test=start]')
    await visible(page, '[data-test=failure]', CHECK_MS)
    const problems = []
    for (const code of LANGUAGES) {
      await reloadIn(page, code)
      await visible(page, '[data-test=failure]')
      const report = await page.locator('[data-test=failure]').innerText()
      assert.ok(report.startsWith(message(code, 'checks.checks_failed')), `${code}: ${report}`)
      assert.match(report, /503/)
      await page.click('[data-test=show-log]')
      await visible(page, '[data-test=log-path]')
      problems.push(...(await measure(page, `${code} checks-failure`)))
      await screenshot(page, `languages/${code}-checks-failure`)
    }
    assert.deepEqual(problems, [])

    await world.control('catalogue/answer', { status: 200 })
    await reloadIn(page, '')
    await page.click('[data-test=retry]')
    await visible(page, '[data-test=stop]', CHECK_MS)
  })
})
