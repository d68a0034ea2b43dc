import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import Welcome from '../components/Welcome.vue'
import Checks from '../components/Checks.vue'
import Mining from '../components/Mining.vue'
import { createFakeBridge } from './fake-bridge.js'
import { backendState, mountWith } from './helpers.js'

describe('Welcome', () => {
  const newWallet = (answers = {}) => createFakeBridge({ AlreadyRunning: false, WalletInitialized: 0, ...answers })

  it.each([
    ['', '', 'Password cannot be empty'],
    ['', 'secret', 'Password cannot be empty'],
    ['secret', '', 'Passwords do not match'],
    ['secret', 'Secret', 'Passwords do not match'],
  ])('refuses %j / %j without asking the backend', async (password, confirm, message) => {
    const bridge = newWallet()
    const w = mountWith(Welcome, { bridge })
    await flushPromises()
    await w.find('[data-test=password]').setValue(password)
    await w.find('[data-test=confirm]').setValue(confirm)
    await w.find('[data-test=start]').trigger('click')
    await flushPromises()
    expect(w.find('[data-test=error]').text()).toBe(message)
    expect(bridge.callsOf('InitWallet')).toHaveLength(0)
    expect(w.emitted('start-mining')).toBeUndefined()
  })

  it.each([
    [true, true],
    [false, false],
  ])('says so when the key file is damaged (%s) before a new wallet replaces it', async (damaged, shown) => {
    const bridge = newWallet({ KeyFileDamaged: damaged })
    const w = mountWith(Welcome, { bridge })
    await flushPromises()
    expect(w.find('[data-test=keyfile-damaged]').exists()).toBe(shown)
    if (shown) {
      expect(w.find('[data-test=keyfile-damaged]').text()).toBe(
        'Your key file is damaged and holds no usable key. Make a new wallet below; the old file is kept beside it.',
      )
    }
    expect(w.find('[data-test=password]').exists()).toBe(true)
  })

  it('creates the wallet with Enter in the second field and starts mining', async () => {
    const bridge = newWallet({ InitWallet: true })
    const w = mountWith(Welcome, { bridge })
    await flushPromises()
    await w.find('[data-test=password]').setValue('any text at all')
    await w.find('[data-test=confirm]').setValue('any text at all')
    await w.find('[data-test=confirm]').trigger('keyup', { key: 'Enter' })
    await flushPromises()
    expect(bridge.callsOf('InitWallet')).toEqual([{ name: 'InitWallet', args: ['any text at all'] }])
    expect(w.emitted('start-mining')).toHaveLength(1)
  })

  it('keeps the fields and says so when the wallet cannot be made, and makes one wallet per press', async () => {
    const bridge = newWallet().hold('InitWallet')
    const w = mountWith(Welcome, { bridge })
    await flushPromises()
    await w.find('[data-test=password]').setValue('pw')
    await w.find('[data-test=confirm]').setValue('pw')
    await w.find('[data-test=start]').trigger('click')
    await w.find('[data-test=confirm]').trigger('keyup', { key: 'Enter' })
    expect(bridge.callsOf('InitWallet')).toHaveLength(1)
    bridge.release('InitWallet', false)
    await flushPromises()
    expect(w.find('[data-test=error]').text()).toBe('Something went wrong initializing the wallet')
    expect(w.find('[data-test=password]').element.value).toBe('pw')
    expect(w.find('[data-test=confirm]').element.value).toBe('pw')
    expect(w.emitted('start-mining')).toBeUndefined()
  })

  it.each([
    [false, true],
    [true, false],
  ])('with a wallet and manualStop %s starts by itself: %s', async (manualStop, auto) => {
    const bridge = createFakeBridge({ AlreadyRunning: false, WalletInitialized: 1 })
    const w = mountWith(Welcome, { bridge, props: { manualStop } })
    await flushPromises()
    expect(Boolean(w.emitted('start-mining'))).toBe(auto)
    expect(w.text()).toContain('Click the button below to start mining again.')
    await w.find('[data-test=start]').trigger('click')
    expect(w.emitted('start-mining')).toHaveLength(auto ? 2 : 1)
  })

  it('keeps the balances in view after a stop and fetches them when asked', async () => {
    const bridge = createFakeBridge({ AlreadyRunning: false, WalletInitialized: 1 })
    const backend = backendState()
    const w = mountWith(Welcome, { bridge, props: { manualStop: true }, backend })
    await flushPromises()
    expect(bridge.callsOf('RefreshBalance')).toHaveLength(1)
    expect(w.find('[data-test=balance]').text()).toBe('0.00000000 TSL')
    expect(w.find('[data-test=immature]').exists()).toBe(false)
    // The fetched balances arrive as the backend's state.
    Object.assign(backend.state, { known: true, balance: '2.50000000', balanceImmature: '0.50000000', balancePendingPool: '0.00000000' })
    await flushPromises()
    expect(w.find('[data-test=balance]').text()).toBe('2.50000000 TSL')
    expect(w.find('[data-test=immature]').text()).toBe('( 0.50000000 TSL still maturing)')
    expect(w.find('[data-test=pending]').exists()).toBe(false)
    await w.find('[data-test=refresh]').trigger('click')
    expect(bridge.callsOf('RefreshBalance')).toHaveLength(2)
    expect(w.find('[data-test=refresh]').attributes('aria-label')).toBe('Refresh balance')
  })

  it('shows nothing until it knows whether a wallet exists', async () => {
    const bridge = createFakeBridge({ AlreadyRunning: false }).hold('WalletInitialized')
    const w = mountWith(Welcome, { bridge })
    await flushPromises()
    expect(w.text()).toBe('')
    expect(w.find('button').exists()).toBe(false)
  })

  it('in a second copy shows only the notice and a close button, without asking for the wallet', async () => {
    const bridge = createFakeBridge({ AlreadyRunning: true, InstanceLock: '/run/user/1000/tessle-hrm.lock' })
    const w = mountWith(Welcome, { bridge })
    await flushPromises()
    expect(w.text()).toContain("The Hearth Miner is already running. You can't run it more than once.")
    expect(w.find('[data-test=lock]').text()).toBe('The running copy holds the lock /run/user/1000/tessle-hrm.lock.')
    expect(w.find('input').exists()).toBe(false)
    expect(w.findAll('button')).toHaveLength(1)
    await w.find('[data-test=close]').trigger('click')
    expect(bridge.names()).toEqual(['AlreadyRunning', 'InstanceLock', 'Close'])
  })
})

describe('Checks', () => {
  it('shows the status line for each step, the prerequisite notice and the progress bar', async () => {
    const bridge = createFakeBridge().hold('Mine')
    const w = mountWith(Checks, { bridge })
    expect(bridge.names()).toEqual(['Mine'])
    expect(w.find('[data-test=status]').text()).toBe('Checking mining software...')
    expect(w.find('[data-test=progress]').exists()).toBe(false)

    bridge.emit('checkStatus', 'installing_miners')
    await flushPromises()
    expect(w.find('[data-test=status]').text()).toBe('Installing mining software...')

    bridge.emit('prerequisiteInstall', '1')
    await flushPromises()
    expect(w.text()).toBe(
      'A prerequisite is being installed. You might see a popup asking for permissions (could just be blinking in the taskbar)',
    )
    bridge.emit('prerequisiteInstall', '0')
    bridge.emit('checkStatus', 'tesshash')
    bridge.emit('tesshashProgress', 37.9)
    await flushPromises()
    expect(w.find('[data-test=status]').text()).toBe('Verifying / creating Tesshash data file...')
    expect(w.find('.progress-fill').attributes('style')).toContain('width: 37.9%')
    expect(w.find('[data-test=percent]').text()).toBe('37%')
  })

  it('shows the reading of an existing data file to its end, and a generation that follows in its place', async () => {
    const bridge = createFakeBridge().hold('Mine')
    const w = mountWith(Checks, { bridge })
    bridge.emit('checkStatus', 'tesshash')
    await flushPromises()
    expect(w.find('[role=progressbar]').exists()).toBe(false)
    for (const [value, shown] of [[0, '0%'], [41.2, '41%'], [100, '100%']]) {
      bridge.emit('tesshashVerifyProgress', value)
      await flushPromises()
      expect(w.find('[data-test=verify-percent]').text()).toBe(shown)
      expect(w.find('[data-test=verify-progress]').attributes('aria-valuenow')).toBe(String(Math.trunc(value)))
    }
    expect(w.find('[data-test=progress]').exists()).toBe(false)
    // The file was wrong: it is made anew, and only that bar shows.
    bridge.emit('tesshashProgress', 0)
    await flushPromises()
    expect(w.find('[role=progressbar]').exists()).toBe(false)
    bridge.emit('tesshashProgress', 12)
    await flushPromises()
    expect(w.findAll('[role=progressbar]').map((bar) => bar.attributes('data-test'))).toEqual(['progress'])
  })

  it.each([
    ['Freshly downloaded node did not have correct SHA256 hash', 'The download was damaged or changed on its way. Retry downloads it again.'],
    ['Miner catalogue could not be fetched: the server answered HTTP 503.', 'The program could not reach a server. Check the internet connection, then press Retry.'],
    ['Could not find compatible miner binaries', "No miner suits this computer's graphics adapters. Check that the adapter's driver is installed, then press Retry."],
    ['Could not write /data/tesshash.dat: No space left on device', 'The program could not write to its data folder. Free some disk space, then press Retry.'],
    ['Generated file has wrong hash: 00 vs 11', 'The data file came out wrong. Retry makes it again; if it happens again, send the debug.log.'],
    ['something nobody foresaw', 'Press Retry to run the checks again; if they fail again, send the debug.log.'],
    ['One or more of your miner binaries are showing rapid failures (immediately stop after starting).', null],
  ])('after "%s" says what to do: %s', async (reason, hint) => {
    const bridge = createFakeBridge({ Mine: reason })
    const w = mountWith(Checks, { bridge })
    await flushPromises()
    expect(w.find('[data-test=failure]').text()).toBe(`Checks failed: ${reason}`)
    if (hint === null) expect(w.find('[data-test=failure-hint]').exists()).toBe(false)
    else expect(w.find('[data-test=failure-hint]').text()).toBe(hint)
  })

  it('shows which miner is downloading and how far it has come', async () => {
    const bridge = createFakeBridge().hold('Mine')
    const w = mountWith(Checks, { bridge, locale: 'de' })
    bridge.emit('checkStatus', 'installing_miners')
    bridge.emit('minerDownload', { miner: 'ccminer', received: 1500000, total: 6000000 })
    await flushPromises()
    expect(w.find('[data-test=download]').text()).toBe('ccminer wird heruntergeladen')
    expect(w.find('[data-test=download-amount]').text()).toBe('1,5 MB / 6,0 MB')
    const bar = w.find('[data-test=download-progress]')
    expect(bar.attributes('role')).toBe('progressbar')
    expect(bar.attributes('aria-valuenow')).toBe('25')
    expect(bar.find('.progress-fill').attributes('style')).toContain('width: 25%')

    // A server that does not say the size: the amount so far, no bar.
    bridge.emit('minerDownload', { miner: 'TesshashMiner', received: 2000000, total: 0 })
    await flushPromises()
    expect(w.find('[data-test=download]').text()).toBe('TesshashMiner wird heruntergeladen')
    expect(w.find('[data-test=download-amount]').text()).toBe('2,0 MB')
    expect(w.find('[data-test=download-progress]').exists()).toBe(false)

    bridge.emit('checkStatus', 'tesshash')
    await flushPromises()
    expect(w.find('[data-test=download]').exists()).toBe(false)
  })

  it('shows a download\'s speed and the time it still needs, in the page\'s language', async () => {
    vi.useFakeTimers()
    try {
      const bridge = createFakeBridge().hold('Mine')
      const w = mountWith(Checks, { bridge, locale: 'en' })
      bridge.emit('checkStatus', 'installing_miners')
      bridge.emit('minerDownload', { miner: 'ccminer', received: 0, total: 10000000 })
      await flushPromises()
      expect(w.find('[data-test=download-amount]').text()).toBe('0.0 MB / 10.0 MB')
      // 2 MB in two seconds: 1 MB/s, and 8 MB to go.
      vi.advanceTimersByTime(2000)
      bridge.emit('minerDownload', { miner: 'ccminer', received: 2000000, total: 10000000 })
      await flushPromises()
      expect(w.find('[data-test=download-amount]').text()).toBe('2.0 MB / 10.0 MB · 1.0 MB/s · in 8 seconds')
      // A link that slows down shows it within the window of the last seconds.
      for (let i = 1; i <= 6; i++) {
        vi.advanceTimersByTime(1000)
        bridge.emit('minerDownload', { miner: 'ccminer', received: 2000000 + i * 100000, total: 10000000 })
      }
      await flushPromises()
      expect(w.find('[data-test=download-amount]').text()).toBe('2.6 MB / 10.0 MB · 0.1 MB/s · in 74 seconds')
      // The next miner starts its own count.
      bridge.emit('minerDownload', { miner: 'lyclMiner', received: 0, total: 3000000 })
      await flushPromises()
      expect(w.find('[data-test=download-amount]').text()).toBe('0.0 MB / 3.0 MB')
    } finally {
      vi.useRealTimers()
    }
  })

  it.each([
    ['web mode', '/home/rig/.local/share/tessle-hrm/debug.log', true],
    ['the window, which opens the folder', '', false],
  ])('points to debug.log after a failure in %s', async (_, answer, pathShown) => {
    const bridge = createFakeBridge({ Mine: 'Miner software reported no compatible GPUs', OpenLogFolder: answer })
    const w = mountWith(Checks, { bridge })
    await flushPromises()
    await w.find('[data-test=show-log]').trigger('click')
    await flushPromises()
    expect(bridge.callsOf('OpenLogFolder')).toHaveLength(1)
    expect(w.find('[data-test=log-path]').exists()).toBe(pathShown)
    if (pathShown) expect(w.find('[data-test=log-path]').text()).toBe(answer)
  })

  it('runs the checks and the start as one call and only then tells the root', async () => {
    const bridge = createFakeBridge().hold('Mine')
    const w = mountWith(Checks, { bridge })
    await flushPromises()
    expect(bridge.names()).toEqual(['Mine'])
    expect(w.emitted('mining')).toBeUndefined()
    bridge.release('Mine', 'ok')
    await flushPromises()
    expect(w.emitted('mining')).toHaveLength(1)
    expect(w.emitted('checksFailed')).toBeUndefined()
  })

  it('reports a failure with its reason and retries on the same screen', async () => {
    const reason = 'Failure to configure ccminer: no such file'
    const bridge = createFakeBridge().hold('Mine')
    const w = mountWith(Checks, { bridge })
    bridge.emit('checkStatus', 'rapidfail')
    bridge.emit('checkStatus', 'Failed')
    bridge.release('Mine', reason)
    await flushPromises()
    expect(w.emitted('checksFailed')).toHaveLength(1)
    expect(w.find('[data-test=failure]').text()).toBe(`Checks failed: ${reason}`)
    expect(w.find('[data-test=failure]').html()).toContain('<br><br>')
    expect(w.find('[data-test=start-failed]').exists()).toBe(false)

    await w.find('[data-test=retry]').trigger('click')
    await w.find('[data-test=retry]').trigger('click') // one check at a time
    expect(bridge.callsOf('Mine')).toHaveLength(2)
    expect(w.find('[data-test=failure]').exists()).toBe(true)
    bridge.emit('checkStatus', 'rapidfail')
    await flushPromises()
    expect(w.find('[data-test=failure]').exists()).toBe(false)
    expect(w.find('[data-test=status]').text()).toBe('Checking for rapid failure occurrences')
  })

  it('shows a start that failed with what to do', async () => {
    const reason = 'Failure to start ccminer: err_no_gpus'
    const backend = backendState({ known: true })
    const bridge = createFakeBridge().hold('Mine')
    const w = mountWith(Checks, { bridge, backend })
    Object.assign(backend.state, { phase: 'failed', failureReason: reason, failureKind: 'start' })
    bridge.release('Mine', reason)
    await flushPromises()
    expect(w.find('[data-test=failure]').text()).toBe(`Checks failed: ${reason}`)
    expect(w.find('[data-test=start-failed]').text()).toContain('debug.log')
    expect(w.find('[data-test=retry]').exists()).toBe(true)
  })

  it.each([
    ['checking', { checkStatus: 'tesshash', tesshashProgress: 12.5 }, '[data-test=percent]', '12%'],
    ['checking', { checkStatus: 'tesshash', tesshashProgress: 0, tesshashVerifyProgress: 63 }, '[data-test=verify-percent]', '63%'],
    ['failed', { failureReason: 'No compatible GPUs detected', failureKind: 'checks' }, '[data-test=failure]',
      'Checks failed: No compatible GPUs detected'],
  ])('opened while the backend is %s, shows it and starts nothing', async (phase, values, selector, shown) => {
    const backend = backendState({ known: true, phase, ...values })
    const bridge = createFakeBridge()
    const w = mountWith(Checks, { bridge, backend, props: { resume: true } })
    await flushPromises()
    expect(bridge.names()).toEqual([])
    expect(w.find(selector).text()).toBe(shown)
  })
})

describe('Mining', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  const running = (answers = {}) =>
    createFakeBridge({ GetPoolName: 'Hashalot', GetPoolFee: '1.00%', Address: 'TAddr1', StopMining: true, ...answers })

  it('asks for the pool and the address at once and every five seconds, and refreshes the figures', async () => {
    const bridge = running()
    mountWith(Mining, { bridge })
    await flushPromises()
    expect(bridge.names()).toEqual(['GetPoolName', 'GetPoolFee', 'Address', 'RefreshBalance', 'RefreshHashrate', 'RefreshRunningState'])
    await vi.advanceTimersByTimeAsync(5000)
    expect(bridge.names().slice(6)).toEqual(['GetPoolName', 'GetPoolFee', 'Address'])
  })

  it('moves the waiting dots once a second', async () => {
    const w = mountWith(Mining, { bridge: running() })
    const seen = [w.vm.spinner]
    for (let i = 0; i < 6; i++) {
      await vi.advanceTimersByTimeAsync(1000)
      seen.push(w.vm.spinner)
    }
    expect(seen).toEqual(['...', '....', '.....', '.', '..', '...', '....'])
  })

  it.each([
    ['0.00000000', '0.00000000', false, false],
    ['1.25000000', '0.00000000', true, false],
    ['0.00000000', '0.50000000', false, true],
    ['0.0', '0.00000001', true, true],
  ])('maturing %s and pending %s: lines shown %s / %s', async (immature, pending, showImmature, showPending) => {
    const backend = backendState({ known: true })
    const w = mountWith(Mining, { bridge: running(), backend })
    Object.assign(backend.state, { balance: '3.00000000', balanceImmature: immature, balancePendingPool: pending })
    await flushPromises()
    expect(w.find('[data-test=balance]').text()).toBe('3.00000000 TSL')
    expect(w.find('[data-test=immature]').exists()).toBe(showImmature)
    expect(w.find('[data-test=pending]').exists()).toBe(showPending)
    if (showImmature) expect(w.find('[data-test=immature]').text()).toBe(`( ${immature} TSL still maturing)`)
    if (showPending) expect(w.find('[data-test=pending]').text()).toBe(`( ${pending} TSL pending pool payout)`)
  })

  // Figures the backend could not renew keep their value and say when their
  // service last answered; figures that are fresh say nothing more.
  it.each([
    ['every service answers', { balance: false, balancePendingPool: false, networkHashRate: false }, []],
    ['the wallet backend is down', { balance: true, balancePendingPool: false, networkHashRate: true }, ['balance-stale', 'earnings-stale']],
    ['the pool is down', { balance: false, balancePendingPool: true, networkHashRate: false }, ['pending-stale']],
  ])('%s: stale marks %o', async (_, stale, marked) => {
    const backend = backendState({ known: true })
    const w = mountWith(Mining, { bridge: running(), backend })
    const answered = new Date(2027, 0, 4, 10, 42).getTime() / 1000
    vi.setSystemTime(new Date(2027, 0, 4, 11, 0))
    Object.assign(backend.state, {
      balance: '2.50000000',
      balancePendingPool: '0.73125000',
      runningMiners: 2,
      hashRate: '300.00 kH/s',
      avgEarnings: '0.40 TSL',
      stale,
      lastSuccess: { walletBackend: answered, pool: answered },
    })
    await flushPromises()
    expect(w.find('[data-test=balance]').text()).toBe('2.50000000 TSL')
    expect(w.find('[data-test=pending]').text()).toContain('0.73125000 TSL')
    for (const mark of ['balance-stale', 'pending-stale', 'earnings-stale']) {
      expect(w.find(`[data-test=${mark}]`).exists()).toBe(marked.includes(mark))
      if (marked.includes(mark)) expect(w.find(`[data-test=${mark}]`).text()).toMatch(/^\(last updated 10:42\sAM\)$/)
    }
  })

  it('shows the pool fee once it is known, and the earnings once the first rate arrives', async () => {
    const bridge = running().hold('GetPoolFee')
    const backend = backendState({ known: true })
    const w = mountWith(Mining, { bridge, backend })
    await flushPromises()
    expect(w.find('[data-test=pool]').text()).toMatch(/^Active pool: Hashalot\s*View payout information$/)
    bridge.release('GetPoolFee', '1.00%')
    await flushPromises()
    expect(w.find('[data-test=pool]').text()).toContain('Active pool: Hashalot (fee: 1.00%)')

    expect(w.find('[data-test=waiting]').text()).toBe('Waiting for miners to start')
    backend.state.runningMiners = 2
    await flushPromises()
    expect(w.find('[data-test=earnings]').text()).toBe('estimating...')
    await vi.advanceTimersByTimeAsync(1000)
    expect(w.find('[data-test=earnings]').text()).toBe('estimating....')
    Object.assign(backend.state, { hashRate: '0.00 kH/s', avgEarnings: '0.00 TSL' })
    await flushPromises()
    expect(w.find('[data-test=earnings]').text()).toBe('~0.00 TSL (0.00 kH/s)')

    await w.find('[data-test=payout]').trigger('click')
    expect(bridge.names()).toContain('PayoutInformation')
  })

  it.each([
    ['de', 'Aktiver Pool: Hashalot (Gebühr: 0,50\u00a0%)'],
    ['fr', 'Active pool: Hashalot (fee: 0,50\u00a0%)'],
    ['tr', 'Etkin havuz: Hashalot (ücret: %0,50)'],
  ])('words the pool fee in the number format of %s', async (locale, line) => {
    const w = mountWith(Mining, { bridge: running({ GetPoolFee: '0.50%' }), locale })
    await flushPromises()
    expect(w.find('[data-test=pool]').text()).toContain(line)
  })

  it('turns the stop button into dots while stopping and then signals the root', async () => {
    const bridge = running().hold('StopMining')
    const w = mountWith(Mining, { bridge })
    await w.find('[data-test=stop]').trigger('click')
    expect(w.find('[data-test=stop]').exists()).toBe(false)
    expect(w.find('[data-test=stopping]').text()).toBe('...')
    await vi.advanceTimersByTimeAsync(1000)
    expect(w.find('[data-test=stopping]').text()).toBe('....')
    await w.find('[data-test=stopping]').trigger('click')
    expect(bridge.callsOf('StopMining')).toHaveLength(1)
    expect(w.emitted('stop-mining')).toBeUndefined()

    bridge.release('StopMining', true)
    await flushPromises()
    expect(w.emitted('stop-mining')).toHaveLength(1)
    expect(w.find('[data-test=stop]').exists()).toBe(true)
  })

  it('shows the wallet address as soon as it is known and copies it, and a refused copy changes nothing', async () => {
    const writeText = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error('denied'))
    vi.stubGlobal('navigator', { clipboard: { writeText } })
    try {
      const bridge = running()
      bridge.hold('Address')
      const w = mountWith(Mining, { bridge })
      await flushPromises()
      // Nothing to copy before the answer, and no timer to wait for after it.
      expect(w.find('[data-test=copy]').exists()).toBe(false)
      bridge.release('Address', 'TAddr1')
      await flushPromises()
      expect(w.find('[data-test=address]').text()).toBe('TAddr1')
      expect(w.find('[data-test=copy]').attributes('title')).toBe('Copy your wallet address')
      expect(w.find('[data-test=copied]').text()).toBe('')
      await w.find('[data-test=copy]').trigger('click')
      await flushPromises()
      // The copy says so for a moment, to sighted users and to screen readers.
      expect(w.find('[data-test=copied]').text()).toBe('Address copied')
      expect(w.find('[data-test=copied]').attributes('role')).toBe('status')
      await vi.advanceTimersByTimeAsync(3000)
      expect(w.find('[data-test=copied]').text()).toBe('')
      await w.find('[data-test=copy]').trigger('click')
      await flushPromises()
      expect(writeText.mock.calls).toEqual([['TAddr1'], ['TAddr1']])
      // A refused copy claims nothing.
      expect(w.find('[data-test=copied]').text()).toBe('')

      await w.find('[data-test=refresh]').trigger('click')
      expect(bridge.callsOf('RefreshBalance')).toHaveLength(2)
    } finally {
      vi.unstubAllGlobals()
    }
  })
})
