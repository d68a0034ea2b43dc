// The program in its own window under a virtual X server, with a private
// session bus whose notification service is the world's fake: input on the
// display pauses the miners and leaving it alone resumes them, and a miner
// given up, the temperature guard tripping and an update arriving each show
// one desktop notification in the page's language. Served to a browser, the
// same program offers the pause (a display is there) but notifies no one.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, spawnSync } from 'node:child_process'
import { existsSync, readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import {
  callProgram,
  foreignGlyphs,
  layoutProblems,
  missingGlyphs,
  nvidiaSmiFile,
  openPage,
  overflows,
  reuseDataFile,
  screenshot,
  startProgram,
  startWorld,
  stopProcess,
  until,
  waitForLine,
} from './harness.mjs'

const LANGUAGES = ['en', 'da', 'de', 'es', 'fr', 'hi', 'hr', 'it', 'ja', 'nl', 'no', 'pa', 'pl', 'pt', 'ro', 'ru', 'sl', 'sv', 'tr', 'zh']

const build = process.env.HRM_BUILD
const CHECK_MS = 5 * 60 * 1000
const STEP_MS = 60 * 1000

const nvidiaLine = (celsius) => `0, 00000000:01:00.0, NVIDIA GeForce RTX 3070, ${celsius}, 41, 172.35\n`
const debugLog = (world) => readFileSync(join(world.dirs.data, 'debug.log'), 'utf8')

// The names of the living processes below `ancestor`.
function descendants(ancestor) {
  const parents = new Map()
  const names = new Map()
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    let stat
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8')
    } catch {
      continue
    }
    const close = stat.lastIndexOf(')')
    const [state, parent] = stat.slice(close + 2).split(' ')
    if (state === 'Z') continue
    parents.set(Number(entry), Number(parent))
    names.set(Number(entry), stat.slice(stat.indexOf('(') + 1, close))
  }
  const family = new Set([ancestor])
  for (let grew = true; grew; ) {
    grew = false
    for (const [pid, parent] of parents) {
      if (family.has(parent) && !family.has(pid)) {
        family.add(pid)
        grew = true
      }
    }
  }
  family.delete(ancestor)
  return [...family].map((pid) => names.get(pid))
}
const miners = (run) => descendants(run.program.pid).filter((name) => name === 'ccminer' || name === 'TesshashMiner')

describe('the native window', { timeout: 4 * CHECK_MS }, () => {
  let world, xvfb, bus, notifier, display, busAddress, nvidia, record, run, browser

  before(async () => {
    world = await startWorld()
    reuseDataFile(world)
    nvidia = nvidiaSmiFile(world, nvidiaLine(64))
    // A display of its own: Xvfb picks a free number and writes it on fd 3.
    xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1024x768x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    })
    xvfb.stderr.resume()
    display = await new Promise((resolve, reject) => {
      let seen = ''
      xvfb.stdio[3].setEncoding('utf8').on('data', (chunk) => {
        seen += chunk
        if (seen.includes('\n')) resolve(`:${seen.trim()}`)
      })
      xvfb.on('exit', (code) => reject(new Error(`Xvfb ended (${code})`)))
    })
    busAddress = `unix:path=${join(world.dirs.root, 'bus')}`
    bus = spawn('dbus-daemon', ['--session', '--nofork', `--address=${busAddress}`, '--print-address=1'], {
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    await waitForLine(bus, /unix:path=/, 'dbus-daemon')
    record = join(world.dirs.root, 'notifications.jsonl')
    notifier = spawn(join(build, 'world/programs/fake-notifications/fake-notifications'), [record], {
      env: { DBUS_SESSION_BUS_ADDRESS: busAddress },
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    await waitForLine(notifier, /ready/, 'fake-notifications')
  })

  after(async () => {
    await browser?.close()
    await run?.stop()
    await stopProcess(notifier)
    await stopProcess(bus)
    await stopProcess(xvfb)
    await world?.stop()
  })

  const desktop = () => ({ DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: busAddress, HRM_FAKE_NVIDIA_SMI: nvidia })
  const notifications = () =>
    existsSync(record) ? readFileSync(record, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line)) : []
  const touch = () => {
    const done = spawnSync(join(build, 'world/programs/fake-user/fake-user'), { env: { DISPLAY: display }, encoding: 'utf8' })
    assert.equal(done.status, 0, done.stderr)
  }
  const inWindow = (env = {}) =>
    startProgram(world, {
      window: true,
      // No compositing without a GPU, and no accessibility bus to wait for.
      env: { ...desktop(), WEBKIT_DISABLE_COMPOSITING_MODE: '1', NO_AT_BRIDGE: '1', ...env },
    })

  it('served to a browser on a machine with a display, offers the pause and notifies no one', { timeout: 2 * CHECK_MS }, async () => {
    run = await startProgram(world, { env: desktop() })
    let page
    ;({ browser, page } = await openPage(run.url))
    await page.waitForSelector('[data-test=password]', { state: 'visible', timeout: STEP_MS })
    await page.fill('[data-test=password]', 'a window of its own')
    await page.fill('[data-test=confirm]', 'a window of its own')
    await page.press('[data-test=confirm]', 'Enter')
    await page.waitForSelector('[data-test=stop]', { state: 'visible', timeout: 2 * CHECK_MS })
    await page.click('[data-test=tab-rig]')
    await page.waitForSelector('[data-test=pause-enabled]', { state: 'visible', timeout: STEP_MS })
    assert.equal((await callProgram(page, 'GetIdlePause')).supported, true)

    // The Rig tab with the pause's form as well fits in every language, every control in reach.
    const problems = []
    for (const code of LANGUAGES) {
      await page.click('[data-test=tab-settings]')
      await page.waitForFunction(() => !document.querySelector('[data-test=language]')?.disabled, null, { timeout: STEP_MS })
      await page.selectOption('[data-test=language]', code)
      await page.waitForFunction((c) => document.documentElement.lang === c, code, { timeout: STEP_MS })
      await page.click('[data-test=tab-rig]')
      await page.waitForSelector('[data-test=pause-minutes]', { state: 'visible', timeout: STEP_MS })
      await page.evaluate(() => document.fonts.ready)
      const glyphs = await foreignGlyphs(page)
      const found = [...(await overflows(page)), ...(await layoutProblems(page)), ...glyphs.found, ...(await missingGlyphs(page))]
      problems.push(...found.map((p) => `${code} rig: ${p}`))
      await screenshot(page, `languages/${code}-rig-pause`)
    }
    assert.deepEqual(problems, [])

    await callProgram(page, 'SetLanguage', 'de')
    assert.equal(await callProgram(page, 'SetTemperatureGuard', true, 80, 70), '')
    nvidiaSmiFile(world, nvidiaLine(90))
    await until('the guard to trip', () => /Temperature guard: adapter .* stopping its miners/.test(debugLog(world)))
    nvidiaSmiFile(world, nvidiaLine(64))
    await until('the guard to let go', () => /starting its miners again/.test(debugLog(world)))
    assert.deepEqual(notifications(), [])

    // From the next start on: paused while in use, resumed after a minute
    // left alone (shortened to seconds for the window below).
    assert.equal(await callProgram(page, 'SetIdlePause', true, 1), '')
    await browser.close()
    browser = null
    await run.stop()
  })

  it('pauses its miners on input, resumes them when left alone, and notifies the guard and an update', { timeout: 2 * CHECK_MS }, async () => {
    await world.control('releases/publish', { tag_name: '9.0', body: 'Newer.' })
    run = await inWindow({ HRM_PAUSE_IDLE_MS: '4000' })
    // The window's page starts mining by itself: a wallet exists and no one pressed Stop.
    await until('the miners to run', () => miners(run).length === 2, CHECK_MS)
    await until('the update to be notified', () => notifications().length === 1)

    touch()
    const touched = Date.now()
    await until('the miners to pause', () => miners(run).length === 0)
    const pausedAfterMs = Date.now() - touched
    console.log(`# the miners ended ${pausedAfterMs} ms after the input`)
    assert.match(debugLog(world), /Pausing mining: the computer is in use/)
    await until('the miners to resume', () => miners(run).length === 2, STEP_MS)
    assert.match(debugLog(world), /Resuming mining: the computer has been idle long enough/)

    const letGo = () => (debugLog(world).match(/starting its miners again/g) ?? []).length
    const letGoBefore = letGo()
    nvidiaSmiFile(world, nvidiaLine(91))
    await until('the guard to be notified', () => notifications().length === 2)
    // Held until it cooled: the passes in between notify nothing more.
    nvidiaSmiFile(world, nvidiaLine(64))
    await until('the guard to let go', () => letGo() > letGoBefore)
    assert.deepEqual(notifications(), [
      { app: 'Tessle Hearth Miner', title: 'Update verfügbar', body: 'Ein neuerer Tessle Hearth Miner steht zum Herunterladen bereit.' },
      {
        app: 'Tessle Hearth Miner',
        title: 'Temperaturschutz',
        body: 'NVIDIA Corporation GA104 [GeForce RTX 3070] hat 91 °C: Seine Miner sind gestoppt, bis er auf 70 °C abgekühlt ist.',
      },
    ])
    await run.stop()
    await world.control('releases/reset', {})
  })

  it('notifies a miner given up', { timeout: 2 * CHECK_MS }, async () => {
    const before = notifications().length
    run = await inWindow({ HRM_PAUSE_IDLE_MS: '4000', FAKE_CCMINER_EXIT_AT_START: '1' })
    const failed = () => (debugLog(world).match(/Checks failed: One or more of your miner binaries/g) ?? []).length
    const failedBefore = failed()
    await until('the miner to be given up', () => notifications().length > before, CHECK_MS)
    // The run ends and the checks say why; nothing starts a miner again to be given up twice.
    await until('the checks to report it', () => failed() > failedBefore, CHECK_MS)
    assert.deepEqual(notifications().slice(before), [
      {
        app: 'Tessle Hearth Miner',
        title: 'Miner aufgegeben',
        body: 'ccminer wurde endgültig gestoppt. Die Prüfungen laufen erneut, um den Grund zu nennen.',
      },
    ])
  })
})
