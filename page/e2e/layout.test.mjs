// The page laid out as a person sees it and as a screen reader reads it, in the states a user meets most at
// a rig: every main screen and those states, in every language, at the
// window's size, a phone's and a large screen's. No two of the tab bar, the
// screen and the footer are drawn over each other; every button and field
// is reached by a click at its centre, after scrolling where the page
// scrolls; nothing needs sideways scrolling. One program on the demo's rig
// (integrated graphics, an RTX 3070 and an RX 580 with its long name) is
// taken through the states; in each, the page is switched through the
// languages and sizes in place, as the language setting does.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import {
  accessibilityProblems,
  callProgram,
  fakeSysfs,
  layoutProblems,
  nvidiaSmiFile,
  openPage,
  reuseDataFile,
  screenshot,
  startProgram,
  startWorld,
} from './harness.mjs'

const LANGUAGES = ['en', 'da', 'de', 'es', 'fr', 'hi', 'hr', 'it', 'ja', 'nl', 'no', 'pa', 'pl', 'pt', 'ro', 'ru', 'sl', 'sv', 'tr', 'zh']
const SIZES = [
  [800, 400],
  [360, 740],
  [1920, 1080],
]
const CHECK_MS = 5 * 60 * 1000
const STEP_MS = 60 * 1000
const HELD_ARCHIVE = 'ccminer-linux.tar.gz'

const visible = (page, selector, timeout = STEP_MS) => page.waitForSelector(selector, { state: 'visible', timeout })
const nvidiaLine = (celsius) => `0, 00000000:01:00.0, NVIDIA GeForce RTX 3070, ${celsius}, 41, 172.35\n`

// Shows the page in `code` at once, as choosing it in the settings does,
// and waits until it is drawn in that language's faces.
async function showIn(page, code) {
  await page.evaluate(async (c) => {
    const i18n = document.querySelector('#app').__vue_app__.config.globalProperties.$i18n
    i18n.locale = c
    document.documentElement.lang = c
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))
    await document.fonts.ready
  }, code)
}

// Measures the screen shown now in every language at every size, and asks
// axe-core about it at the window's size and a phone's.
async function measureAll(page, where) {
  const problems = []
  for (const [width, height] of SIZES) {
    await page.setViewportSize({ width, height })
    for (const code of LANGUAGES) {
      await showIn(page, code)
      const found = await layoutProblems(page)
      if (width < 1000) found.push(...(await accessibilityProblems(page)))
      for (const p of found) problems.push(`${where} ${code} ${width}x${height}: ${p}`)
    }
    await showIn(page, 'en')
    await screenshot(page, `layout/${where}-${width}x${height}`)
  }
  await page.setViewportSize({ width: 800, height: 400 })
  await showIn(page, 'en')
  return problems
}

describe('the layout in every state, language and size', { timeout: 4 * CHECK_MS }, () => {
  let world, run, browser, page, nvidia

  before(async () => {
    world = await startWorld()
    reuseDataFile(world)
    fakeSysfs(world, 'rx580', 61)
    nvidia = nvidiaSmiFile(world, nvidiaLine(64))
    await world.control('releases/publish', { tag_name: '2.2', body: 'Faster checks.\nThe pool list shows each fee.' })
    await world.control('catalogue/hold', { file: HELD_ARCHIVE, on: true })
    run = await startProgram(world, { env: { HRM_FAKE_LSPCI: 'rig', HRM_FAKE_NVIDIA_SMI: nvidia, FAKE_MINER_DEVICES: '1' } })
    ;({ browser, page } = await openPage(run.url))
    await visible(page, '[data-test=password]')
  })

  after(async () => {
    await browser?.close()
    await run?.stop()
    await world?.stop()
  })

  it('finds boxes under the tab bar and footer, controls out of reach and sideways scrolling', async () => {
    await page.evaluate(() => {
      const content = document.querySelector('.content')
      const low = document.createElement('button')
      low.id = 'probe-low'
      low.textContent = 'Under the footer'
      low.style.cssText = 'position: absolute; left: 10px; bottom: 8px'
      const wide = document.createElement('div')
      wide.id = 'probe-wide'
      wide.style.cssText = 'overflow-x: auto'
      wide.innerHTML = '<p style="width: 3000px">wide</p>'
      content.append(low, wide)
    })
    const found = await layoutProblems(page)
    await page.evaluate(() => ['probe-low', 'probe-wide'].forEach((id) => document.getElementById(id).remove()))
    assert.ok(found.some((p) => /^button#?.*"Under the footer" of the screen lies over .* of the footer/.test(p)), found.join('\n'))
    assert.ok(found.some((p) => /a click at the centre of button "Under the footer" reaches/.test(p)), found.join('\n'))
    assert.ok(found.some((p) => /div "wide" scrolls sideways by \d+ px/.test(p)), found.join('\n'))
  })

  it('loads the stored compressed page, keeps its assets, and paints at once', async (t) => {
    // A browser of its own: nothing cached.
    const loads = []
    const fresh = await openPage(run.url, {
      async beforeLoad(page) {
        const cdp = await page.context().newCDPSession(page)
        await cdp.send('Network.enable')
        cdp.on('Network.responseReceived', ({ response }) => {
          if (/\/assets\/index-[^/]+\.js$/.test(response.url))
            loads.push({ ...response, headers: Object.fromEntries(Object.entries(response.headers).map(([k, v]) => [k.toLowerCase(), v])) })
        })
      },
    })
    try {
      const paint = () =>
        fresh.page.evaluate(
          () =>
            new Promise((resolve) =>
              new PerformanceObserver((list, observer) => {
                observer.disconnect()
                resolve(list.getEntries()[0].startTime)
              }).observe({ type: 'paint', buffered: true }),
            ),
        )
      await fresh.page.waitForSelector('[data-test=password]')
      const cold = await paint()
      // Opened again, as a browser tab is after a reconnect: the index anew, the script from the cache.
      await fresh.page.goto(new URL('/', run.url).href)
      await fresh.page.waitForSelector('[data-test=password]')
      const warm = await paint()
      t.diagnostic(`first contentful paint: ${cold.toFixed(0)} ms on the first load, ${warm.toFixed(0)} ms when opened again`)
      assert.equal(loads[0].headers['content-encoding'], 'br')
      assert.equal(loads[0].headers['cache-control'], 'public, max-age=31536000, immutable')
      const script = await fresh.page.evaluate(() => {
        const entry = performance.getEntriesByType('resource').find((e) => /\/assets\/index-[^/]+\.js$/.test(e.name))
        return entry && { transferSize: entry.transferSize, decodedBodySize: entry.decodedBodySize }
      })
      assert.ok(script && script.transferSize === 0 && script.decodedBodySize > 0, JSON.stringify(script))
    } finally {
      await fresh.browser.close()
    }
  })

  it('lays out the first start and the checks with a download under way', { timeout: 2 * CHECK_MS }, async () => {
    const problems = await measureAll(page, 'welcome')
    await page.fill('[data-test=password]', 'layout horse')
    await page.fill('[data-test=confirm]', 'layout horse')
    await page.press('[data-test=confirm]', 'Enter')
    await visible(page, '[data-test=download-progress]', CHECK_MS)
    problems.push(...(await measureAll(page, 'checks-download')))
    await world.control('catalogue/hold', { file: HELD_ARCHIVE, on: false })
    await visible(page, '[data-test=stop]', CHECK_MS)
    assert.deepEqual(problems, [])
  })

  it('lays out the wallet, the update notes and the settings while mining', { timeout: CHECK_MS }, async () => {
    const problems = await measureAll(page, 'mining')
    await page.click('[data-test=update]')
    await visible(page, '[data-test=version]')
    problems.push(...(await measureAll(page, 'update')))
    await page.click('[data-test=tab-settings]')
    await page.waitForFunction(() => document.querySelectorAll('[data-test=pool] option').length > 0, null, { timeout: STEP_MS })
    problems.push(...(await measureAll(page, 'settings')))
    assert.deepEqual(problems, [])
  })

  it('lays out the rig with a tripped guard and long status texts', { timeout: CHECK_MS }, async () => {
    assert.equal(await callProgram(page, 'SetTemperatureGuard', true, 62, 55), '')
    await page.click('[data-test=tab-rig]')
    await page.waitForFunction(() => /64/.test(document.querySelector('[data-test=rig-row-1] [data-test=status]')?.textContent ?? ''), null, {
      timeout: STEP_MS,
    })
    const problems = await measureAll(page, 'rig-tripped')
    assert.deepEqual(problems, [])
  })

  it('lays out the confirmation of a send to the wallet\'s own address', { timeout: CHECK_MS }, async () => {
    const own = await callProgram(page, 'Address')
    await page.click('[data-test=tab-send]')
    await visible(page, '[data-test=target]')
    await page.fill('[data-test=target]', own)
    await page.locator('[data-test=password]').focus()
    await visible(page, '[data-test=own-address]')
    const problems = await measureAll(page, 'send-own')
    assert.deepEqual(problems, [])
  })

  it('lays out a failed check', { timeout: 2 * CHECK_MS }, async () => {
    await world.control('catalogue/answer', { status: 503 })
    await page.click('[data-test=tab-wallet]')
    await visible(page, '[data-test=stop]')
    await page.click('[data-test=stop]')
    await visible(page, '[data-test=start]')
    const problems = await measureAll(page, 'stopped')
    await page.click('[data-test=start]')
    await visible(page, '[data-test=failure]', CHECK_MS)
    problems.push(...(await measureAll(page, 'checks-failure')))
    await world.control('catalogue/answer', { status: 200 })
    assert.deepEqual(problems, [])
  })
})
