// The page against the real program: a first start through a sweep, the
// settings and a manual stop, then a second copy and a German start.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { exited, mainnetAddress, openPage, startProgram, startWorld } from './harness.mjs'

// The first check generates the 1.28 GB data file: minutes on a small machine.
const FIRST_CHECK_MS = 15 * 60 * 1000
const CHECK_MS = 5 * 60 * 1000
const STEP_MS = 60 * 1000

const visible = (page, selector, timeout = STEP_MS) => page.waitForSelector(selector, { state: 'visible', timeout })
const textOf = (page, selector) => page.locator(selector).innerText()

describe('a first start', { timeout: FIRST_CHECK_MS + 4 * CHECK_MS }, () => {
  let world, run, browser, page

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
    await page.fill('[data-test=password]', 'correct horse')
    await page.fill('[data-test=confirm]', 'correct hose')
    await page.click('[data-test=start]')
    assert.equal(await textOf(page, '[data-test=error]'), 'Passwords do not match')
  })

  it('creates the wallet, runs the checks and mines', { timeout: FIRST_CHECK_MS + STEP_MS }, async () => {
    await page.fill('[data-test=confirm]', 'correct horse')
    await page.press('[data-test=confirm]', 'Enter')
    await visible(page, '[data-test=status]')
    await visible(page, '[data-test=stop]', FIRST_CHECK_MS)
    assert.match(await textOf(page, '[data-test=pool]'), /^Active pool: .+\(fee: \d+\.\d\d%\)/)
    assert.equal(await page.locator('.tab.active').innerText(), 'Wallet')
  })

  it('shows the balance and sweeps it after a wrong password and a retry', { timeout: 4 * STEP_MS }, async () => {
    await page.click('[data-test=refresh]')
    await page.waitForFunction(
      () => !/^0\.0+ TSL$/.test(document.querySelector('[data-test=balance]')?.textContent ?? ''),
      null,
      { timeout: STEP_MS },
    )

    await page.click('[data-test=tab-send]')
    const destination = mainnetAddress('end-to-end destination')
    await page.fill('[data-test=target]', destination)
    await page.click('[data-test=password]')
    await page.waitForFunction(
      () => /^You're sending \d+\.\d{8} TSL (in \d+ transactions )?to:$/.test(document.querySelector('[data-test=headline]')?.textContent ?? ''),
      null,
      { timeout: STEP_MS },
    )

    await page.fill('[data-test=password]', 'wrong horse')
    await page.click('[data-test=send]')
    await visible(page, '[data-test=send-error]')
    assert.equal(await textOf(page, '[data-test=send-error]'), 'Unable to sign transaction. Check password.')

    await page.click('[data-test=retry]')
    await visible(page, '[data-test=target]')
    assert.equal(await page.inputValue('[data-test=target]'), destination)
    assert.equal(await page.inputValue('[data-test=password]'), '')
    await page.waitForFunction(
      () => /^You're sending /.test(document.querySelector('[data-test=headline]')?.textContent ?? ''),
      null,
      { timeout: STEP_MS },
    )
    await page.fill('[data-test=password]', 'correct horse')
    await page.press('[data-test=password]', 'Enter')
    await page.waitForSelector('text=Your coins are sent!', { timeout: STEP_MS })
    assert.ok((await page.locator('[data-test=tx]').count()) >= 1)

    await page.click('[data-test=back]')
    await visible(page, '[data-test=stop]')
  })

  it('saves the settings and mines again through the checks', { timeout: CHECK_MS + STEP_MS }, async () => {
    await page.click('[data-test=tab-settings]')
    await page.waitForFunction(() => document.querySelectorAll('[data-test=pool] option').length > 0, null, {
      timeout: STEP_MS,
    })
    await page.waitForFunction(() => !document.querySelector('[data-test=save]').disabled, null, { timeout: STEP_MS })
    await page.click('[data-test=save]')
    await visible(page, '[data-test=status]')
    await visible(page, '[data-test=stop]', CHECK_MS)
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
    const deadline = Date.now() + STEP_MS
    let stored = ''
    while (Date.now() < deadline) {
      try {
        stored = readFileSync(file, 'utf8').trim()
      } catch {
        stored = ''
      }
      if (stored === want) break
      await new Promise((r) => setTimeout(r, 200))
    }
    assert.equal(stored, want)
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
