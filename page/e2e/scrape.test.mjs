// The program as its own Prometheus exporter: a real Prometheus server
// (Debian's) scrapes the mining program in the simulated world, and its query
// API must give back each adapter's and each miner's hash rate, the sensors'
// readings and the wallet's balances with their labels. promtool checks a
// scrape on the way.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, spawnSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { keepDataFile, openPage, reuseDataFile, startProgram, startWorld } from './harness.mjs'

// Without a data file from an earlier test the first check makes one.
const FIRST_CHECK_MS = 15 * 60 * 1000
const STEP_MS = 60 * 1000
const RATE = 150000

const root = join(dirname(fileURLToPath(import.meta.url)), '../..')

// The PromQL examples of the README: the indented lines after "Some PromQL:",
// comments left out, a deeper indent continuing the line before.
function readmeQueries() {
  const text = readFileSync(join(root, 'README.md'), 'utf8')
  const block = text.slice(text.indexOf('Some PromQL:'))
  const lines = block.split('\n').slice(1)
  const queries = []
  for (const line of lines) {
    if (line === '') continue
    if (!line.startsWith('    ')) break
    if (line.trim().startsWith('#')) continue
    if (line.startsWith('      ') && queries.length) queries[queries.length - 1] += ' ' + line.trim()
    else queries.push(line.trim())
  }
  return queries
}

// Every query of the Grafana dashboard, with all rigs chosen.
function dashboardQueries() {
  const dashboard = JSON.parse(readFileSync(join(root, 'docs/grafana-dashboard.json'), 'utf8'))
  return dashboard.panels.flatMap((p) => p.targets.map((t) => t.expr.replaceAll('$instance', '.*')))
}

// A port nothing listens on at the moment.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer()
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })
}

async function until(what, probe, limitMs = STEP_MS) {
  const deadline = Date.now() + limitMs
  let last
  for (;;) {
    try {
      last = await probe()
      if (last) return last
    } catch (err) {
      last = err
    }
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}: ${last?.message ?? last}`)
    await new Promise((r) => setTimeout(r, 250))
  }
}

// Every sample of a scrape, keyed by its name with its labels as written.
function samples(text) {
  const out = new Map()
  for (const line of text.split('\n')) {
    if (!line || line.startsWith('#')) continue
    const space = line.lastIndexOf(' ')
    out.set(line.slice(0, space), Number(line.slice(space + 1)))
  }
  return out
}

describe('a Prometheus server scraping a mining rig', { timeout: FIRST_CHECK_MS + 6 * STEP_MS }, () => {
  let world, run, browser, page, metricsPort, prometheus, prometheusUrl, scratch, query

  before(async () => {
    world = await startWorld()
    reuseDataFile(world)
    metricsPort = await freePort()
    run = await startProgram(world, { args: [`--metrics=127.0.0.1:${metricsPort}`], env: { FAKE_MINER_RATE: String(RATE) } })
    ;({ browser, page } = await openPage(run.url))
    scratch = mkdtempSync(join(tmpdir(), 'hrm-prometheus-'))
  })

  after(async () => {
    if (prometheus && prometheus.exitCode === null) {
      const ended = new Promise((resolve) => prometheus.once('exit', resolve))
      prometheus.kill('SIGTERM')
      await ended
    }
    await browser?.close()
    await run?.stop()
    await world?.stop()
    if (scratch) rmSync(scratch, { recursive: true, force: true })
  })

  const scrape = async () => (await fetch(`http://127.0.0.1:${metricsPort}/metrics`)).text()

  it('mines after a first start with the endpoint on', { timeout: FIRST_CHECK_MS + STEP_MS }, async () => {
    await page.waitForSelector('[data-test=password]', { state: 'visible', timeout: STEP_MS })
    await page.fill('[data-test=password]', 'correct horse')
    await page.fill('[data-test=confirm]', 'correct horse')
    await page.press('[data-test=confirm]', 'Enter')
    await page.waitForSelector('[data-test=stop]', { state: 'visible', timeout: FIRST_CHECK_MS })
    keepDataFile(world)
  })

  it('serves a scrape that promtool accepts', async () => {
    // Once both miners report and the wallet backend has answered.
    const text = await until('a scrape with every figure', async () => {
      const t = await scrape()
      const s = samples(t)
      const rates = [...s].filter(([k, v]) => k.startsWith('hrm_miner_hash_rate_hashes_per_second{') && v > 0)
      const adapters = [...s].filter(([k, v]) => k.startsWith('hrm_adapter_hash_rate_hashes_per_second{') && v > 0)
      return rates.length === 2 && adapters.length === 3 && s.has('hrm_balance_tsl{network="mainnet",state="spendable"}') ? t : null
    })
    const checked = spawnSync('promtool', ['check', 'metrics'], { input: text, encoding: 'utf8' })
    assert.equal(checked.error, undefined, 'promtool (Debian package prometheus) must be installed')
    assert.equal(checked.status, 0, checked.stdout + checked.stderr)
    assert.equal(checked.stdout + checked.stderr, '', 'promtool found nothing to say')
  })

  it('reaches Prometheus with its values and labels', { timeout: 3 * STEP_MS }, async () => {
    const prometheusPort = await freePort()
    const config = join(scratch, 'prometheus.yml')
    writeFileSync(
      config,
      [
        'global:',
        '  scrape_interval: 1s',
        '  scrape_timeout: 1s',
        'scrape_configs:',
        '  - job_name: hrm',
        '    static_configs:',
        `      - targets: ['127.0.0.1:${metricsPort}']`,
        '',
      ].join('\n'),
    )
    prometheus = spawn(
      'prometheus',
      [
        `--config.file=${config}`,
        `--storage.tsdb.path=${join(scratch, 'data')}`,
        `--web.listen-address=127.0.0.1:${prometheusPort}`,
      ],
      { stdio: ['ignore', 'ignore', 'pipe'] },
    )
    let said = ''
    prometheus.stderr.setEncoding('utf8').on('data', (chunk) => (said = (said + chunk).slice(-4000)))
    prometheusUrl = `http://127.0.0.1:${prometheusPort}`
    await until('Prometheus to be ready', async () => (await fetch(`${prometheusUrl}/-/ready`)).ok).catch((err) => {
      throw new Error(`${err.message}\n${said}`)
    })

    query = async (expr) => {
      const res = await fetch(`${prometheusUrl}/api/v1/query?query=${encodeURIComponent(expr)}`)
      const body = await res.json()
      assert.equal(body.status, 'success', JSON.stringify(body))
      return body.data.result
    }
    // Two scrapes at least, both of them successful.
    await until('two scrapes', async () => {
      const [scrapes] = await query('count_over_time(up{job="hrm"}[1m])')
      const [worst] = await query('min_over_time(up{job="hrm"}[1m])')
      return scrapes && Number(scrapes.value[1]) >= 2 && Number(worst.value[1]) === 1
    })

    const byLabel = (result, label) => Object.fromEntries(result.map((r) => [r.metric[label], Number(r.value[1])]))
    const rates = await query('hrm_miner_hash_rate_hashes_per_second')
    for (const r of rates) {
      assert.equal(r.metric.job, 'hrm')
      assert.equal(r.metric.instance, `127.0.0.1:${metricsPort}`)
    }
    // ccminer mines on the fake adapter listing's two CUDA devices, the
    // fake TesshashMiner on one OpenCL and one CUDA device; each device
    // reports the same rate.
    assert.deepEqual(byLabel(rates, 'miner'), { ccminer: 2 * RATE, TesshashMiner: 2 * RATE })
    // Per adapter of the fake "gaming" machine: its Intel adapter carries
    // TesshashMiner's OpenCL device, its NVIDIA one ccminer's first device
    // and TesshashMiner's CUDA one; ccminer's second device has no adapter
    // of the listing. The fake nvidia-smi tells the NVIDIA one's sensors.
    // The miners on an adapter are its info series' label: the adapter's own
    // series keep their identity when they change.
    const miners = Object.fromEntries((await query('hrm_adapter_info')).map((r) => [r.metric.adapter, r.metric.miners]))
    const adapters = (await query('hrm_adapter_hash_rate_hashes_per_second')).map((r) => [
      r.metric.adapter,
      // An empty label value is no label to Prometheus.
      r.metric.name ?? '',
      miners[r.metric.adapter],
      Number(r.value[1]),
    ])
    adapters.sort((a, b) => a[0].localeCompare(b[0]))
    assert.deepEqual(adapters, [
      ['0', 'Intel Corporation UHD Graphics 630 (Desktop)', 'TesshashMiner', RATE],
      ['1', 'NVIDIA Corporation GA104 [GeForce RTX 3070]', 'ccminer, TesshashMiner', 2 * RATE],
      ['2', '', 'ccminer', RATE],
    ])
    const sensor = async (name) => {
      const result = await query(`${name}{adapter="1"}`)
      assert.equal(result.length, 1, name)
      return Number(result[0].value[1])
    }
    assert.equal(await sensor('hrm_adapter_temperature_celsius'), 64)
    assert.equal(await sensor('hrm_adapter_fan_ratio'), 0.41)
    assert.equal(await sensor('hrm_adapter_power_watts'), 172.35)
    assert.deepEqual(await query('hrm_adapter_temperature_celsius{adapter="0"}'), [], 'no reading, no figure')

    const [total] = await query('hrm_hash_rate_hashes_per_second')
    assert.equal(Number(total.value[1]), 4 * RATE)
    assert.equal(total.metric.network, 'mainnet')

    // The world's faucet: three spendable outputs of 1.25 TSL, 0.5 maturing;
    // its default payout waits at every pool but P2Pool, which pays by list.
    const pool = await page.locator('p[data-test=pool]').innerText()
    const balances = byLabel(await query('hrm_balance_tsl{network="mainnet"}'), 'state')
    assert.deepEqual(balances, { spendable: 3.75, maturing: 0.5, pending: /P2Pool/.test(pool) ? 0 : 0.73125 })
    const [mining] = await query('hrm_mining_active')
    assert.equal(Number(mining.value[1]), 1)
    const [build] = await query('hrm_build_info')
    assert.equal(build.metric.version, '2.1-beta2-7f826b5')
    assert.equal(build.metric.platform, 'linux')
  })

  it("answers the README's queries and the dashboard's", async () => {
    const readme = readmeQueries()
    assert.ok(readme.length >= 8, `found ${readme.length} README queries`)
    for (const expr of [...readme, ...dashboardQueries()]) await query(expr)
    // Those over figures this rig has give an answer.
    for (const expr of ['sum(hrm_hash_rate_hashes_per_second)', 'sum(hrm_balance_tsl)', 'sum(hrm_expected_earnings_tsl_per_day)']) {
      assert.ok(readme.includes(expr), expr)
      const [result] = await query(expr)
      assert.ok(Number(result.value[1]) > 0, expr)
    }
  })
})
