// The rig view against the real program: the adapters with figures from the
// fake nvidia-smi and the fake /sys, a stored history that survives a
// restart, the temperature guard tripping and resuming under a fake heat, and
// the watchdog restarting a fake miner that stops reporting.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { fakeSysfs, nvidiaSmiFile, openPage, reuseDataFile, screenshot, startProgram, startWorld, until } from './harness.mjs'

const CHECK_MS = 5 * 60 * 1000
const STEP_MS = 60 * 1000

const visible = (page, selector, timeout = STEP_MS) => page.waitForSelector(selector, { state: 'visible', timeout })

async function createWallet(page, password) {
  await visible(page, '[data-test=password]')
  await page.fill('[data-test=password]', password)
  await page.fill('[data-test=confirm]', password)
  await page.press('[data-test=confirm]', 'Enter')
}

const nvidiaLine = (celsius) => `0, 00000000:01:00.0, NVIDIA GeForce RTX 3070, ${celsius}, 41, 172.35\n`
const debugLog = (world) => readFileSync(join(world.dirs.data, 'debug.log'), 'utf8')
// Row of the rig view by the adapter's name.
const rowOf = (page, name) => page.locator('tbody tr', { hasText: name })
const cell = (row, name) => row.locator(`[data-test=${name}]`).innerText()

describe('the rig view', { timeout: 4 * CHECK_MS }, () => {
  let world, run, browser, page, nvidia
  const now = Math.floor(Date.now() / 1000)
  // Two hours of a stored history, one point a minute.
  const stored = Array.from({ length: 120 }, (_, i) => [now - (120 - i) * 60, 30000000 + i, [20000000, 10000000 + i]])

  before(async () => {
    world = await startWorld()
    reuseDataFile(world)
    fakeSysfs(world, 'rx580', 61)
    nvidia = nvidiaSmiFile(world, nvidiaLine(64))
    writeFileSync(join(world.dirs.data, 'rig-history.json'), JSON.stringify({ names: ['RTX 3070', 'RX 580'], points: stored }))
  })

  after(async () => {
    await browser?.close()
    await run?.stop()
    await world?.stop()
  })

  const start = async () => {
    run = await startProgram(world, { env: { HRM_FAKE_LSPCI: 'rig', HRM_FAKE_NVIDIA_SMI: nvidia, FAKE_MINER_DEVICES: '1' } })
    ;({ browser, page } = await openPage(run.url))
  }

  it('lists every adapter with what its miner and the system tell', { timeout: 2 * CHECK_MS }, async () => {
    await start()
    await createWallet(page, 'rig at a glance')
    await visible(page, '[data-test=stop]', 2 * CHECK_MS)
    await page.click('[data-test=tab-rig]')
    await visible(page, '[data-test=rig]')
    const rtx = rowOf(page, 'GeForce RTX 3070')
    const rx = rowOf(page, 'Radeon RX 470')
    const intel = rowOf(page, 'UHD Graphics 630')
    await until('the miners to report', async () => /MH\/s/.test(await cell(rtx, 'rate')) && /MH\/s/.test(await cell(rx, 'rate')))
    assert.deepEqual([await cell(rtx, 'temperature'), await cell(rtx, 'fan'), await cell(rtx, 'power')], ['64 °C', '41 %', '172 W'])
    assert.deepEqual([await cell(rx, 'temperature'), await cell(rx, 'fan'), await cell(rx, 'power')], ['61 °C', '40 %', '95 W'])
    // The integrated adapter has no sensors the system offers.
    assert.deepEqual([await cell(intel, 'temperature'), await cell(intel, 'fan'), await cell(intel, 'power')], ['n/a', 'n/a', 'n/a'])
    assert.match(await rtx.locator('td.miner').innerText(), /ccminer/)
    assert.match(await rx.locator('td.miner').innerText(), /lyclMiner/)
    // lyclMiner counts the shares of the whole program, which mines on this card alone.
    await until('shares', async () => /^\d+ \/ \d+$/.test(await cell(rx, 'shares')))
    await until('the status', async () => (await cell(rtx, 'status')) === 'Mining')

    // The stored history is drawn.
    const points = Number(await page.getAttribute('[data-test=rig-chart]', 'data-points'))
    assert.ok(points >= 120, `${points} points drawn`)
    await until('the chart', async () => (await page.locator('[data-test=rig-chart] canvas').count()) === 1)
    await screenshot(page, 'rig')
  })

  it('stops an adapter\'s miners when it is too hot and starts them once it cooled', { timeout: 2 * CHECK_MS }, async () => {
    await page.check('[data-test=guard-enabled]')
    await page.fill('[data-test=guard-limit]', '80')
    await page.fill('[data-test=guard-resume]', '70')
    await page.click('[data-test=guard-save]')
    await visible(page, '[data-test=guard-saved]')
    const rtx = rowOf(page, 'GeForce RTX 3070')

    writeFileSync(nvidia, nvidiaLine(86))
    await until('the guard to trip', async () => (await cell(rtx, 'status')) === 'Too hot: stopped at 86 °C')
    await until('the hot adapter to stop mining', async () => (await cell(rtx, 'rate')) === '0 H/s')
    assert.match(debugLog(world), /Temperature guard: adapter \d \(NVIDIA Corporation GA104 \[GeForce RTX 3070\]\) is at 86 °C, at or above the limit of 80 °C; stopping its miners/)
    assert.match(debugLog(world), /Holding miner \[ccminer\] stopped/)
    // Cooler, but not yet at the resume temperature: still held.
    writeFileSync(nvidia, nvidiaLine(75))
    // The guard judges each reading the view shows, in the same pass: once
    // 75 °C shows, it has been judged.
    await until('the cooler reading', async () => (await cell(rtx, 'temperature')) === '75 °C')
    assert.match(await cell(rtx, 'status'), /^Too hot/)

    writeFileSync(nvidia, nvidiaLine(66))
    await until('the miners to start again', async () => (await cell(rtx, 'status')) === 'Mining')
    assert.match(debugLog(world), /adapter \d \(NVIDIA Corporation GA104 \[GeForce RTX 3070\]\) has cooled to 66 °C, at or below 70 °C; starting its miners again/)
  })

  it('keeps the history across a restart of the program', { timeout: 2 * CHECK_MS }, async () => {
    await browser.close()
    await run.stop()
    browser = null
    await start()
    await visible(page, '[data-test=stop]', 2 * CHECK_MS)
    await page.click('[data-test=tab-rig]')
    await until('the stored points', async () => Number(await page.getAttribute('[data-test=rig-chart]', 'data-points')) >= 120)
    const file = JSON.parse(readFileSync(join(world.dirs.data, 'rig-history.json'), 'utf8'))
    assert.deepEqual(file.points.slice(0, 120), stored)
  })
})

describe('a miner that stops reporting', { timeout: 2 * CHECK_MS }, () => {
  let world, run, browser, page

  before(async () => {
    world = await startWorld()
    reuseDataFile(world)
    // ccminer prints for three seconds after each start, then nothing while it runs on.
    run = await startProgram(world, { env: { FAKE_CCMINER_SILENT_AFTER: '3', HRM_WATCHDOG_SILENCE_MS: '4000', FAKE_MINER_DEVICES: '1' } })
    ;({ browser, page } = await openPage(run.url))
  })

  after(async () => {
    await browser?.close()
    await run?.stop()
    await world?.stop()
  })

  it('is restarted by the watchdog, which counts it', { timeout: 2 * CHECK_MS }, async () => {
    await createWallet(page, 'silent miner')
    await visible(page, '[data-test=stop]', CHECK_MS)
    await page.click('[data-test=tab-rig]')
    const rtx = rowOf(page, 'GeForce RTX 3070')
    await until('a watchdog restart', async () => Number(await cell(rtx, 'restarts')) >= 1, STEP_MS)
    const log = readFileSync(join(world.dirs.data, 'debug.log'), 'utf8')
    assert.match(log, /Watchdog: miner \[ccminer\] has reported no hash rate for 4 s; restarting it \(restart 1\)/)
    assert.match(log, /Miner \[ccminer\] reports no hash rate, restarting it/)
  })
})
