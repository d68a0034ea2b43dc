// The Windows program in window mode under wine, in a prefix of its own.
//
// A fake notification area runs throughout: the program's icon must be there
// for its whole run, and the test clicks its menu (the menu's commands, as
// the window gets them).
//
// First without Edge: the page must open in the default browser, which wine
// hands to the browser its "WineBrowser" setting names; here that is a fake
// that writes down the address (and a fake xdg-open comes first on PATH
// besides), so no real browser ever starts. The page answers at that address;
// a balloon says where the program went on and how to quit it; Open gives the
// browser the page again, and so does a second start, which ends by itself;
// the bridge's "Close" ends the program with status 0 and takes the icon away.
//
// Then with the fake Edge where Edge is installed for every user: it must be
// started in app mode on the page's loopback address (the page answers, with
// its token only), with its profile in the data folder and the window's size;
// the program runs while that window is open. A second start brings that
// window to the front and ends, without starting an Edge of its own on the
// profile (which Edge would hand to the first, leaving it a dead page). The
// program ends with status 0 when the window closes, leaving no process of
// its own behind. Once more with Edge: Quit in the icon's menu ends it so too,
// and so does the session's end.
//
//   node edge_window_test.mjs TESSLE_HRM_EXE FAKE_EDGE_EXE FAKE_TRAY_EXE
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

const [program, fakeEdge, fakeTray] = process.argv.slice(2).map((p) => p && resolve(p))
if (!program || !fakeEdge || !fakeTray) {
  console.error('usage: edge_window_test.mjs TESSLE_HRM_EXE FAKE_EDGE_EXE FAKE_TRAY_EXE')
  process.exit(2)
}
const root = dirname(dirname(dirname(dirname(fileURLToPath(import.meta.url)))))
const wineRun = join(root, 'cmake/wine-run.sh')

const started = Date.now()
const windowsPath = (path) => `Z:${path.replaceAll('/', '\\')}`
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

// What the notification area was told, one message a line (see fake_tray.cpp).
const trayRecord = join(work, 'tray.txt')
const trayLines = () => (existsSync(trayRecord) ? readFileSync(trayRecord, 'utf8').split('\n').filter(Boolean) : [])
// The window of the icon the program added after the first `after` messages.
async function iconWindow(after) {
  const added = await until(
    'the program\'s icon',
    () => trayLines().slice(after).find((l) => l.startsWith('add ') && l.includes(' tip=Tessle Hearth Miner')),
    90000,
  )
  return /window=(0x[0-9a-f]+)/.exec(added)[1]
}
const WM_COMMAND = 0x111
const WM_QUERYENDSESSION = 0x11
const WM_ENDSESSION = 0x16
const OPEN = 1
const QUIT = 2
// The message as the notification area (or the system) sends it: the answer
// comes once the window has acted on it.
function send(window, message, wparam) {
  return new Promise((r) => {
    const sender = spawn(wineRun, [fakeTray, '--send', window, String(message), String(wparam)], {
      env: wineEnv,
      stdio: ['ignore', 'pipe', 'ignore'],
    })
    let answer = ''
    sender.stdout.setEncoding('utf8').on('data', (chunk) => (answer += chunk))
    sender.once('exit', () => r(answer.trim()))
  })
}
const debugLines = () => readFileSync(join(data, 'debug.log'), 'utf8').split('\n')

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
  // Wine's display driver that needs no display, for the program's hidden
  // window and the notification area's; the server restarts to load it.
  const driver = spawnSync(
    wineRun,
    ['reg', 'add', 'HKCU\\Software\\Wine\\Drivers', '/v', 'Graphics', '/t', 'REG_SZ', '/d', 'null', '/f'],
    { env: wineEnv, encoding: 'utf8' },
  )
  check(driver.status === 0, `reg add: ${driver.status} ${driver.stderr}`)
  spawnSync('wineserver', ['-k'], { env: { ...process.env, WINEPREFIX: prefix }, stdio: 'ignore' })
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

  const tray = spawn(wineRun, [fakeTray, windowsPath(trayRecord)], { env: wineEnv, stdio: 'ignore' })
  running.push(tray)
  await until('the notification area', () => existsSync(trayRecord), 90000)

  // Without Edge.
  let child = startProgram(guarded)
  const opened = await until('the default browser', () => existsSync(browserRecord) && readFileSync(browserRecord, 'utf8'), 90000)
  const url = opened.trim().split('\n').pop()
  check(/^http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]{64}$/.test(url), `the browser was given ${JSON.stringify(opened)}`)
  const page = await fetch(url)
  check(page.status === 200 && (await page.text()).includes('<html'), `the page at the browser's address: ${page.status}`)
  log('without Edge the default browser was given the page, which answers')

  const icon = await iconWindow(0)
  const balloon = await until('the balloon', () => trayLines().find((l) => l.includes(' title=')), 30000)
  check(
    balloon.startsWith('modify ') && balloon.includes(` window=${icon} `) &&
      balloon.includes('title=Tessle Hearth Miner runs in your browser') && /body=.*Quit/.test(balloon),
    `the balloon: ${balloon}`,
  )
  log(`the icon is there, and says how to quit: ${balloon.slice(balloon.indexOf('title='))}`)

  rmSync(browserRecord)
  check((await send(icon, WM_COMMAND, OPEN)) === 'answer 0', 'Open was not answered')
  const reopened = await until('the browser again', () => existsSync(browserRecord) && readFileSync(browserRecord, 'utf8'), 30000)
  check(reopened.trim().split('\n').pop() === url, `Open gave the browser ${JSON.stringify(reopened)}`)
  log('Open gave the browser the page again')

  rmSync(browserRecord)
  const second = startProgram(guarded)
  const secondCode = await Promise.race([second.ended, sleep(90000).then(() => 'still running')])
  check(secondCode === 0, `the second start ended with ${secondCode}\n${second.output}`)
  const shown = await until('the browser for the second start', () => existsSync(browserRecord) && readFileSync(browserRecord, 'utf8'), 30000)
  check(shown.trim().split('\n').pop() === url, `a second start gave the browser ${JSON.stringify(shown)}`)
  check(child.exitCode === null, 'the first copy ended with the second')
  log('a second start had the running copy open its page, and ended')
  // The call that ends the program may lose its answer to the shutdown.
  const call = await fetch(url.replace('/?', '/api/call?'), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ client: 'edge-window-test', id: 1, name: 'Close', args: [] }),
  }).catch(() => null)
  check(call === null || call.status === 202, `Close: ${call?.status}`)
  await endsCleanly(child, 'without Edge')
  await until('the icon to go', () => trayLines().some((l) => l.startsWith(`delete window=${icon} `)), 30000)
  log('closed, and the icon went with the program')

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
  // Refused, and given no session: the refusal may be a page that says where
  // the program's address is, but never the page's cookie.
  const refused = lines.find((l) => l.startsWith('without token: '))
  check(/^without token: 403( html)?$/.test(refused ?? ''), `the page without its token: ${lines.join(' | ')}`)
  check(!existsSync(browserRecord), 'the default browser was opened although Edge runs')
  log(`Edge started: ${args.join(' ').replace(/t=[0-9a-f]+/, 't=…')}`)

  // The window is open: the program runs on.
  const early = await Promise.race([child.ended, sleep(2000).then(() => null)])
  check(early === null, `the program ended (${early}) while its window was open\n${child.output}`)

  const again = startProgram(guarded)
  const againCode = await Promise.race([again.ended, sleep(90000).then(() => 'still running')])
  check(againCode === 0, `the second start ended with ${againCode}\n${again.output}`)
  const edgeRecord = await until('the window to come forward', () => {
    const text = readFileSync(record, 'utf8')
    return text.includes('\nactivated\n') && text
  }, 30000).catch(() => readFileSync(record, 'utf8'))
  check(!edgeRecord.includes('handed:'), `a second start handed Edge an address of its own:\n${edgeRecord}`)
  check(edgeRecord.includes('\nactivated\n'), `a second start left the window where it was:\n${edgeRecord}`)
  check(child.exitCode === null, 'the first copy ended with the second')
  log('a second start brought the window forward and ended')

  writeFileSync(join(edgeFolder, 'msedge-close'), '')
  await endsCleanly(child, 'with Edge')
  log('Edge closed, the program ended with status 0 and left nothing running')

  // Quit in the icon's menu, and the session's end, each end it in order.
  for (const [what, end, line] of [
    ['Quit', (window) => send(window, WM_COMMAND, QUIT), 'Quit chosen in the notification area; shutting down'],
    [
      'the session\'s end',
      async (window) => {
        const asked = await send(window, WM_QUERYENDSESSION, 0)
        check(asked === 'answer 1', `the session may not end: ${asked}`)
        return send(window, WM_ENDSESSION, 1)
      },
      'the session is ending; shutting down',
    ],
  ]) {
    rmSync(record)
    const seen = trayLines().length
    const run = startProgram(guarded)
    await until('Edge to start', () => existsSync(record), 90000)
    const window = await iconWindow(seen)
    await end(window)
    await endsCleanly(run, what)
    const lines = debugLines()
    const asked = lines.findLastIndex((l) => l.includes(line))
    const stopped = lines.findLastIndex((l) => l.includes('Stopping mining process...'))
    const closed = lines.findLastIndex((l) => l.includes('Shut down'))
    check(asked >= 0 && stopped > asked && closed > stopped, `${what}: the log's shutdown:\n${lines.slice(-12).join('\n')}`)
    log(`${what} ended the program in order`)
  }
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
