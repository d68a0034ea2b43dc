// The Windows program under wine against the simulated world running on this
// machine, for a user whose profile folder is named in two scripts that no
// legacy code page holds together (the fake miners read their arguments in
// that code page, as real ones do): a first start creates a wallet, runs the checks (adapters listed by
// the fake wmic, the runtime installed by the fake installer, the fake miners
// downloaded as Windows programs, the data file generated), mines until a
// hash rate shows, stops, and leaves no miner process behind. A second start
// mines again until the session ends, which ends the program in order: the
// miners stopped, the log closed, no miner process left. Drives the page's
// bridge as the page does: one event stream, calls answered on it.
//
//   node windows-smoke.mjs WINDOWS_BUILD_DIR LINUX_BUILD_DIR
//
// wine runs in a prefix of its own, made anew and removed at the end with
// everything in it (the 1.28 GB data file too).
import { spawn, spawnSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, unlinkSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { until, waitForLine } from '../page/e2e/waiting.mjs'

const [windowsBuild, linuxBuild] = process.argv.slice(2).map((d) => d && resolve(d))
if (!windowsBuild || !linuxBuild) {
  console.error('usage: windows-smoke.mjs WINDOWS_BUILD_DIR LINUX_BUILD_DIR')
  process.exit(2)
}
const root = dirname(dirname(fileURLToPath(import.meta.url)))
const wineRun = join(root, 'cmake/wine-run.sh')
const MINERS = ['ccminer', 'CryptoDredge', 'teamredminer', 'lyclMiner', 'TesshashMiner'].map((k) => `${k.toLowerCase()}.exe`)
// The first start generates the 1.28 GB data file: a minute or more on a small machine.
const CHECKS_MS = 15 * 60 * 1000
const STEP_MS = 2 * 60 * 1000

// The user's profile folder: a Polish given name and a Russian family name.
const PROFILE = '\u0141ukasz \u0416\u0443\u043a\u043e\u0432'

const started = Date.now()
const log = (text) => console.log(`windows smoke [${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`)
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const windowsPath = (path) => `Z:${path.replaceAll('/', '\\')}`

// The processes of this wine prefix whose program is one of the miners.
function minerProcesses(prefix) {
  const found = []
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const environ = readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0')
      if (!environ.includes(`WINEPREFIX=${prefix}`)) continue
      const program = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0]
      const name = program.split(/[\\/]/).pop().toLowerCase()
      if (MINERS.includes(name)) found.push(`${pid} ${program}`)
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found
}

// One page's connection to the bridge: an event stream and calls whose
// results arrive on it.
async function connect(pageUrl) {
  const url = new URL(pageUrl)
  const token = url.searchParams.get('t')
  const client = `smoke-${Math.random().toString(36).slice(2)}`
  const pending = new Map()
  let nextId = 1
  const stream = await fetch(`${url.origin}/api/events?client=${client}&t=${token}`)
  if (!stream.ok) throw new Error(`event stream: HTTP ${stream.status}`)
  let ready
  const isReady = new Promise((r) => (ready = r))
  const reader = stream.body.getReader()
  const pump = (async () => {
    const decoder = new TextDecoder()
    let buffer = ''
    for (;;) {
      const { value, done } = await reader.read().catch(() => ({ done: true }))
      if (done) break
      buffer += decoder.decode(value, { stream: true })
      let end
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const message = buffer.slice(0, end)
        buffer = buffer.slice(end + 2)
        const event = /^event: (.*)$/m.exec(message)?.[1]
        const data = message.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('\n')
        if (event === 'ready') ready()
        if (event === 'result') {
          const msg = JSON.parse(data)
          const waiter = pending.get(msg.id)
          pending.delete(msg.id)
          if (waiter) 'error' in msg ? waiter.reject(new Error(`${waiter.name}: ${msg.error}`)) : waiter.resolve(msg.result)
        }
      }
    }
  })()
  await isReady
  return {
    call(name, args = [], limitMs = STEP_MS) {
      const id = nextId++
      const answer = new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`${name}: no answer`)), limitMs)
        pending.set(id, {
          name,
          resolve: (v) => (clearTimeout(timer), resolve(v)),
          reject: (e) => (clearTimeout(timer), reject(e)),
        })
      })
      return fetch(`${url.origin}/api/call?t=${token}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ client, id, name, args }),
      }).then((r) => {
        if (r.status !== 202) throw new Error(`${name}: HTTP ${r.status}`)
        return answer
      })
    },
    close() {
      reader.cancel().catch(() => {})
      return pump
    },
  }
}

const work = mkdtempSync(join(tmpdir(), 'hrm-windows-smoke-'))
const prefix = join(work, 'wineprefix')
// Wine names the profile folder after the Unix user, and reads Unix names
// in UTF-8 under C.UTF-8, with Windows-1252 as the legacy code page, which
// has neither of the profile's scripts.
const wineEnv = { ...process.env, HRM_WINEPREFIX: prefix, USER: PROFILE, LC_ALL: 'C.UTF-8' }
let world, program, bridge
let output = ''
let status = 1
try {
  // A fresh prefix. Wine brings its own stand-in for the runtime library the
  // miners need; without it the checks must install the runtime.
  spawnSync(wineRun, ['wineboot', '-i'], { env: wineEnv, stdio: 'ignore' })
  // Wine's display driver that needs no display, for the program's hidden
  // window; the server restarts to load it.
  spawnSync(wineRun, ['reg', 'add', 'HKCU\\Software\\Wine\\Drivers', '/v', 'Graphics', '/t', 'REG_SZ', '/d', 'null', '/f'], {
    env: wineEnv,
    stdio: 'ignore',
  })
  spawnSync('wineserver', ['-k'], { env: { ...process.env, WINEPREFIX: prefix }, stdio: 'ignore' })
  const system32 = join(prefix, 'drive_c/windows/system32')
  const runtimeLibrary = join(system32, 'msvcr120.dll')
  if (existsSync(runtimeLibrary)) unlinkSync(runtimeLibrary)
  const roaming = join(prefix, 'drive_c/users', PROFILE, 'AppData/Roaming')
  const data = join(roaming, 'tessle-hrm')
  mkdirSync(data, { recursive: true })
  log('wine prefix ready')

  const fakes = join(windowsBuild, 'world/programs')
  const seed = join(work, 'seed.json')
  writeFileSync(
    seed,
    JSON.stringify({
      wallet_backend: { faucet: { count: 3, amount: 125000000, maturing: 50000000 }, difficulty: 1500 },
      pools: { default_payout: 0.73125 },
      catalogue: {
        windowsMinersDir: join(fakes, 'fake-miners'),
        runtimeInstaller: join(fakes, 'fake-vcredist/vcredist_x64.exe'),
      },
    }),
  )
  world = spawn(join(linuxBuild, 'world/hrm-world'), ['--data', join(work, 'world'), '--program-data', data, '--seed', seed], {
    stdio: ['ignore', 'pipe', 'inherit'],
  })
  const [, worldUrl] = await waitForLine(world, /world listening on (\S+)/, 'hrm-world')
  world.stdout.resume()
  log(`world on ${worldUrl}`)

  let programExit
  const startProgram = async () => {
    program = spawn(wineRun, [join(windowsBuild, 'tessle-hrm.exe')], {
      env: {
        ...wineEnv,
        HRM_UI: 'web',
        // The fake TesshashMiner mines only when it finds the data file its
        // configuration names.
        FAKE_TESSHASHMINER_CHECK_DATA_FILE: '1',
        // The fake wmic comes first on the program's PATH.
        WINEPATH: windowsPath(join(fakes, 'fake-wmic')),
        HRM_FAKE_WMIC: 'gaming',
        FAKE_MINER_INTERVAL_MS: '500',
      },
      // Nothing is read from its standard output, which must never fill up.
      stdio: ['ignore', 'ignore', 'pipe'],
    })
    output = ''
    program.stderr.setEncoding('utf8').on('data', (chunk) => (output += chunk))
    programExit = new Promise((r) => program.once('exit', r))
    // A program of the GUI subsystem may have no standard output under wine;
    // the address file in the data folder says the same.
    const addressFile = join(data, 'page-address')
    const pageUrl = await until('the page address', () => existsSync(addressFile) && readFileSync(addressFile, 'utf8').trim(), 90000)
    log(`program serves ${new URL(pageUrl).origin}`)
    return pageUrl
  }
  let pageUrl = await startProgram()

  const index = await fetch(pageUrl)
  if (!index.ok || !(await index.text()).includes('<html')) throw new Error(`the page: HTTP ${index.status}`)
  bridge = await connect(pageUrl)

  if ((await bridge.call('WalletInitialized')) !== 0) throw new Error('a first start found a wallet')
  if ((await bridge.call('InitWallet', ['correct horse battery'])) !== true) throw new Error('InitWallet failed')
  if ((await bridge.call('WalletInitialized')) !== 1) throw new Error('no wallet after InitWallet')
  const address = await bridge.call('Address')
  log(`wallet ${address}`)

  const mined = await bridge.call('Mine', [], CHECKS_MS)
  if (mined !== 'ok') throw new Error(`Mine answered: ${mined}`)
  log('checks passed, mining')
  // Wine keeps the letter case a program gave the name.
  const installed = readdirSync(system32).find((f) => f.toLowerCase() === 'msvcr120.dll')
  const runtime = installed ? readFileSync(join(system32, installed), 'utf8') : ''
  if (!runtime.startsWith('fake Visual C++ 2013 runtime')) throw new Error('the runtime installer did not run')

  const rate = await until('a hash rate', async () => {
    const state = await bridge.call('GetState')
    return state.hashRate && !/^0(\.0+)? /.test(state.hashRate) && state.hashRate
  }, STEP_MS)
  const running = minerProcesses(prefix)
  log(`hash rate ${rate}; miners: ${running.join(', ')}`)
  if (running.length === 0) throw new Error('a hash rate but no miner process')
  // The miner that reads the most paths (its configuration, and the data file named there).
  if (!running.some((p) => p.toLowerCase().includes('tesshashminer.exe'))) throw new Error('TesshashMiner is not mining')

  if ((await bridge.call('StopMining')) === false) throw new Error('StopMining failed')
  // Ending a process under wine takes the server a moment.
  const left = await until('the miners to end', () => minerProcesses(prefix).length === 0 || null, 30000).catch(() =>
    minerProcesses(prefix),
  )
  if (left !== true) throw new Error(`miner processes left after Stop: ${left.join(', ')}`)
  const state = await bridge.call('GetState')
  log(`stopped (phase ${state.phase}), no miner process left`)

  // The call that ends the program may lose its answer to the shutdown.
  bridge.call('Close').catch(() => {})
  const code = await Promise.race([programExit, sleep(60000).then(() => 'still running')])
  if (code !== 0) throw new Error(`the program ended with ${code} after Close\n${output}`)
  log('closed')

  // Mining again, until the session ends.
  await Promise.race([bridge.close(), sleep(1000)])
  pageUrl = await startProgram()
  bridge = await connect(pageUrl)
  const minedAgain = await bridge.call('Mine', [], CHECKS_MS)
  if (minedAgain !== 'ok') throw new Error(`Mine answered: ${minedAgain}`)
  await until('the miners', () => minerProcesses(prefix).length > 0, STEP_MS)
  log(`mining again: ${minerProcesses(prefix).join(', ')}`)
  const ended = spawnSync(wineRun, ['wineboot', '--end-session'], { env: wineEnv, encoding: 'utf8' })
  const endCode = await Promise.race([programExit, sleep(60000).then(() => 'still running')])
  if (endCode !== 0) throw new Error(`the program ended with ${endCode} at the session's end (wineboot: ${ended.status})\n${output}`)
  const lines = readFileSync(join(data, 'debug.log'), 'utf8').split('\n')
  const asked = lines.findLastIndex((l) => l.includes('the session is ending; shutting down'))
  const stopped = lines.findLastIndex((l) => l.includes('Stopping mining process...'))
  const closedLog = lines.findLastIndex((l) => l.includes('Shut down'))
  if (!(asked >= 0 && stopped > asked && closedLog > stopped)) throw new Error(`the log at the session's end:\n${lines.slice(-15).join('\n')}`)
  const leftAtEnd = await until('the miners to end', () => minerProcesses(prefix).length === 0 || null, 30000).catch(() =>
    minerProcesses(prefix),
  )
  if (leftAtEnd !== true) throw new Error(`miner processes left at the session's end: ${leftAtEnd.join(', ')}`)
  log('the session ended: the miners stopped, the log closed, no miner process left')
  status = 0
} catch (err) {
  console.error(`windows smoke: FAILED: ${err.stack || err}`)
  const debugLog = join(prefix, 'drive_c/users', PROFILE, 'AppData/Roaming/tessle-hrm/debug.log')
  if (existsSync(debugLog)) console.error(`--- debug.log\n${readFileSync(debugLog, 'utf8').slice(-6000)}`)
  else if (output) console.error(`--- the program's standard error\n${output.slice(-6000)}`)
} finally {
  if (bridge) await Promise.race([bridge.close(), sleep(1000)])
  if (program && program.exitCode === null) program.kill('SIGKILL')
  // Ends whatever still runs in this prefix, and only there.
  spawnSync('wineserver', ['-k'], { env: { ...process.env, WINEPREFIX: prefix }, stdio: 'ignore' })
  if (world) world.kill('SIGTERM')
  rmSync(work, { recursive: true, force: true })
}
log(status === 0 ? 'passed' : 'failed')
process.exit(status)
