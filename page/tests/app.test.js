import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import App from '../src/App.vue'
import Welcome from '../components/Welcome.vue'
import Checks from '../components/Checks.vue'
import Mining from '../components/Mining.vue'
import Send from '../components/Send.vue'
import Settings from '../components/Settings.vue'
import Update from '../components/Update.vue'
import TabBar from '../components/TabBar.vue'
import Tracking from '../components/Tracking.vue'
import { createFakeBridge } from './fake-bridge.js'
import { mountWith } from './helpers.js'

const sources = { Welcome, Checks, Mining, Send, Settings, Update, Tracking, TabBar }

// A program whose wallet exists and whose checks are still running, so that
// nothing moves by itself unless a test lets it.
function program(answers = {}) {
  return createFakeBridge({
    AlreadyRunning: false,
    WalletInitialized: 1,
    StopMining: true,
    StopMiningForChecks: true,
    StartMining: true,
    GetPools: [],
    ...answers,
  }).hold('Mine')
}

async function start(bridge, state = {}) {
  const w = mountWith(App, { bridge })
  await flushPromises()
  Object.assign(w.vm, state)
  await flushPromises()
  return w
}

const state = (w) => ({ screen: w.vm.screen, manualStop: w.vm.manualStop, tabBarVisible: w.vm.tabBarVisible })

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('root', () => {
  it('goes from welcome to checks to mining on an ordinary start', async () => {
    const bridge = program()
    const w = await start(bridge)
    expect(w.vm.screen).toBe('checks')
    expect(w.findComponent(TabBar).exists()).toBe(false)
    bridge.release('Mine', 'ok')
    await flushPromises()
    expect(bridge.names()).not.toContain('StartMining')
    expect(state(w)).toEqual({ screen: 'mining', manualStop: false, tabBarVisible: false })
    expect(w.findComponent(Mining).isVisible()).toBe(true)
    expect(w.findComponent(TabBar).exists()).toBe(true)
  })

  it('says the program has restarted and where its new address is, instead of any screen', async () => {
    const bridge = program()
    const w = await start(bridge)
    bridge.release('Mine', 'ok')
    await flushPromises()
    expect(w.findComponent(Mining).isVisible()).toBe(true)
    bridge.lose()
    await flushPromises()
    const lost = w.find('[data-test=lost]')
    expect(lost.attributes('role')).toBe('alert')
    expect(lost.text()).toContain('has restarted')
    expect(lost.text()).toContain('page-address')
    // The stop button of a program that no longer listens is gone with its screen.
    expect(w.find('.mining').attributes('style')).toMatch(/display: none/)
    expect(w.findComponent(TabBar).exists()).toBe(false)
  })

  it('shows the password form and no tab bar on first start', async () => {
    const w = await start(program({ WalletInitialized: 0 }))
    expect(w.vm.screen).toBe('welcome')
    expect(w.find('[data-test=password]').exists()).toBe(true)
    expect(w.findComponent(TabBar).exists()).toBe(false)
    expect(w.findComponent(Tracking).exists()).toBe(true)
    expect(w.findComponent(Mining).exists()).toBe(true)
    expect(w.findComponent(Mining).isVisible()).toBe(false)
  })

  it.each([
    ['welcome', false, false, false],
    ['welcome', true, false, true],
    ['welcome', true, true, true],
    ['checks', false, false, false],
    ['checks', true, false, false],
    ['checks', false, true, true],
    ['mining', false, false, true],
    ['send', false, false, true],
    ['settings', false, true, true],
    ['update', true, false, true],
  ])('tab bar on %s with manualStop %s and tabBarVisible %s: %s', async (screen, manualStop, tabBarVisible, shown) => {
    const w = await start(program({ WalletInitialized: 0 }), { screen, manualStop, tabBarVisible })
    expect(w.findComponent(TabBar).exists()).toBe(shown)
  })

  // Each row: the state before, the component that signals, the signal, and
  // the state after. Rows that stop mining first check that the screen changes
  // only once the stop has completed, and that it is not the user's stop.
  it.each([
    [{ screen: 'welcome', manualStop: true }, 'Welcome', 'start-mining', { screen: 'checks', manualStop: true, tabBarVisible: false }, false],
    [{ screen: 'checks', manualStop: true }, 'Checks', 'mining', { screen: 'mining', manualStop: false, tabBarVisible: false }, false],
    [{ screen: 'checks' }, 'Checks', 'checksFailed', { screen: 'checks', manualStop: false, tabBarVisible: true }, false],
    [{ screen: 'mining' }, 'Mining', 'stop-mining', { screen: 'welcome', manualStop: true, tabBarVisible: false }, false],
    [{ screen: 'send', manualStop: true }, 'Send', 'back', { screen: 'welcome', manualStop: true, tabBarVisible: false }, false],
    [{ screen: 'send' }, 'Send', 'back', { screen: 'mining', manualStop: false, tabBarVisible: false }, false],
    [{ screen: 'settings' }, 'Settings', 'committed', { screen: 'checks', manualStop: false, tabBarVisible: false }, true],
    [{ screen: 'update', manualStop: true }, 'Update', 'back', { screen: 'welcome', manualStop: true, tabBarVisible: false }, false],
    [{ screen: 'mining' }, 'Tracking', 'update', { screen: 'update', manualStop: false, tabBarVisible: false }, false],
    [{ screen: 'mining' }, 'TabBar', 'send', { screen: 'send', manualStop: false, tabBarVisible: false }, false],
    [{ screen: 'send' }, 'TabBar', 'settings', { screen: 'settings', manualStop: false, tabBarVisible: false }, false],
    [{ screen: 'settings', tabBarVisible: true }, 'TabBar', 'wallet', { screen: 'checks', manualStop: false, tabBarVisible: false }, true],
    [{ screen: 'send', manualStop: true }, 'TabBar', 'wallet', { screen: 'welcome', manualStop: true, tabBarVisible: false }, false],
    [{ screen: 'settings' }, 'TabBar', 'wallet', { screen: 'mining', manualStop: false, tabBarVisible: false }, false],
  ])('%o: %s signals %s', async (before, source, signal, after, stopsFirst) => {
    const bridge = program({ WalletInitialized: 0 }).hold('StopMiningForChecks')
    const w = await start(bridge, before)
    const stopsBefore = bridge.callsOf('StopMiningForChecks').length
    const userStopsBefore = bridge.callsOf('StopMining').length

    if (source !== 'backend') w.findComponent(sources[source]).vm.$emit(signal)
    else bridge.emit(signal, 'ccminer')
    await flushPromises()

    expect(bridge.callsOf('StopMining').length).toBe(userStopsBefore)
    if (stopsFirst) {
      expect(bridge.callsOf('StopMiningForChecks').length).toBe(stopsBefore + 1)
      expect(w.vm.screen).toBe(before.screen)
      bridge.release('StopMiningForChecks', true)
      await flushPromises()
    } else {
      expect(bridge.callsOf('StopMiningForChecks').length).toBe(stopsBefore)
    }
    expect(state(w)).toEqual(after)
  })

  it('creates each screen anew on every entry but keeps one mining screen for the whole page', async () => {
    const bridge = program()
    const w = await start(bridge)
    bridge.release('Mine', 'ok')
    await flushPromises()
    const mining = w.findComponent(Mining).vm.$.uid
    bridge.emit('state', { balance: '4.20000000' })

    for (const screen of ['send', 'mining', 'settings', 'mining', 'send']) {
      w.vm.screen = screen
      await flushPromises()
    }
    expect(bridge.callsOf('GetPools')).toHaveLength(1)
    expect(bridge.callsOf('GetPoolName')).toHaveLength(1)
    expect(bridge.callsOf('RefreshBalance')).toHaveLength(1)
    expect(w.findComponent(Mining).vm.$.uid).toBe(mining)
    expect(w.findComponent(Send).exists()).toBe(true)
    // Send was made twice; the one left behind let go of its subscription.
    expect(bridge.subscribers('createTransactionResult')).toBe(1)
    expect(w.findComponent(Mining).isVisible()).toBe(false)

    w.vm.screen = 'mining'
    await flushPromises()
    expect(w.find('[data-test=balance]').text()).toBe('4.20000000 TSL')

    // The tab bar stayed the same one all the way: GetTestnet was asked once
    // by it and once by the settings screen.
    expect(bridge.callsOf('GetTestnet')).toHaveLength(2)

    // Entering the settings again asks for them again; setting the current
    // screen once more makes nothing new.
    w.vm.screen = 'settings'
    await flushPromises()
    expect(bridge.callsOf('GetPools')).toHaveLength(2)
    const callsBefore = bridge.calls.length
    w.vm.screen = 'settings'
    await flushPromises()
    expect(bridge.calls.length).toBe(callsBefore)
  })

  it('after a failed check, the wallet tab on the checks screen only hides the tab bar and stops mining', async () => {
    const bridge = program()
    const w = await start(bridge)
    bridge.emit('checkStatus', 'Failed')
    bridge.release('Mine', 'Miner software reported no compatible GPUs')
    await flushPromises()
    expect(w.vm.tabBarVisible).toBe(true)
    expect(w.find('[data-test=failure]').text()).toContain('Miner software reported no compatible GPUs')

    await w.find('[data-test=tab-wallet]').trigger('click')
    await flushPromises()
    expect(bridge.callsOf('StopMiningForChecks')).toHaveLength(1)
    expect(bridge.callsOf('StopMining')).toHaveLength(0)
    expect(bridge.callsOf('Mine')).toHaveLength(1)
    expect(state(w)).toEqual({ screen: 'checks', manualStop: false, tabBarVisible: false })
    expect(w.findComponent(TabBar).exists()).toBe(false)
    expect(w.find('[data-test=failure]').exists()).toBe(true)
    expect(w.find('[data-test=retry]').exists()).toBe(true)
  })

  it('after the stop button, shows the start button with the tab bar, and the wallet tab stays on welcome', async () => {
    const bridge = program()
    const w = await start(bridge)
    bridge.release('Mine', 'ok')
    await flushPromises()
    await w.find('[data-test=stop]').trigger('click')
    await flushPromises()
    expect(state(w)).toEqual({ screen: 'welcome', manualStop: true, tabBarVisible: false })
    expect(w.find('[data-test=start]').exists()).toBe(true)
    expect(w.findComponent(TabBar).exists()).toBe(true)
    expect(bridge.callsOf('Mine')).toHaveLength(1)

    await w.find('[data-test=tab-wallet]').trigger('click')
    await flushPromises()
    expect(w.vm.screen).toBe('welcome')
  })

  it('back from the update notes returns to the screen it was opened from and stops nothing', async () => {
    const bridge = program()
    const w = await start(bridge)
    bridge.release('Mine', 'ok')
    await flushPromises()
    w.findComponent(Tracking).vm.$emit('update')
    await flushPromises()
    expect(w.vm.screen).toBe('update')
    w.findComponent(Update).vm.$emit('back')
    await flushPromises()
    expect(w.vm.screen).toBe('mining')
    expect(bridge.callsOf('StopMining')).toHaveLength(0)
    expect(bridge.callsOf('Mine')).toHaveLength(1)
  })
})

describe('root and the backend state', () => {
  const mining = {
    known: true,
    phase: 'mining',
    stoppedByUser: false,
    hashRate: '12.50 MH/s',
    avgEarnings: '3.10 TSL',
    balance: '4.20000000',
    runningMiners: 2,
  }

  it('opening while the backend mines shows the mining screen with its figures and starts nothing', async () => {
    const bridge = program({ GetState: mining })
    const w = await start(bridge)
    expect(w.vm.screen).toBe('mining')
    expect(bridge.callsOf('Mine')).toHaveLength(0)
    expect(bridge.callsOf('StopMining')).toHaveLength(0)
    expect(w.find('[data-test=balance]').text()).toBe('4.20000000 TSL')
    expect(w.find('[data-test=earnings]').text()).toBe('~3.10 TSL (12.50 MH/s)')
  })

  it('opening during a check shows that check instead of starting one', async () => {
    const bridge = program({ GetState: { known: true, phase: 'checking', checkStatus: 'tesshash', tesshashProgress: 40 } })
    const w = await start(bridge)
    expect(w.vm.screen).toBe('checks')
    expect(bridge.callsOf('Mine')).toHaveLength(0)
    expect(w.find('[data-test=percent]').text()).toBe('40%')
    bridge.emit('state', { ...mining })
    await flushPromises()
    expect(w.vm.screen).toBe('mining')
  })

  it('says to a screen reader when mining starts and stops, but not what it found on opening', async () => {
    const bridge = program({ GetState: { known: true, phase: 'checking' } })
    const w = await start(bridge)
    const said = () => w.find('[data-test=announcement]').text()
    expect(w.find('[data-test=announcement]').attributes('aria-live')).toBe('polite')
    expect(said()).toBe('')
    bridge.emit('state', { ...mining })
    await flushPromises()
    expect(said()).toBe('Mining')
    bridge.emit('state', { phase: 'idle', stoppedByUser: true })
    await flushPromises()
    expect(said()).toBe('Idle')
  })

  it('follows a stop made on another page, and a failure the backend found by itself', async () => {
    const bridge = program({ GetState: mining })
    const w = await start(bridge)
    bridge.emit('state', { ...mining, phase: 'idle', stoppedByUser: true })
    await flushPromises()
    expect(state(w)).toEqual({ screen: 'welcome', manualStop: true, tabBarVisible: false })
    expect(w.find('[data-test=start]').exists()).toBe(true)

    bridge.emit('state', { ...mining, phase: 'failed', failureReason: 'One or more of your miner binaries' })
    await flushPromises()
    expect(w.vm.screen).toBe('checks')
    expect(w.vm.tabBarVisible).toBe(true)
    expect(w.find('[data-test=failure]').text()).toContain('One or more of your miner binaries')
    expect(bridge.callsOf('Mine')).toHaveLength(0)
    expect(bridge.callsOf('StopMining')).toHaveLength(0)
  })

  it('back from the send screen shows a failed check, not a mining screen', async () => {
    const failed = { known: true, phase: 'failed', failureReason: 'No compatible GPUs detected', failureKind: 'checks' }
    const bridge = program({ GetState: failed })
    const w = await start(bridge)
    expect(w.vm.screen).toBe('checks')
    w.vm.screen = 'send'
    await flushPromises()
    w.findComponent(Send).vm.$emit('back')
    await flushPromises()
    expect(w.vm.screen).toBe('checks')
    expect(w.find('[data-test=failure]').text()).toContain('No compatible GPUs detected')
    expect(bridge.callsOf('Mine')).toHaveLength(0)
  })
})
