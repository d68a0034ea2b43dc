// The page against the real program: a first start through mining, a sweep,
// the settings and a manual stop, a second copy, a restart that finds a newer
// release; then a miner that keeps failing, a German start, and browsers that
// cannot run the page.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync, statSync } from 'node:fs'
import { createServer } from 'node:net'
import { join } from 'node:path'
import {
  DATA_FILE,
  DATA_FILE_SIZE,
  exited,
  keepDataFile,
  mainnetAddress,
  mainnetAddressOfScript,
  openPage,
  overflows,
  reuseDataFile,
  screenshot,
  startProgram,
  startWorld,
  until,
} from './harness.mjs'

// The first check generates the 1.28 GB data file: minutes on a small machine.
const FIRST_CHECK_MS = 15 * 60 * 1000
const CHECK_MS = 5 * 60 * 1000
const STEP_MS = 60 * 1000

const RAPID_FAILURE =
  'One or more of your miner binaries are showing rapid failures (immediately stop after starting). ' +
  'Please enable debugging under the Settings tab and then Save & Restart. ' +
  'Use the debug.log to learn more about what might be going on.'

const visible = (page, selector, timeout = STEP_MS) => page.waitForSelector(selector, { state: 'visible', timeout })
const textOf = (page, selector) => page.locator(selector).innerText()
const waitForText = (page, selector, pattern, timeout = STEP_MS) =>
  page.waitForFunction(
    ([sel, source]) => new RegExp(source).test(document.querySelector(sel)?.textContent?.trim() ?? ''),
    [selector, pattern.source],
    { timeout },
  )

// A port on the loopback address that nothing listens on now, below the range
// the system hands out for other sockets, so that nothing takes it meanwhile.
async function freePort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 12000)
    const free = await new Promise((resolve) => {
      const server = createServer()
      server.once('error', () => resolve(false))
      server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)))
    })
    if (free) return port
  }
}

// Creates the wallet on the welcome screen of a first start.
async function createWallet(page, password) {
  await visible(page, '[data-test=password]')
  await page.fill('[data-test=password]', password)
  await page.fill('[data-test=confirm]', password)
  await page.press('[data-test=confirm]', 'Enter')
}

// Notes in the page, under `name`, whether an element matching `selector` is
// visible at any moment from now on, however briefly.
async function watch(page, name, selector) {
  await page.evaluate(
    ([key, sel]) => {
      window.seen ??= {}
      window.seen[key] = false
      const look = () => {
        if ([...document.querySelectorAll(sel)].some((el) => el.checkVisibility())) window.seen[key] = true
      }
      look()
      new MutationObserver(look).observe(document.body, { childList: true, subtree: true, attributes: true })
    },
    [name, selector],
  )
}
const seen = (page, name) => page.evaluate((key) => window.seen[key], name)

// Notes every percentage that the element at `selector` shows from now on.
async function record(page, name, selector) {
  await page.evaluate(
    ([key, sel]) => {
      window.percents ??= {}
      const shown = (window.percents[key] = [])
      new MutationObserver(() => {
        const text = document.querySelector(sel)?.textContent.trim()
        if (text && text !== shown.at(-1)) shown.push(text)
      }).observe(document.body, { childList: true, subtree: true, characterData: true })
    },
    [name, selector],
  )
}
const recorded = async (page, name) => (await page.evaluate((key) => window.percents[key], name)).map((p) => parseInt(p, 10))
const waitSeen = (page, name, timeout = STEP_MS) => page.waitForFunction((key) => window.seen[key], name, { timeout })

describe('a first start', { timeout: FIRST_CHECK_MS + 8 * CHECK_MS }, () => {
  let world, run, browser, page
  // The page's port chosen in Settings, for the starts after it.
  let pagePort

  before(async () => {
    world = await startWorld()
    run = await startProgram(world)
    ;({ browser, page } = await openPage(run.url))
  })

  after(async () => {
    await browser?.close()
    await run?.stop()
    await world?.stop()
  })

  it('asks for a wallet password without a tab bar and refuses a mismatch', async () => {
    await visible(page, '[data-test=password]')
    assert.equal(await page.locator('.tabbar').count(), 0)
    await screenshot(page, 'welcome')
    await page.fill('[data-test=password]', 'correct horse')
    await page.fill('[data-test=confirm]', 'correct hose')
    await page.click('[data-test=start]')
    assert.equal(await textOf(page, '[data-test=error]'), 'Passwords do not match')
  })

  it('creates the wallet, generates the data file with a progress bar and mines', { timeout: FIRST_CHECK_MS + STEP_MS }, async () => {
    await record(page, 'generation', '[data-test=percent]')
    await page.fill('[data-test=confirm]', 'correct horse')
    await page.press('[data-test=confirm]', 'Enter')
    await visible(page, '[data-test=progress]', CHECK_MS)
    // One look at the screen, as the generation goes on while the test reads it.
    const shown = await page.evaluate(() => {
      const bar = document.querySelector('[data-test=progress]')
      return {
        status: document.querySelector('[data-test=status]').textContent.trim(),
        percent: document.querySelector('[data-test=percent]').textContent.trim(),
        fill: (100 * bar.firstElementChild.getBoundingClientRect().width) / bar.clientWidth,
        tabBars: document.querySelectorAll('.tabbar').length,
      }
    })
    await screenshot(page, 'checks')
    assert.equal(shown.status, 'Verifying / creating Tesshash data file...')
    assert.equal(shown.tabBars, 0)
    assert.match(shown.percent, /^\d{1,3}%$/)
    assert.ok(Math.abs(shown.fill - parseInt(shown.percent, 10)) < 2, `bar filled to ${shown.fill}% for ${shown.percent}`)

    await visible(page, '[data-test=stop]', FIRST_CHECK_MS)
    assert.equal(statSync(join(world.dirs.data, DATA_FILE)).size, DATA_FILE_SIZE)
    // The bar rose to its end before mining began.
    const shownPercents = await recorded(page, 'generation')
    assert.equal(shownPercents.at(-1), 100, shownPercents.join(' '))
    assert.deepEqual(shownPercents, [...shownPercents].sort((a, b) => a - b))
    keepDataFile(world)
    assert.match(await textOf(page, 'p[data-test=pool]'), /^Active pool: .+\(fee: \d+\.\d\d%\)/)
    assert.equal(await page.locator('.tab.active').innerText(), 'Wallet')
  })

  it('shows the balances, the hash rate and the expected earnings', { timeout: 2 * STEP_MS }, async () => {
    await page.click('[data-test=refresh]')
    await waitForText(page, '[data-test=balance]', /^(?!0\.0+ )\d+\.\d{8} TSL$/)
    await waitForText(page, '[data-test=immature]', /^\( \d+\.\d{8} TSL still maturing\)$/)
    // The first reports may carry no rate yet; the fake miners report one within seconds.
    await waitForText(page, '[data-test=earnings]', /^~\d+\.\d\d TSL \((?!0\.00 )\d+\.\d\d [kMGT]H\/s\)$/)
    await screenshot(page, 'mining')
  })

  it('copies the wallet address to the clipboard', { timeout: 2 * STEP_MS }, async () => {
    // The wallet's script, as the program asked the wallet backend about it.
    const requests = await world.control('wallet_backend/requests')
    const scripts = new Set(
      requests.map((r) => /^\/wallet\/(?:utxos|balance)\/([0-9a-f]+)$/.exec(r.path)?.[1]).filter(Boolean),
    )
    assert.equal(scripts.size, 1)
    const address = mainnetAddressOfScript([...scripts][0])
    assert.ok(address)

    await page.evaluate(() => navigator.clipboard.writeText(''))
    // The wallet screen shows the address it copies.
    await waitForText(page, '[data-test=address]', new RegExp(`^${address}$`))
    await page.click('[data-test=copy]')
    await until('the copied address', async () => (await page.evaluate(() => navigator.clipboard.readText())) === address)
  })

  it('shows the balance and sweeps it after a wrong password and a retry', { timeout: 6 * STEP_MS }, async () => {
    await page.click('[data-test=tab-send]')
    const destination = mainnetAddress('end-to-end destination')
    // No password manager is invited to keep the wallet's password.
    assert.equal(await page.getAttribute('[data-test=password]', 'autocomplete'), 'new-password')
    // A click on Send straight from the address field only prepares: the
    // amount, the fee and the destination are shown, and nothing is sent.
    await page.fill('[data-test=password]', 'wrong horse')
    await page.fill('[data-test=target]', destination)
    await page.click('[data-test=send]')
    await waitForText(page, '[data-test=headline]', /^You're sending \d+\.\d{8} TSL (in \d+ transactions )?to:$/)
    await visible(page, '[data-test=summary]')
    assert.match(await textOf(page, '[data-test=summary-fee]'), /^\d+\.\d{8} TSL$/)
    assert.match(await textOf(page, '[data-test=summary-amount]'), /^\d+\.\d{8} TSL$/)
    assert.equal(await page.inputValue('[data-test=password]'), 'wrong horse', 'no send took the password')
    await screenshot(page, 'send')

    await page.click('[data-test=send]')
    await visible(page, '[data-test=send-error]')
    assert.equal(await textOf(page, '[data-test=send-error]'), 'Unable to sign transaction. Check password.')

    await page.click('[data-test=retry]')
    await visible(page, '[data-test=target]')
    assert.equal(await page.inputValue('[data-test=target]'), destination)
    assert.equal(await page.inputValue('[data-test=password]'), '')
    await waitForText(page, '[data-test=headline]', /^You're sending /)
    await page.fill('[data-test=password]', 'correct horse')
    // The wallet backend holds the relay back: meanwhile a second page says
    // that a send is in progress, and shows neither an amount nor a Send button.
    await world.control('wallet_backend/mode', { mode: 'hang', seconds: 600 })
    const second = await page.context().newPage()
    await second.goto(run.url)
    await second.click('[data-test=tab-send]')
    await visible(second, '[data-test=target]')
    await page.press('[data-test=password]', 'Enter')
    await visible(second, '[data-test=send-in-progress]')
    assert.equal(await textOf(second, '[data-test=send-in-progress]'), 'Coins are being sent from this wallet. Wait until the send has finished.')
    assert.equal(await second.locator('[data-test=send]').count(), 0)
    await second.fill('[data-test=target]', destination)
    await second.press('[data-test=target]', 'Tab')
    assert.equal(await second.locator('[data-test=summary]').count(), 0)
    assert.equal(await second.locator('[data-test=error]').count(), 0)
    await world.control('wallet_backend/mode', { mode: 'normal' })
    await page.waitForSelector('text=Your coins are sent!', { timeout: STEP_MS })
    await second.waitForSelector('[data-test=send-in-progress]', { state: 'detached', timeout: STEP_MS })
    await second.close()
    const links = await page.locator('[data-test=tx]').count()
    assert.ok(links >= 1)

    // Every transaction the page lists was accepted by the wallet backend, paying the destination.
    const ledger = await world.control('wallet_backend/ledger')
    assert.equal(ledger.accepted.length, links)
    assert.equal(ledger.refused.length, 0)

    await page.click('[data-test=back]')
    await visible(page, '[data-test=stop]')
  })

  it('saves a new pool and mines again through the checks, verifying the data file only', { timeout: CHECK_MS + 2 * STEP_MS }, async () => {
    const dataFile = join(world.dirs.data, DATA_FILE)
    const inode = statSync(dataFile).ino
    await page.click('[data-test=tab-settings]')
    await page.waitForFunction(() => document.querySelectorAll('[data-test=pool] option').length > 0, null, {
      timeout: STEP_MS,
    })
    await page.waitForFunction(() => !document.querySelector('[data-test=save]').disabled, null, { timeout: STEP_MS })
    await screenshot(page, 'settings')

    const current = await page.inputValue('select[data-test=pool]')
    const options = await page.locator('select[data-test=pool] option').evaluateAll((els) =>
      els.map((el) => ({ value: el.value, label: el.textContent.trim() })),
    )
    assert.equal(options.length, 4)
    for (const { label } of options) assert.match(label, /^.+ \(\d+\.\d\d% fee\)$/)
    const other = options.find((o) => o.value !== current)
    await page.selectOption('select[data-test=pool]', other.value)

    // The page's port, by keyboard from the pool's menu: a wrong one is
    // refused on the spot, a good one is kept for the next start.
    assert.equal(await page.inputValue('[data-test=page-port]'), '')
    await page.focus('select[data-test=pool]')
    await page.keyboard.press('Tab')
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.test), 'page-port')
    await page.keyboard.type('70000')
    await visible(page, '[data-test=page-port-error]')
    pagePort = await freePort()
    await page.fill('[data-test=page-port]', String(pagePort))
    await visible(page, '[data-test=page-port-sub]')

    await watch(page, 'checks', '[data-test=status]')
    await watch(page, 'progress', '[data-test=progress]')
    await record(page, 'verification', '[data-test=verify-percent]')
    await page.click('[data-test=save]')
    await waitSeen(page, 'checks')
    await visible(page, '[data-test=stop]', CHECK_MS)
    assert.equal(await seen(page, 'progress'), false)
    assert.equal(statSync(dataFile).ino, inode)
    // Reading the file shows as a bar that rises to its end.
    const readings = await recorded(page, 'verification')
    assert.equal(readings.at(-1), 100, readings.join(' '))
    assert.deepEqual(readings, [...readings].sort((a, b) => a - b))

    const name = other.label.replace(/ \(\d+\.\d\d% fee\)$/, '')
    const escaped = name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
    await waitForText(page, 'p[data-test=pool]', new RegExp(`^Active pool: ${escaped} \\(fee: \\d+\\.\\d\\d%\\)`))
  })

  it('stops mining, offers to start again with the tab bar, and starts again', { timeout: CHECK_MS + STEP_MS }, async () => {
    await page.click('[data-test=stop]')
    await visible(page, '[data-test=start]')
    assert.equal(await page.locator('.welcome .lead').innerText(), 'Click the button below to start mining again.')
    await page.click('[data-test=tab-wallet]')
    await visible(page, '[data-test=start]')
    await page.click('[data-test=start]')
    await visible(page, '[data-test=stop]', CHECK_MS)
  })

  it('switches usage statistics from the footer and keeps the choice', async () => {
    const link = page.locator('[data-test=disable], [data-test=enable]')
    const turningOff = (await link.getAttribute('data-test')) === 'disable'
    await link.click()
    assert.equal(
      (await textOf(page, '[data-test=consent]')).trim(),
      turningOff ? 'You are not sharing usage statistics.' : 'You are anonymously sharing usage statistics.',
    )
    const want = turningOff ? '0' : '1'
    const file = join(world.dirs.data, 'tracking')
    const stored = () => {
      try {
        return readFileSync(file, 'utf8').trim()
      } catch {
        return ''
      }
    }
    await until(`the stored choice ${want}`, () => stored() === want)
  })

  it('lets a second copy only say so and close', { timeout: 2 * STEP_MS }, async () => {
    const second = await startProgram(world)
    const { browser: otherBrowser, page: other } = await openPage(second.url)
    try {
      await visible(other, '[data-test=close]')
      assert.equal(
        await other.locator('.welcome .lead').innerText(),
        "The Hearth Miner is already running. You can't run it more than once.",
      )
      await other.click('[data-test=close]')
      assert.equal(await exited(second.program, STEP_MS), 0)
    } finally {
      await otherBrowser.close()
      await second.stop()
    }
  })

  it('mines at once after a restart and offers a newer release', { timeout: 2 * CHECK_MS + STEP_MS }, async () => {
    const notes = '## Faster checks\n\nThe pool list shows **each fee**.'
    const release = await world.control('releases/publish', { tag_name: '2.2', body: notes })
    await browser.close()
    browser = null
    await run.stop()
    run = await startProgram(world)
    assert.equal(new URL(run.url).port, String(pagePort), 'the port chosen in Settings')
    ;({ browser, page } = await openPage(run.url))

    // The wallet exists and mining was not stopped by the user: no question asked.
    await visible(page, '[data-test=stop]', CHECK_MS)
    await page.click('[data-test=update]')
    // The version line waits for the release's details.
    await waitForText(page, '[data-test=version]', /^New version available: \S+$/)
    assert.equal(await textOf(page, '[data-test=version]'), 'New version available: 2.2')
    // The notes are Markdown, shown rendered.
    assert.equal(await textOf(page, '[data-test=notes] h2'), 'Faster checks')
    assert.equal(await textOf(page, '[data-test=notes] strong'), 'each fee')

    // The program serves the page to a browser, which opens the release itself.
    const popup = page.context().waitForEvent('page', { timeout: STEP_MS })
    await page.click('[data-test=download]')
    const opened = await popup
    await opened.waitForLoadState()
    assert.equal(opened.url(), release.html_url)
    await opened.close()

    // Reading them changes nothing: back to the mining screen, no checks.
    await watch(page, 'checks', '[data-test=status]')
    await page.click('[data-test=back]')
    await visible(page, '[data-test=stop]')
    assert.equal(await seen(page, 'checks'), false)
  })

  it('tells a page left open across a restart that it is out of date, and where the new one is', { timeout: CHECK_MS + STEP_MS }, async () => {
    // The page stays open across the restart, as a rig's browser tab would,
    // and the program comes back on the same port.
    const stale = { browser, page }
    browser = null
    await run.stop()
    run = await startProgram(world)
    assert.equal(new URL(run.url).port, String(pagePort), 'the port chosen in Settings')
    try {
      // The new program refuses the old secret: the page says so and where the new address is.
      await visible(stale.page, '[data-test=lost]', CHECK_MS)
      assert.match(await textOf(stale.page, '[data-test=lost]'), /has restarted[\s\S]*page-address/)
      assert.equal(await stale.page.locator('[data-test=stop]').isVisible(), false)
      await stale.page.reload()
      assert.match(await textOf(stale.page, 'body'), /This address is out of date[\s\S]*page-address/)
    } finally {
      await stale.browser.close()
    }
  })
})

// A rig driven from browsers: every page shows the one state of the
// program, and only the user's own start or stop changes what it does.
describe('two pages of one rig', { timeout: 4 * CHECK_MS }, () => {
  let world, run, first, second

  // How many times the program has started its miners so far.
  const starts = () => (readFileSync(join(world.dirs.data, 'debug.log'), 'utf8').match(/Starting mining process/g) ?? []).length

  before(async () => {
    world = await startWorld()
    reuseDataFile(world)
    run = await startProgram(world)
    first = await openPage(run.url)
  })

  after(async () => {
    await first?.browser.close()
    await second?.browser.close()
    await run?.stop()
    await world?.stop()
  })

  it('a second page and a reload show the run without touching it', { timeout: 2 * CHECK_MS }, async () => {
    await createWallet(first.page, 'two tabs')
    await visible(first.page, '[data-test=stop]', CHECK_MS)
    await waitForText(first.page, '[data-test=earnings]', /^~\d+\.\d\d TSL \((?!0\.00 )\d+\.\d\d [kMGT]H\/s\)$/)
    const startsBefore = starts()

    second = await openPage(run.url)
    await watch(second.page, 'checks', '[data-test=status]')
    await visible(second.page, '[data-test=stop]')
    await waitForText(second.page, '[data-test=earnings]', /^~\d+\.\d\d TSL \((?!0\.00 )\d+\.\d\d [kMGT]H\/s\)$/)
    assert.equal(await textOf(second.page, '[data-test=balance]'), await textOf(first.page, '[data-test=balance]'))

    await first.page.reload()
    await visible(first.page, '[data-test=stop]')
    await waitForText(first.page, '[data-test=earnings]', /^~\d+\.\d\d TSL \((?!0\.00 )\d+\.\d\d [kMGT]H\/s\)$/)
    assert.equal(await seen(second.page, 'checks'), false)
    assert.equal(starts(), startsBefore, 'no page opening started or stopped the miners')
  })

  it('a stop on one page shows on the other, and a reload keeps it stopped', { timeout: CHECK_MS }, async () => {
    await second.page.click('[data-test=stop]')
    await visible(first.page, '[data-test=start]')
    assert.equal(await first.page.locator('.welcome .lead').innerText(), 'Click the button below to start mining again.')
    const startsBefore = starts()
    await first.page.reload()
    await visible(first.page, '[data-test=start]')
    assert.equal(starts(), startsBefore)
  })

  it('a start on one page shows the checks and then mining on the other', { timeout: CHECK_MS }, async () => {
    await watch(second.page, 'checks', '[data-test=status]')
    await first.page.click('[data-test=start]')
    await waitSeen(second.page, 'checks')
    await visible(second.page, '[data-test=stop]', CHECK_MS)
    await visible(first.page, '[data-test=stop]', CHECK_MS)
  })
})

describe('a miner that fails right after each start', { timeout: 3 * CHECK_MS }, () => {
  let world, run, browser, page

  before(async () => {
    world = await startWorld()
    reuseDataFile(world)
    run = await startProgram(world, { env: { FAKE_MINER_EXIT_AT_START: '1' } })
    ;({ browser, page } = await openPage(run.url))
  })

  after(async () => {
    await browser?.close()
    await run?.stop()
    await world?.stop()
  })

  it('is given up, and the checks say so once with the tab bar shown', { timeout: 2 * CHECK_MS }, async () => {
    await watch(page, 'mining', '[data-test=stop]')
    await createWallet(page, 'staple battery')
    await visible(page, '[data-test=failure]', 2 * CHECK_MS)
    assert.equal(await seen(page, 'mining'), true)
    const report = await textOf(page, '[data-test=failure]')
    assert.match(report, /^Checks failed: ?\n\n/)
    // The report names the miners given up; the fake ones all fail.
    assert.ok(report.replace(/^Checks failed: ?\n\n/, '').startsWith(`${RAPID_FAILURE}\n\nGiven up: `), report)
    await visible(page, '.tabbar')
    assert.equal(await page.locator('.tab.active').count(), 0)
    // The report, the retry button and the way to debug.log fit the window.
    assert.deepEqual(await overflows(page), [])
    await page.click('[data-test=show-log]')
    await page.waitForSelector('[data-test=log-path]', { timeout: STEP_MS })
    assert.equal(await textOf(page, '[data-test=log-path]'), join(world.dirs.data, 'debug.log'))
    assert.deepEqual(await overflows(page), [])

    // The report is given once: a retry goes through every step and mines again.
    await watch(page, 'mining', '[data-test=stop]')
    await page.click('[data-test=retry]')
    await waitSeen(page, 'mining', CHECK_MS)
  })
})

describe('a German desktop', { timeout: 3 * STEP_MS }, () => {
  it('shows the page in German', async () => {
    const world = await startWorld()
    const run = await startProgram(world, { locale: 'de_DE.UTF-8' })
    const { browser, page } = await openPage(run.url)
    try {
      await visible(page, '[data-test=password]')
      assert.equal(await page.locator('.welcome .lead').innerText(), 'Lege ein Passwort für deine HRM-Wallet fest. Verliere es nicht.')
      assert.equal(await page.getAttribute('[data-test=confirm]', 'placeholder'), 'Passwort bestätigen')
    } finally {
      await browser.close()
      await run.stop()
      await world.stop()
    }
  })
})

// The default browser may be one that cannot run the page (Windows without
// Edge): it must say so instead of staying blank, and say how to quit.
describe('a browser that cannot run the page', { timeout: 3 * STEP_MS }, () => {
  it('says why the page is empty, and only there', async () => {
    const world = await startWorld()
    const run = await startProgram(world)
    const browsers = {
      'scripts off': { javaScriptEnabled: false },
      // As an older browser meets the page's code: a module it cannot parse.
      'code it cannot parse': {
        beforeLoad: (page) =>
          page.route(/\/assets\/[^/?]+\.js(\?.*)?$/, (route) =>
            route.fulfill({ status: 200, contentType: 'text/javascript', body: 'export const page = ?.;\n' }),
          ),
      },
      'a browser that runs it': {},
    }
    try {
      for (const [what, options] of Object.entries(browsers)) {
        const { browser, page } = await openPage(run.url, options)
        try {
          await page.waitForLoadState('load')
          const message = page.locator('#unsupported')
          if (what === 'a browser that runs it') {
            await visible(page, '[data-test=password]')
            assert.equal(await message.isVisible(), false, what)
          } else {
            await message.waitFor({ state: 'visible', timeout: STEP_MS })
            const text = await message.innerText()
            assert.match(text, /This browser cannot show Tessle Hearth Miner/, what)
            assert.match(text, /Quit/, what)
          }
        } finally {
          await browser.close()
        }
      }
    } finally {
      await run.stop()
      await world.stop()
    }
  })
})
