// Runs the real program in web mode against the simulated outside world, each
// in a data directory of its own, and opens its page in Debian's chromium.
import { spawn } from 'node:child_process'
import { createHash } from 'node:crypto'
import { chmodSync, copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'

const build = process.env.HRM_BUILD
const browserPath = process.env.HRM_CHROMIUM || '/usr/bin/chromium'
if (!build) throw new Error('HRM_BUILD must name the build directory')
// run.sh gives one folder to the whole run, so every test can reuse the one
// data file that a first start generated; without it each start makes its own.
const shared = process.env.HRM_E2E_SHARED
const shotsDir = process.env.HRM_E2E_SCREENSHOTS || (shared ? join(shared, 'screenshots') : null)

export const DATA_FILE = 'tesshash.dat'
export const DATA_FILE_SIZE = 1283457024

// Waits for a line matching `pattern` on the process's output.
function waitForLine(child, pattern, what, limitMs = 60000) {
  return new Promise((resolve, reject) => {
    let seen = ''
    const timer = setTimeout(() => done(new Error(`${what} did not start:\n${seen}`)), limitMs)
    const onData = (chunk) => {
      seen += chunk
      const m = seen.match(pattern)
      if (m) done(null, m)
    }
    const onExit = (code) => done(new Error(`${what} ended (${code}) before starting:\n${seen}`))
    function done(err, m) {
      clearTimeout(timer)
      child.stdout.off('data', onData)
      child.stderr.off('data', onData)
      child.off('exit', onExit)
      err ? reject(err) : resolve(m)
    }
    child.stdout.setEncoding('utf8').on('data', onData)
    child.stderr.setEncoding('utf8').on('data', onData)
    child.on('exit', onExit)
  })
}

function stopProcess(child, limitMs = 30000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve()
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), limitMs)
    child.once('exit', () => {
      clearTimeout(timer)
      resolve()
    })
    child.kill('SIGTERM')
  })
}

export function exited(child, limitMs) {
  if (child.exitCode !== null) return Promise.resolve(child.exitCode)
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the program did not end')), limitMs)
    child.once('exit', (code) => {
      clearTimeout(timer)
      resolve(code)
    })
  })
}

// A place for one program's data with the world it talks to.
export async function startWorld() {
  const root = mkdtempSync(join(tmpdir(), 'hrm-e2e-'))
  const dirs = {
    root,
    appdata: join(root, 'appdata'),
    data: join(root, 'appdata', 'tessle-hrm'),
    bin: join(root, 'bin'),
    runtime: join(root, 'run'),
    home: join(root, 'home'),
  }
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 })
  symlinkSync(join(build, 'world/programs/fake-lspci/lspci'), join(dirs.bin, 'lspci'))
  // The program opens pages with xdg-open; this one only notes the address.
  const opened = join(root, 'opened.txt')
  writeFileSync(join(dirs.bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`)
  chmodSync(join(dirs.bin, 'xdg-open'), 0o755)
  const seed = join(root, 'seed.json')
  writeFileSync(
    seed,
    JSON.stringify({
      wallet_backend: { faucet: { count: 3, amount: 125000000, maturing: 50000000 }, difficulty: 1500 },
      pools: { default_payout: 0.73125 },
    }),
  )
  const world = spawn(
    join(build, 'world/hrm-world'),
    ['--data', join(root, 'world'), '--program-data', dirs.data, '--seed', seed],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  )
  const [, url] = await waitForLine(world, /world listening on (\S+)/, 'hrm-world')
  world.stdout.resume()
  world.stderr.resume()
  return {
    dirs,
    url,
    // A control route of one of the world's services: GET without a body, POST with one.
    async control(route, body) {
      const init = body === undefined ? {} : { method: 'POST', body: typeof body === 'string' ? body : JSON.stringify(body) }
      const res = await fetch(`${url}/control/${route}`, init)
      if (!res.ok) throw new Error(`world control ${route}: ${res.status}`)
      return res.json()
    },
    // The addresses the program has opened in the browser, oldest first.
    opened() {
      return existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []
    },
    async stop() {
      await stopProcess(world)
      rmSync(root, { recursive: true, force: true })
    },
  }
}

// Starts the program on the world's data directory; resolves with the page's address.
// `env` is added to the program's environment, which its miners inherit;
// `args` is its command line.
export async function startProgram(world, { locale = 'en_US.UTF-8', env: extra = {}, args = [] } = {}) {
  const { dirs } = world
  const env = {
    PATH: `${dirs.bin}:${process.env.PATH}`,
    HOME: dirs.home,
    XDG_CONFIG_HOME: join(dirs.home, '.config'),
    XDG_RUNTIME_DIR: dirs.runtime,
    APPDATA: dirs.appdata,
    HRM_UI: 'web',
    HRM_FAKE_LSPCI: 'gaming',
    LC_ALL: locale,
    LANG: locale,
    ...extra,
  }
  const program = spawn(join(build, 'tessle-hrm'), args, { env, stdio: ['ignore', 'pipe', 'pipe'] })
  const [, url] = await waitForLine(program, /HRM page: (\S+)/, 'tessle-hrm')
  program.stdout.resume()
  program.stderr.resume()
  return { program, url, stop: () => stopProcess(program) }
}

// The page at the window's size, allowed to use the clipboard as the window's view is.
export async function openPage(url) {
  const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox'] })
  const context = await browser.newContext({ viewport: { width: 800, height: 400 } })
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin })
  const page = await context.newPage()
  await page.goto(url)
  return { browser, page }
}

// Saves what the page shows as NAME.png in the run's screenshot folder.
export async function screenshot(page, name) {
  if (!shotsDir) return
  mkdirSync(shotsDir, { recursive: true })
  await page.screenshot({ path: join(shotsDir, `${name}.png`) })
}

// A hard link costs nothing for a 1.28 GB file; across file systems it takes a copy.
function linkOrCopy(from, to) {
  try {
    linkSync(from, to)
  } catch (err) {
    if (err.code !== 'EXDEV') throw err
    copyFileSync(from, to)
  }
}

// Gives the world's program the data file generated earlier in this run, if
// there is one. Sharing is safe: the program only reads a correct file, and
// it would replace a wrong one rather than write into it.
export function reuseDataFile(world) {
  if (!shared) return false
  const kept = join(shared, DATA_FILE)
  if (!existsSync(kept)) return false
  linkOrCopy(kept, join(world.dirs.data, DATA_FILE))
  return true
}

// Keeps the data file the program has made for the tests that follow.
export function keepDataFile(world) {
  if (!shared) return
  const kept = join(shared, DATA_FILE)
  const made = join(world.dirs.data, DATA_FILE)
  if (existsSync(kept) || statSync(made).size !== DATA_FILE_SIZE) return
  linkOrCopy(made, kept)
}

const ALPHABET = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz'

const sha = (b) => createHash('sha256').update(b).digest()

// A pay-to-public-key-hash address of the main network for a made-up key hash.
export function mainnetAddress(seedText) {
  return mainnetAddressOfKeyHash(sha(Buffer.from(seedText)).subarray(0, 20))
}

// The main-network address that pays to a pay-to-public-key-hash output script
// (hex "76a914" KEYHASH "88ac"), or null for another kind of script.
export function mainnetAddressOfScript(scriptHex) {
  const m = /^76a914([0-9a-f]{40})88ac$/.exec(scriptHex)
  return m ? mainnetAddressOfKeyHash(Buffer.from(m[1], 'hex')) : null
}

function mainnetAddressOfKeyHash(keyHash) {
  const payload = Buffer.concat([Buffer.from([71]), keyHash])
  const bytes = Buffer.concat([payload, sha(sha(payload)).subarray(0, 4)])
  let n = BigInt('0x' + bytes.toString('hex'))
  let out = ''
  while (n > 0n) {
    out = ALPHABET[Number(n % 58n)] + out
    n /= 58n
  }
  for (const b of bytes) {
    if (b !== 0) break
    out = '1' + out
  }
  return out
}
