import { describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import Rig from '../components/Rig.vue'
import { formatRate, shortAdapterName } from '../src/rates.js'
import { createFakeBridge } from './fake-bridge.js'
import { mountWith } from './helpers.js'

// The chart draws on a canvas, which the test document lacks; what it is given is what counts.
const charts = vi.hoisted(() => [])
vi.mock('uplot', () => ({
  default: class {
    constructor(options, data) {
      this.options = options
      this.data = data
      charts.push(this)
    }
    setData(data) {
      this.data = data
    }
    destroy() {}
  },
}))

const row = (over) => ({
  index: 0,
  name: 'NVIDIA Corporation GA104 [GeForce RTX 3070]',
  vendor: 'NVIDIA',
  miner: 'ccminer',
  hashRate: 20500000,
  accepted: 12,
  rejected: 1,
  temperature: 64,
  fanPercent: 41,
  fanRpm: null,
  power: 172.35,
  restarts: 0,
  giveUps: 0,
  guard: 'off',
  guardChange: null,
  watchdog: 'watching',
  ...over,
})

const state = (rows, more = {}) => ({ phase: 'mining', rig: { adapters: rows, total: 20500000, historyPoints: 0, ...more } })

function bridgeWith(rows, more) {
  return createFakeBridge({
    GetState: state(rows, more),
    GetRigHistory: { names: ['RTX 3070'], points: [[1000, 5, [5]], [1060, 7, [7]]] },
    GetTemperatureGuard: { enabled: false, limit: 80, resume: 70 },
    SetTemperatureGuard: (enabled, limit, resume) => (resume > limit - 5 ? 'rig.guard_resume_range' : ''),
  })
}

describe('rig view', () => {
  it('shows each adapter with its figures, and n/a for what the system does not tell', async () => {
    const bridge = bridgeWith([
      row(),
      row({ index: 1, name: '', vendor: 'INTEL', miner: '', hashRate: 0, accepted: null, rejected: null, temperature: null, fanPercent: null, power: null }),
      row({ index: 2, name: 'Radeon RX 580', fanPercent: null, fanRpm: 1450, guard: 'tripped', guardChange: { time: 1, temperature: 85.4 } }),
      row({ index: 3, watchdog: 'restarted', restarts: 2 }),
    ])
    const w = mountWith(Rig, { bridge, backend: null })
    await flushPromises()
    const cells = (i) => ['rate', 'shares', 'temperature', 'fan', 'power', 'restarts', 'status'].map((c) => w.find(`[data-test=rig-row-${i}] [data-test=${c}]`).text())
    expect(cells(0)).toEqual(['20.50 MH/s', '12 / 1', '64 °C', '41 %', '172 W', '0', 'Mining'])
    expect(cells(1)).toEqual(['0 H/s', 'n/a', 'n/a', 'n/a', 'n/a', '0', 'Idle'])
    expect(w.find('[data-test=rig-row-0] td').text()).toBe('GeForce RTX 3070')
    expect(w.find('[data-test=rig-row-1] td').text()).toBe('Device 1')
    expect(cells(2)[3]).toBe('1450 rpm')
    expect(cells(2)[6]).toBe('Too hot: stopped at 85 °C')
    expect(cells(3).slice(5)).toEqual(['2', 'Restarted: no hash rate'])

    // Later figures arrive with the state.
    bridge.emit('state', state([row({ hashRate: 0, temperature: 90, guard: 'no_reading' })]))
    await flushPromises()
    expect(w.findAll('tbody tr')).toHaveLength(1)
    expect(w.find('[data-test=rig-row-0] [data-test=status]').text()).toBe('No temperature: the guard cannot work')
    // An adapter that mines nothing has nothing for the guard to stop.
    bridge.emit('state', state([row({ miner: '', hashRate: 0, temperature: null, guard: 'no_reading' })]))
    await flushPromises()
    expect(w.find('[data-test=rig-row-0] [data-test=status]').text()).toBe('Idle')
  })

  it('draws the stored history and fetches it again when a point is added', async () => {
    charts.length = 0
    const bridge = bridgeWith([row()])
    mountWith(Rig, { bridge, backend: null })
    await flushPromises()
    const chart = charts.at(-1)
    expect(chart.data).toEqual([[1000, 1060], [5, 7], [5, 7]])
    expect(chart.options.series.map((s) => s.label)).toEqual(['Time', 'Total', 'RTX 3070'])
    expect(bridge.calls.filter((c) => c.name === 'GetRigHistory')).toHaveLength(1)
    bridge.emit('state', state([row()], { historyPoints: 3 }))
    await flushPromises()
    expect(bridge.calls.filter((c) => c.name === 'GetRigHistory')).toHaveLength(2)
  })

  it('saves the guard and says what is wrong with refused limits', async () => {
    const bridge = bridgeWith([row()])
    const w = mountWith(Rig, { bridge, backend: null })
    await flushPromises()
    await w.find('[data-test=guard-enabled]').setValue(true)
    await w.find('[data-test=guard-limit]').setValue(80)
    await w.find('[data-test=guard-resume]').setValue(78)
    await w.find('[data-test=guard]').trigger('submit')
    await flushPromises()
    expect(bridge.calls.at(-1)).toEqual({ name: 'SetTemperatureGuard', args: [true, 80, 78] })
    expect(w.find('[data-test=guard-error]').text()).toBe('Resume at least 5 °C below the limit, and at 30 °C or more.')
    await w.find('[data-test=guard-resume]').setValue(70)
    await w.find('[data-test=guard]').trigger('submit')
    await flushPromises()
    expect(w.find('[data-test=guard-saved]').exists()).toBe(true)
  })

  it('names adapters by their model', () => {
    expect(
      [
        'NVIDIA Corporation GA104 [GeForce RTX 3070]',
        'Advanced Micro Devices, Inc. [AMD/ATI] Ellesmere [Radeon RX 470/480/570/570X/580/580X/590]',
        'Intel Corporation UHD Graphics 630 (Desktop)',
        'Matrox G200eW3',
        'NVIDIA GeForce GTX 1070',
      ].map(shortAdapterName),
    ).toEqual(['GeForce RTX 3070', 'Radeon RX 470/480/570/570X/580/580X/590', 'UHD Graphics 630 (Desktop)', 'Matrox G200eW3', 'NVIDIA GeForce GTX 1070'])
  })

  it('offers the pause while in use only where the system tells, and saves it with the guard', async () => {
    const none = bridgeWith([row()])
    none.answers.GetIdlePause = { supported: false, enabled: false, minutes: 5 }
    const w = mountWith(Rig, { bridge: none, backend: null })
    await flushPromises()
    expect(w.find('[data-test=pause-enabled]').exists()).toBe(false)

    const bridge = bridgeWith([row()])
    bridge.answers.GetIdlePause = { supported: true, enabled: false, minutes: 5 }
    bridge.answers.SetIdlePause = (enabled, minutes) => (minutes > 120 ? 'rig.pause_minutes_range' : '')
    const v = mountWith(Rig, { bridge, backend: null })
    await flushPromises()
    await v.find('[data-test=pause-enabled]').setValue(true)
    await v.find('[data-test=pause-minutes]').setValue(500)
    await v.find('[data-test=guard]').trigger('submit')
    await flushPromises()
    expect(bridge.calls.filter((c) => c.name === 'SetIdlePause').at(-1).args).toEqual([true, 500])
    expect(v.find('[data-test=guard-error]').text()).toBe('Choose from 1 to 120 minutes.')

    bridge.emit('state', state([row()], { pausedForUse: true }))
    await flushPromises()
    expect(v.find('[data-test=rig-row-0] [data-test=status]').text()).toBe('Paused: the computer is in use')
  })

  it('words rates with the mining screen units', () => {
    expect([0, 999, 1000, 1500000, 2.5e9, 7e12].map(formatRate)).toEqual(['0 H/s', '999 H/s', '1.00 kH/s', '1.50 MH/s', '2.50 GH/s', '7.00 TH/s'])
  })
})
