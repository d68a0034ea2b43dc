// The Windows program in window mode under wine, in a prefix of its own.
//
// First without Edge: the page must open in the default browser, which wine
// hands to the browser its "WineBrowser" setting names; here that is a fake
// that writes down the address (and a fake xdg-open comes first on PATH
// besides), so no real browser ever starts. The page answers at that address,
// and the bridge's "Close" ends the program with status 0.
//
// Then with the fake Edge where Edge is installed for every user: it must be
// started in app mode on the page's loopback address (the page answers, with
// its token only), with its profile in the data folder and the window's size;
// the program runs while that window is open and ends with status 0 when it
// closes, leaving no process of its own behind.
//
//   node edge_window_test.mjs TESSLE_HRM_EXE FAKE_EDGE_EXE
//
// Every address the program would reach outside is pointed at a closed port
// on 127.0.0.1.
import { spawn, spawnSync } from 'node:child_process'
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs'
import { tmpdir, userInfo } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { until } from '../../../page/e2e/waiting.mjs'

const [program, fakeEdge] = process.argv.slice(2).map((p) => p && resolve(p))
if (!program || !fakeEdge) {
  console.error('usage: edge_window_test.mjs TESSLE_HRM_EXE FAKE_EDGE_EXE')
  process.exit(2)
}
const root = dirname(dirname(dirname(dirname(fileURLToPath(import.meta.url)))))
const wineRun = join(root, 'cmake/wine-run.sh')

const started = Date.now()
const log = (text) => console.log(`edge window [${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`)
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

function check(condition, text) {
  if (!condition) throw new Error(text)
}

// The processes of this prefix whose program is `names` (lower case).
function processesNamed(prefix, names) {
  const found = []
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const environ = readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0')
      if (!environ.includes(`WINEPREFIX=${prefix}`)) continue
      const name = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0].split(/[\\/]/).pop().toLowerCase()
      if (names.includes(name)) found.push(`${pid} ${name}`)
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found
}

const work = mkdtempSync(join(tmpdir(), 'hrm-edge-window-'))
const prefix = join(work, 'wineprefix')
const wineEnv = { ...process.env, HRM_WINEPREFIX: prefix }
const user = userInfo().username
const data = join(prefix, 'drive_c/users', user, 'AppData/Roaming/tessle-hrm')
const windowsData = `C:\\users\\${user}\\AppData\\Roaming\\tessle-hrm`
const running = []
let status = 1

function startProgram(extraEnv) {
  const child = spawn(wineRun, [program], {
    env: { ...wineEnv, LANG: 'en_US.UTF-8', ...extraEnv },
    stdio: ['ignore', 'ignore', 'pipe'],
  })
  child.output = ''
  child.stderr.setEncoding('utf8').on('data', (chunk) => (child.output += chunk))
  child.ended = new Promise((r) => child.once('exit', (code, signal) => r(signal ?? code)))
  running.push(child)
  return child
}

async function endsCleanly(child, what) {
  const code = await Promise.race([child.ended, sleep(60000).then(() => 'still running')])
  check(code === 0, `${what}: the program ended with ${code}\n${child.output}`)
  // A fault ends the program with status 0 too, after logging it.
  const errors = readFileSync(join(data, 'debug.log'), 'utf8')
    .split('\n')
    .filter((l) => l.includes('[ERROR]'))
  check(errors.length === 0, `${what}: the log has errors:\n${errors.join('\n')}`)
  // Ending a process under wine takes the server a moment.
  const left = await until('the processes to end', () => processesNamed(prefix, leftovers).length === 0, 30000).catch(
    () => processesNamed(prefix, leftovers),
  )
  check(left === true, `${what}: processes left: ${left}`)
}
const leftovers = ['tessle-hrm.exe', 'msedge.exe', 'rundll32.exe', 'winebrowser.exe']

try {
  spawnSync(wineRun, ['wineboot', '-i'], { env: wineEnv, stdio: 'ignore' })
  mkdirSync(data, { recursive: true })
  const closed = 'http://127.0.0.1:9/'
  writeFileSync(
    join(data, 'endpoints.json'),
    JSON.stringify({
      wallet_backend: closed,
      explorer_mainnet: closed,
      explorer_testnet: closed,
      proxy_nodes: ['127.0.0.1', '127.0.0.1', '127.0.0.1', '127.0.0.1', '127.0.0.1'],
      proxy_main_host: '127.0.0.1',
      proxy_port_main: '9',
      proxy_port_other: '9',
      testnet_relaypool_stratum: 'stratum+tcp://127.0.0.1:9',
      testnet_relaypool_url: closed,
      catalogue: `${closed}miners.json`,
      release_feed: `${closed}releases`,
      issue_page: `${closed}issues`,
      tracking: `${closed}matomo.php`,
      runtime_installer: `${closed}vcredist_x64.exe`,
      hashalot_stratum: 'stratum+tcp://127.0.0.1:9',
      hashalot_api: closed,
      hashalot_web: closed,
      suprnova_stratum: 'stratum+tcp://127.0.0.1:9',
      suprnova_api: closed,
      suprnova_web: closed,
      zergpool_stratum: 'stratum+tcp://127.0.0.1:9',
      zergpool_api: closed,
      zergpool_web: closed,
    }),
  )
  log('wine prefix ready')

  // The default browser: a fake named by wine's own setting, and the same
  // fake first on PATH under the names wine would try without it.
  const browserRecord = join(work, 'browser-run.txt')
  const fakeBrowser = join(work, 'fake-browser')
  writeFileSync(fakeBrowser, `#!/bin/sh\nprintf '%s\\n' "$@" > '${browserRecord}.tmp' && mv '${browserRecord}.tmp' '${browserRecord}'\n`)
  chmodSync(fakeBrowser, 0o755)
  const guard = join(work, 'path')
  mkdirSync(guard)
  for (const name of ['xdg-open', 'firefox', 'chromium', 'x-www-browser', 'sensible-browser', 'www-browser']) {
    symlinkSync(fakeBrowser, join(guard, name))
  }
  const set = spawnSync(
    wineRun,
    ['reg', 'add', 'HKCU\\Software\\Wine\\WineBrowser', '/v', 'Browsers', '/t', 'REG_SZ', '/d', fakeBrowser, '/f'],
    { env: wineEnv, encoding: 'utf8' },
  )
  check(set.status === 0, `reg add: ${set.status} ${set.stderr}`)
  const guarded = { PATH: `${guard}:${process.env.PATH}` }

  // Without Edge.
  let child = startProgram(guarded)
  const opened = await until('the default browser', () => existsSync(browserRecord) && readFileSync(browserRecord, 'utf8'), 90000)
  const url = opened.trim().split('\n').pop()
  check(/^http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]{64}$/.test(url), `the browser was given ${JSON.stringify(opened)}`)
  const page = await fetch(url)
  check(page.status === 200 && (await page.text()).includes('<html'), `the page at the browser's address: ${page.status}`)
  log('without Edge the default browser was given the page, which answers')
  // The call that ends the program may lose its answer to the shutdown.
  const call = await fetch(url.replace('/?', '/api/call?'), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ client: 'edge-window-test', id: 1, name: 'Close', args: [] }),
  }).catch(() => null)
  check(call === null || call.status === 202, `Close: ${call?.status}`)
  await endsCleanly(child, 'without Edge')
  log('closed')

  // With the fake Edge where Edge is installed for every user.
  const edgeFolder = join(prefix, 'drive_c/Program Files (x86)/Microsoft/Edge/Application')
  mkdirSync(edgeFolder, { recursive: true })
  copyFileSync(fakeEdge, join(edgeFolder, 'msedge.exe'))
  rmSync(browserRecord, { force: true })
  child = startProgram(guarded)
  const record = join(edgeFolder, 'msedge-run.txt')
  const lines = (await until('Edge to start', () => existsSync(record) && readFileSync(record, 'utf8'), 90000)).trim().split('\n')
  const args = lines.filter((l) => l.startsWith('arg: ')).map((l) => l.slice(5))
  const app = args.find((a) => a.startsWith('--app='))
  check(app && /^--app=http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]{64}$/.test(app), `Edge's arguments: ${args.join(' ')}`)
  check(args.includes(`--user-data-dir=${windowsData}\\edge-profile`), `Edge's arguments: ${args.join(' ')}`)
  check(args.includes('--window-size=800,400'), `Edge's arguments: ${args.join(' ')}`)
  check(lines.includes('page: 200 html cookie'), `the page as Edge loaded it: ${lines.join(' | ')}`)
  check(lines.includes('without token: 403'), `the page without its token: ${lines.join(' | ')}`)
  check(!existsSync(browserRecord), 'the default browser was opened although Edge runs')
  log(`Edge started: ${args.join(' ').replace(/t=[0-9a-f]+/, 't=…')}`)

  // The window is open: the program runs on.
  const early = await Promise.race([child.ended, sleep(2000).then(() => null)])
  check(early === null, `the program ended (${early}) while its window was open\n${child.output}`)
  writeFileSync(join(edgeFolder, 'msedge-close'), '')
  await endsCleanly(child, 'with Edge')
  log('Edge closed, the program ended with status 0 and left nothing running')
  status = 0
} catch (err) {
  console.error(`edge window: FAILED: ${err.stack || err}`)
  const debugLog = join(data, 'debug.log')
  if (existsSync(debugLog)) console.error(`--- debug.log\n${readFileSync(debugLog, 'utf8').slice(-6000)}`)
} finally {
  for (const child of running) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL')
  // Ends whatever still runs in this prefix, and only there.
  spawnSync('wineserver', ['-k'], { env: { ...process.env, WINEPREFIX: prefix }, stdio: 'ignore' })
  rmSync(work, { recursive: true, force: true })
}
log(status === 0 ? 'passed' : 'failed')
process.exit(status)
