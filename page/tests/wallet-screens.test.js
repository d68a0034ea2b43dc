import { describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import Send from '../components/Send.vue'
import Settings from '../components/Settings.vue'
import Update from '../components/Update.vue'
import TabBar from '../components/TabBar.vue'
import Tracking from '../components/Tracking.vue'
import { createFakeBridge } from './fake-bridge.js'
import { mountWith } from './helpers.js'

const TX1 = 'a'.repeat(64)
const TX2 = 'b'.repeat(64)

describe('Send', () => {
  // A backend whose preparations succeed and announce themselves, as the
  // program's do: the amount, the fee, the destination and a sequence number.
  function preparing(bridge, { amount = '1.50000000 TSL', count = 1 } = {}) {
    let sequence = 0
    return (address) => {
      sequence += 1
      bridge.emit('createTransactionResult', {
        FormattedAmount: amount,
        NumberOfTransactions: count,
        Destination: address,
        FormattedFee: '0.00019300 TSL',
        Sequence: sequence,
      })
      return ''
    }
  }

  async function form(answers = {}) {
    const bridge = createFakeBridge({ Address: 'VOwnWalletAddress000000000000001', ...answers })
    if (!('PrepareSweep' in answers)) bridge.answers.PrepareSweep = preparing(bridge)
    const w = mountWith(Send, { bridge })
    await flushPromises()
    return { bridge, w }
  }

  async function enterAddress(w, address) {
    const field = w.find('[data-test=target]')
    await field.setValue(address)
    await field.trigger('blur')
    await flushPromises()
  }

  async function sendWith(w, password) {
    await w.find('[data-test=password]').setValue(password)
    await w.find('[data-test=send]').trigger('click')
    await flushPromises()
  }

  it('prepares the sweep when the address field is left and fills the headline from the result', async () => {
    const bridge = createFakeBridge()
    bridge.answers.PrepareSweep = (address) =>
      preparing(bridge, { count: address === 'TTwo' ? 2 : 1 })(address)
    const w = mountWith(Send, { bridge })
    await flushPromises()
    expect(w.find('[data-test=headline]').text()).toBe('Send all your mined coins to:')
    await enterAddress(w, 'TOne')
    expect(bridge.callsOf('PrepareSweep')).toEqual([{ name: 'PrepareSweep', args: ['TOne'] }])
    expect(w.find('[data-test=headline]').text()).toBe("You're sending 1.50000000 TSL to:")
    expect(w.find('[data-test=target]').classes()).toContain('valid')

    await enterAddress(w, 'TTwo')
    expect(w.find('[data-test=headline]').text()).toBe("You're sending 1.50000000 TSL in 2 transactions to:")
  })

  it('shows, before the password, where the coins go, the fee and what arrives', async () => {
    const { w } = await form()
    expect(w.find('[data-test=summary]').exists()).toBe(false)
    await enterAddress(w, 'tsl1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc56f3l22')
    const summary = w.find('[data-test=summary]')
    // The prefix and version, and the checksum at the end.
    expect(w.find('[data-test=summary-to]').text()).toBe('tsl1qqypqxpq…yyc56f3l22')
    expect(w.find('[data-test=summary-fee]').text()).toBe('0.00019300 TSL')
    expect(w.find('[data-test=summary-amount]').text()).toBe('1.50000000 TSL')
    expect(summary.text()).toContain('Coins still maturing and the payout pending at the pool are not part of this sweep.')
    expect(w.find('[data-test=own-address]').exists()).toBe(false)
    // The summary comes before the password field.
    const order = [...w.element.querySelectorAll('[data-test]')].map((e) => e.dataset.test)
    expect(order.indexOf('summary')).toBeLessThan(order.indexOf('password'))

    // Typing another address hides what was prepared for the last one.
    await w.find('[data-test=target]').setValue('tsl1other')
    expect(w.find('[data-test=summary]').exists()).toBe(false)
  })

  it("warns, without refusing, when the destination is the wallet's own address", async () => {
    const { bridge, w } = await form({ SendSweep: [TX1] })
    await enterAddress(w, 'VOwnWalletAddress000000000000001')
    expect(w.find('[data-test=own-address]').text()).toBe(
      "This is your wallet's own address: the coins would come back to it, less the fee.",
    )
    await sendWith(w, 'pw')
    expect(bridge.callsOf('SendSweep')).toHaveLength(1)
    expect(w.text()).toContain('Your coins are sent!')
  })

  it.each([
    ['invalid_address', 'Invalid address'],
    ['insufficient_funds', 'Insufficient funds'],
    ['backend_failure', 'Could not reach the wallet server. Try again later.'],
    ['something_new', 'sending.something_new'],
  ])('shows the preparation problem %s', async (key, message) => {
    const { w } = await form({ PrepareSweep: key })
    await enterAddress(w, 'Tx')
    expect(w.find('[data-test=error]').text()).toBe(message)
    expect(w.find('[data-test=target]').classes()).toContain('invalid')
    expect(w.find('[data-test=headline]').text()).toBe('Send all your mined coins to:')
    expect(w.find('[data-test=summary]').exists()).toBe(false)
  })

  it('caps the address field far above any address, so a pasted flood never reaches the decoder', async () => {
    const { w } = await form()
    expect(w.find('[data-test=target]').attributes('maxlength')).toBe('256')
  })

  // The send procedure's rules, first match wins.
  it.each([
    ['an address problem, even with an empty password', 'invalid_address', 'TBad', '', 'Invalid address'],
    ['an empty password', undefined, 'TGood', '', 'Wallet password is required'],
    ['an empty password and no address', undefined, '', '', 'Wallet password is required'],
    ['an empty address', undefined, '', 'pw', 'Invalid address'],
    [
      'a preparation that announced nothing',
      '',
      'TGood',
      'pw',
      'The address changed since the amount was shown. Check it and send again.',
    ],
  ])('refuses to send with %s, without asking the backend', async (_, problem, address, password, message) => {
    const { bridge, w } = await form(problem === undefined ? {} : { PrepareSweep: problem })
    if (address) await enterAddress(w, address)
    await sendWith(w, password)
    expect(w.find('[data-test=send-error]').text()).toBe(message)
    expect(w.text()).toContain('Failed to send your coins')
    expect(bridge.callsOf('SendSweep')).toHaveLength(0)
  })

  // The user pastes A, leaves the field, corrects it to B and clicks Send
  // straight from the field; A's preparation answers last. What is shown is
  // B's, and only the next click, on what was shown, sends it.
  it('shows and sends the sweep to the address now in the field, whatever answers last', async () => {
    const { bridge, w } = await form({ SendSweep: [TX1] })
    bridge.hold('PrepareSweep')
    await enterAddress(w, 'TFirst')
    await enterAddress(w, 'TSecond')
    await w.find('[data-test=password]').setValue('pw')
    await w.find('[data-test=send]').trigger('click')
    await flushPromises()
    expect(bridge.callsOf('SendSweep')).toHaveLength(0)

    const announce = (address, amount, sequence) =>
      bridge.emit('createTransactionResult', {
        FormattedAmount: amount,
        NumberOfTransactions: 1,
        Destination: address,
        FormattedFee: '0.00019300 TSL',
        Sequence: sequence,
      })
    // B's preparation is announced first, then A's, late; A's call answers
    // before B's does.
    announce('TSecond', '2.00000000 TSL', 2)
    announce('TFirst', '9.00000000 TSL', 1)
    bridge.release('PrepareSweep', 'sweep_superseded')
    await flushPromises()
    expect(bridge.callsOf('SendSweep')).toHaveLength(0)
    expect(w.find('[data-test=error]').exists()).toBe(false)
    bridge.release('PrepareSweep', '')
    await flushPromises()
    expect(bridge.callsOf('SendSweep')).toHaveLength(0)
    expect(w.find('[data-test=summary-amount]').text()).toBe('2.00000000 TSL')
    expect(w.find('[data-test=password]').element.value).toBe('pw')
    await w.find('[data-test=send]').trigger('click')
    await flushPromises()
    expect(bridge.callsOf('SendSweep')).toEqual([{ name: 'SendSweep', args: ['pw', 'TSecond', 2] }])
  })

  // A click on Send while the address field has the focus leaves the field
  // first: the preparation it starts is shown, amount, fee and destination,
  // and nothing goes out until the user clicks again, whatever stood around
  // the address.
  it.each([['TGood'], ['  TGood  ']])('sends nothing from a click straight from the field %j', async (typed) => {
    const { bridge, w } = await form({ SendSweep: [TX1] })
    const field = w.find('[data-test=target]')
    await field.setValue(typed)
    await w.find('[data-test=password]').setValue('pw')
    // The press leaves the field, whose preparation answers before the click.
    await w.find('[data-test=send]').trigger('mousedown')
    await field.trigger('blur')
    await w.find('[data-test=send]').trigger('click')
    await flushPromises()
    expect(bridge.callsOf('SendSweep')).toHaveLength(0)
    expect(w.find('[data-test=summary-to]').text()).toBe('TGood')
    expect(w.find('[data-test=summary-fee]').text()).toBe('0.00019300 TSL')
    expect(w.find('[data-test=summary-amount]').text()).toBe('1.50000000 TSL')
    await w.find('[data-test=send]').trigger('mousedown')
    await w.find('[data-test=send]').trigger('click')
    await flushPromises()
    expect(bridge.callsOf('SendSweep')).toEqual([{ name: 'SendSweep', args: ['pw', 'TGood', 1] }])
  })

  // Another page's preparation for the same address replaces the one shown:
  // the new amount is shown, and sent only on the next click.
  it('sends a preparation only once it has been shown', async () => {
    const { bridge, w } = await form({ SendSweep: [TX1] })
    await enterAddress(w, 'TGood')
    bridge.emit('createTransactionResult', {
      FormattedAmount: '7.00000000 TSL',
      NumberOfTransactions: 1,
      Destination: 'TGood',
      FormattedFee: '0.00019300 TSL',
      Sequence: 5,
    })
    await sendWith(w, 'pw')
    expect(bridge.callsOf('SendSweep').map((c) => c.args)).toEqual([['pw', 'TGood', 5]])
  })

  // While any page's send runs, every page says so, shows no amount and
  // offers no send; when it ends, the next click prepares afresh and shows
  // what the wallet holds then.
  it.each([
    ['heard as it starts', false],
    ['already running when the page opens', true],
  ])('offers no send while a send is in progress, %s', async (_, runningAtOpen) => {
    const { bridge, w } = await form({ SendSweep: [TX1], SendInProgress: runningAtOpen })
    await enterAddress(w, 'TGood')
    if (!runningAtOpen) {
      expect(w.find('[data-test=summary]').exists()).toBe(true)
      bridge.emit('sendInProgress', true)
      await flushPromises()
    }
    expect(w.find('[data-test=send-in-progress]').text()).toBe(
      'Coins are being sent from this wallet. Wait until the send has finished.',
    )
    expect(w.find('[data-test=summary]').exists()).toBe(false)
    expect(w.find('[data-test=send]').exists()).toBe(false)
    await w.find('[data-test=password]').setValue('pw')
    await w.find('[data-test=password]').trigger('keyup', { key: 'Enter' })
    await flushPromises()
    expect(bridge.callsOf('SendSweep')).toHaveLength(0)

    bridge.emit('sendInProgress', false)
    await flushPromises()
    expect(w.find('[data-test=send-in-progress]').exists()).toBe(false)
    expect(w.find('[data-test=summary]').exists()).toBe(false)
    const before = bridge.callsOf('PrepareSweep').length
    await w.find('[data-test=send]').trigger('click')
    await flushPromises()
    expect(bridge.callsOf('PrepareSweep')).toHaveLength(before + 1)
    expect(bridge.callsOf('SendSweep')).toHaveLength(0)
    expect(w.find('[data-test=summary]').exists()).toBe(true)
    await w.find('[data-test=send]').trigger('click')
    await flushPromises()
    expect(bridge.callsOf('SendSweep')).toHaveLength(1)
  })

  it('takes a preparation refused for a send in progress as no address problem', async () => {
    const { w } = await form({ PrepareSweep: 'send_in_progress' })
    await enterAddress(w, 'TGood')
    expect(w.find('[data-test=error]').exists()).toBe(false)
    expect(w.find('[data-test=send-in-progress]').exists()).toBe(true)
    expect(w.find('[data-test=send]').exists()).toBe(false)
  })

  // No password manager is invited to keep the wallet's password, and the
  // field forgets it as soon as a send takes it, whatever its answer.
  it.each([[[TX1]], [['sign_failed']]])('forgets the password as the send takes it (answer %j)', async (answer) => {
    const { bridge, w } = await form({ SendSweep: answer })
    expect(w.find('[data-test=password]').attributes('autocomplete')).toBe('new-password')
    bridge.hold('SendSweep')
    await enterAddress(w, 'TGood')
    await sendWith(w, 'pw')
    expect(bridge.callsOf('SendSweep')).toHaveLength(1)
    expect(w.find('[data-test=password]').element.value).toBe('')
    bridge.release('SendSweep', answer)
    await flushPromises()
    if (answer.length === 1 && answer[0].length !== 64) {
      await w.find('[data-test=retry]').trigger('click')
      await flushPromises()
      expect(w.find('[data-test=password]').element.value).toBe('')
    } else {
      expect(w.text()).toContain('Your coins are sent!')
    }
  })

  it('shows the reason when the backend refuses a sweep that changed meanwhile', async () => {
    const { w } = await form({ SendSweep: ['sweep_changed'] })
    await enterAddress(w, 'TGood')
    await sendWith(w, 'pw')
    expect(w.find('[data-test=send-error]').text()).toBe(
      'The address changed since the amount was shown. Check it and send again.',
    )
  })

  it('lists every transaction with its id, a copy button and a link that opens it', async () => {
    const writeText = vi.fn().mockResolvedValue(undefined)
    vi.stubGlobal('navigator', { clipboard: { writeText } })
    const open = vi.fn()
    vi.stubGlobal('open', open)
    try {
      // In web mode the program answers with the address for the page's browser.
      const { bridge, w } = await form({
        SendSweep: [TX1, TX2],
        ShowTx: (id) => (id === TX2 ? `http://explorer/tx/${id}` : null),
      })
      await enterAddress(w, 'TGood')
      await w.find('[data-test=password]').setValue('pw')
      await w.find('[data-test=password]').trigger('keyup', { key: 'Enter' })
      await flushPromises()
      expect(bridge.callsOf('SendSweep')).toEqual([{ name: 'SendSweep', args: ['pw', 'TGood', 1] }])
      expect(w.text()).toContain('Your coins are sent!')
      expect(w.find('[data-test=tx-links]').text()).toBe('View transactions:')
      expect(w.findAll('[data-test=txid]').map((e) => e.text())).toEqual([TX1, TX2])
      const links = w.findAll('[data-test=tx]')
      expect(links.map((l) => l.text())).toEqual(['View transaction #1', 'View transaction #2'])

      await links[1].trigger('click')
      await links[0].trigger('click')
      await flushPromises()
      expect(bridge.callsOf('ShowTx').map((c) => c.args)).toEqual([[TX2], [TX1]])
      // The window opened its own (no answer); the browser opens the one answered.
      expect(open.mock.calls.map((c) => c[0])).toEqual([`http://explorer/tx/${TX2}`])

      await w.findAll('[data-test=copy-tx]')[1].trigger('click')
      await flushPromises()
      expect(writeText).toHaveBeenCalledWith(TX2)
      expect(w.find('[data-test=copied-tx]').text()).toBe('Transaction id copied')

      await w.find('[data-test=back]').trigger('click')
      expect(w.emitted('back')).toHaveLength(1)
    } finally {
      vi.unstubAllGlobals()
    }
  })

  it('shows one link for one transaction', async () => {
    const { bridge, w } = await form({ SendSweep: [TX1] })
    await enterAddress(w, 'TGood')
    await sendWith(w, 'pw')
    const links = w.findAll('[data-test=tx]')
    expect(links.map((l) => l.text())).toEqual(['View transaction'])
    expect(w.find('[data-test=tx-links]').exists()).toBe(false)
    expect(w.find('[data-test=txid]').text()).toBe(TX1)
  })

  it.each([
    [['sign_failed'], 'Unable to sign transaction. Check password.'],
    [['send_failed'], 'Unable to send transaction. Check debug.log for more information'],
    [['key_mismatch'], 'Your key file is damaged: its address does not belong to its key. Nothing was sent.'],
    [[], 'Unable to send transaction. Check debug.log for more information'],
  ])('retries after the send answered %j, keeping the address and asking for the password again', async (answer, message) => {
    const { bridge, w } = await form({ SendSweep: answer })
    await enterAddress(w, 'TGood')
    await sendWith(w, 'wrong')
    expect(w.find('[data-test=send-error]').text()).toBe(message)

    await w.find('[data-test=retry]').trigger('click')
    await flushPromises()
    expect(w.find('[data-test=target]').element.value).toBe('TGood')
    expect(w.find('[data-test=password]').element.value).toBe('')
    expect(bridge.callsOf('PrepareSweep').map((c) => c.args)).toEqual([['TGood'], ['TGood']])
    expect(w.find('[data-test=send-error]').exists()).toBe(false)
    // The retry's own preparation is the one a send confirms.
    await sendWith(w, 'right')
    expect(bridge.callsOf('SendSweep').map((c) => c.args)).toEqual([
      ['wrong', 'TGood', 1],
      ['right', 'TGood', 2],
    ])
  })

  it('sends only after the preparation of the address in the field has answered', async () => {
    const { bridge, w } = await form()
    bridge.hold('PrepareSweep')
    await w.find('[data-test=target]').setValue('TNew')
    await w.find('[data-test=password]').setValue('pw')
    await w.find('[data-test=target]').trigger('blur')
    await w.find('[data-test=send]').trigger('click')
    await flushPromises()
    expect(bridge.callsOf('SendSweep')).toHaveLength(0)
    bridge.release('PrepareSweep', 'insufficient_funds')
    await flushPromises()
    expect(bridge.callsOf('SendSweep')).toHaveLength(0)
    expect(w.find('[data-test=send-error]').text()).toBe('Insufficient funds')
  })
})

describe('Settings', () => {
  const stored = {
    GetClosedSource: true,
    GetAutoStart: true,
    AutoStartAvailable: true,
    GetDebugging: false,
    GetTestnet: true,
    GetPools: [
      { id: 3, name: 'Hashalot (1.00% fee)' },
      { id: 5, name: 'Zergpool (0.50% fee)' },
    ],
    GetPool: 5,
    GetEnableIntegrated: false,
    GetLanguage: 'de',
    GetMetrics: { enabled: false, address: '127.0.0.1:9464', token: 'f00d', tokenRequired: false, listening: false, error: '' },
    GetPagePort: 0,
  }
  const getters = Object.keys(stored)
  const setters = ['SetClosedSource', 'SetDebugging', 'SetAutoStart', 'SetTestnet', 'SetPool', 'SetEnableIntegrated']

  it('reads the settings one after the other and shows them', async () => {
    const bridge = createFakeBridge().hold(...getters)
    const w = mountWith(Settings, { bridge })
    for (const [i, name] of getters.entries()) {
      await flushPromises()
      expect(bridge.names()).toEqual(getters.slice(0, i + 1))
      bridge.release(name, stored[name])
    }
    await flushPromises()
    expect(w.find('[data-test=debugging]').element.checked).toBe(false)
    expect(w.find('[data-test=autostart]').element.checked).toBe(true)
    expect(w.find('[data-test=testnet]').element.checked).toBe(true)
    expect(w.find('[data-test=integrated]').element.checked).toBe(false)
    const select = w.find('[data-test=pool]')
    expect(select.findAll('option').map((o) => o.text())).toEqual(['Hashalot (1.00% fee)', 'Zergpool (0.50% fee)'])
    expect(select.element.value).toBe('5')
    expect(w.find('[data-test=language]').element.value).toBe('de')
    expect(w.find('[data-test=page-port]').element.value).toBe('')
  })

  it('takes an empty page port for any free one and a port from 1 to 65535, and saves nothing else', async () => {
    const cases = [
      // typed, stored before, what SetPagePort is given (undefined: not called), refused
      ['', 0, undefined, false],
      ['  ', 8780, 0, false],
      ['1', 0, 1, false],
      [' 8780 ', 0, 8780, false],
      ['65535', 0, 65535, false],
      ['8780', 8780, undefined, false],
      ['0', 0, undefined, true],
      ['65536', 0, undefined, true],
      ['-1', 0, undefined, true],
      ['80.5', 0, undefined, true],
      ['1e3', 0, undefined, true],
      ['port', 0, undefined, true],
    ]
    for (const [typed, before, sent, refused] of cases) {
      const bridge = createFakeBridge({ ...stored, GetPagePort: before, SetPagePort: '' })
      const w = mountWith(Settings, { bridge })
      await flushPromises()
      expect(w.find('[data-test=page-port]').element.value).toBe(before ? String(before) : '')
      await w.find('[data-test=page-port]').setValue(typed)
      const field = { typed, error: w.find('[data-test=page-port-error]').exists(), invalid: w.find('[data-test=page-port]').attributes('aria-invalid') }
      expect(field).toEqual({ typed, error: refused, invalid: String(refused) })
      await w.find('[data-test=save]').trigger('click')
      await flushPromises()
      const setters = bridge.names().filter((n) => n.startsWith('Set'))
      const result = { typed, ports: bridge.callsOf('SetPagePort').map((c) => c.args[0]), committed: w.emitted('committed')?.length ?? 0 }
      expect(result).toEqual({ typed, ports: sent === undefined ? [] : [sent], committed: refused ? 0 : 1 })
      // A refused port holds back the whole save.
      if (refused) expect(setters).toEqual([])
    }
  })

  it('says when the page port applies and that the command line wins, and shows a refusal to store it', async () => {
    const bridge = createFakeBridge({ ...stored, GetPagePort: 8780, SetPagePort: 'write /data/settings.db: No space left on device' })
    const w = mountWith(Settings, { bridge })
    await flushPromises()
    const field = w.find('[data-test=page-port]')
    expect(field.element.value).toBe('8780')
    expect(w.find('label[for=page-port]').text()).toBe('Page port:')
    expect(field.attributes('placeholder')).toBe('any free port')
    expect(field.attributes('aria-describedby')).toBe('page-port-note')
    expect(w.find('#page-port-note').text()).toBe(
      'Where a browser finds the page when there is no window. Takes effect at the next start; --port on the command line wins.',
    )
    await field.setValue('')
    await w.find('[data-test=save]').trigger('click')
    await flushPromises()
    expect(bridge.callsOf('SetPagePort').map((c) => c.args)).toEqual([[0]])
    expect(w.find('[data-test=save-error]').text()).toBe('The settings could not be saved: write /data/settings.db: No space left on device')
    expect(w.emitted('committed')).toBeUndefined()
  })

  it('words each pool fee in the language shown, and keeps the backend label without the parts', async () => {
    const bridge = createFakeBridge({
      ...stored,
      GetPools: [
        { id: 3, name: 'Hashalot (2.00% fee)', poolName: 'Hashalot', fee: 2 },
        { id: 5, name: 'Zergpool (0.50% fee)', poolName: 'Zergpool', fee: 0.5 },
        { id: 2, name: 'P2Pool (1.00% fee)' },
      ],
    })
    const labels = async (locale) => {
      const w = mountWith(Settings, { bridge, locale })
      await flushPromises()
      return w.findAll('[data-test=pool] option').map((o) => o.text())
    }
    expect(await labels('en')).toEqual(['Hashalot (2.00% fee)', 'Zergpool (0.50% fee)', 'P2Pool (1.00% fee)'])
    expect(await labels('de')).toEqual(['Hashalot (2,00\u00a0% Gebühr)', 'Zergpool (0,50\u00a0% Gebühr)', 'P2Pool (1.00% fee)'])
    expect(await labels('tr')).toEqual(['Hashalot (%2,00 ücret)', 'Zergpool (%0,50 ücret)', 'P2Pool (1.00% fee)'])
  })

  it('switches the language at once, offering each in its own name, and can follow the system again', async () => {
    let chosen = 'de'
    const bridge = createFakeBridge({
      ...stored,
      SetLanguage: (code) => {
        chosen = code
      },
      GetLocale: () => chosen || 'pt',
    })
    const w = mountWith(Settings, { bridge, locale: 'de' })
    await flushPromises()
    const menu = w.find('[data-test=language]')
    const names = menu.findAll('option').map((o) => o.text())
    expect(names).toHaveLength(21)
    expect(names.slice(0, 3)).toEqual(['Sprache des Systems', 'English', 'Dansk'])
    expect(names).toEqual(expect.arrayContaining(['日本語', 'हिन्दी', 'ਪੰਜਾਬੀ', '中文', 'Русский', 'Türkçe']))

    await menu.setValue('ja')
    await flushPromises()
    expect(bridge.callsOf('SetLanguage').map((c) => c.args)).toEqual([['ja']])
    expect(w.find('[data-test=save]').text()).toBe('保存して再起動')
    expect(document.documentElement.lang).toBe('ja')

    await menu.setValue('')
    await flushPromises()
    expect(bridge.callsOf('SetLanguage').map((c) => c.args)).toEqual([['ja'], ['']])
    expect(w.find('[data-test=save]').text()).toBe('Salvar e reiniciar')
    // Choosing a language restarts nothing.
    expect(w.emitted('committed')).toBeUndefined()
    expect(bridge.names().filter((n) => n.startsWith('Set') && n !== 'SetLanguage')).toEqual([])
  })

  it('shows the autostart greyed where the backend says it is not this copy\'s, and never sets it', async () => {
    const bridge = createFakeBridge({ ...stored, GetAutoStart: false, AutoStartAvailable: false })
    const w = mountWith(Settings, { bridge })
    await flushPromises()
    const box = w.find('[data-test=autostart]')
    expect([box.element.checked, box.element.disabled]).toEqual([false, true])
    await w.find('[data-test=debugging]').setValue(true)
    await w.find('[data-test=save]').trigger('click')
    await flushPromises()
    expect(bridge.names().filter((n) => n.startsWith('Set'))).toEqual(setters.filter((n) => n !== 'SetAutoStart'))
    expect(w.emitted('committed')).toHaveLength(1)
  })

  it('saves all six settings in order, one after the other, writing the closed-source value back, then commits', async () => {
    const bridge = createFakeBridge({ ...stored }).hold(...setters)
    const w = mountWith(Settings, { bridge })
    await flushPromises()
    await w.find('[data-test=debugging]').setValue(true)
    await w.find('[data-test=pool]').setValue(3)
    await w.find('[data-test=save]').trigger('click')

    const expected = [
      ['SetClosedSource', true],
      ['SetDebugging', true],
      ['SetAutoStart', true],
      ['SetTestnet', true],
      ['SetPool', 3],
      ['SetEnableIntegrated', false],
    ]
    for (const [i, [name]] of expected.entries()) {
      await flushPromises()
      expect(bridge.calls.slice(getters.length).map((c) => [c.name, ...c.args])).toEqual(expected.slice(0, i + 1))
      expect(w.emitted('committed')).toBeUndefined()
      bridge.release(name)
    }
    await flushPromises()
    expect(w.emitted('committed')).toHaveLength(1)
  })

  it('shows why a setting could not be stored and restarts nothing', async () => {
    const full = 'write /data/settings.db: No space left on device'
    const bridge = createFakeBridge({ ...stored, SetDebugging: full })
    const w = mountWith(Settings, { bridge })
    await flushPromises()
    await w.find('[data-test=debugging]').setValue(true)
    await w.find('[data-test=save]').trigger('click')
    await flushPromises()
    expect(w.find('[data-test=save-error]').text()).toBe(`The settings could not be saved: ${full}`)
    expect(w.find('[data-test=save-error]').attributes('role')).toBe('alert')
    expect(w.emitted('committed')).toBeUndefined()
    // The settings after the failed one are left alone.
    expect(bridge.names().filter((n) => n.startsWith('Set'))).toEqual(['SetClosedSource', 'SetDebugging'])

    // Once the value is stored the message goes and the save commits.
    bridge.answers.SetDebugging = ''
    await w.find('[data-test=save]').trigger('click')
    await flushPromises()
    expect(w.find('[data-test=save-error]').exists()).toBe(false)
    expect(w.emitted('committed')).toHaveLength(1)
  })

  it('keeps the pool of each network on a trip through the test network', async () => {
    // A backend with a list per network and a stored choice that only its own list's ids may change.
    const lists = {
      false: [
        { id: 3, name: 'Hashalot (2.00% fee)' },
        { id: 5, name: 'Zergpool (0.50% fee)' },
      ],
      true: [{ id: 1, name: 'Relaypool (0.00% fee)' }],
    }
    let net = false
    let chosen = 5
    const pool = () => (lists[net].some((p) => p.id === chosen) ? chosen : lists[net][0].id)
    const answers = {
      ...stored,
      GetTestnet: () => net,
      GetPools: () => lists[net],
      GetPool: pool,
      SetTestnet: (v) => ((net = v), ''),
      SetPool: (id) => (lists[net].some((p) => p.id === id) ? ((chosen = id), '') : `pool ${id} is not one of this network's pools`),
    }
    for (const to of [true, false]) {
      const bridge = createFakeBridge(answers)
      const w = mountWith(Settings, { bridge })
      await flushPromises()
      await w.find('[data-test=testnet]').setValue(to)
      await w.find('[data-test=save]').trigger('click')
      await flushPromises()
      expect(w.find('[data-test=save-error]').exists()).toBe(false)
      expect(w.emitted('committed')).toHaveLength(1)
      // The list shown is the new network's.
      expect(w.findAll('[data-test=pool] option').map((o) => Number(o.element.value))).toEqual(lists[to].map((p) => p.id))
      w.unmount()
    }
    expect(net).toBe(false)
    expect(pool()).toBe(5)
  })

  it('saves unchanged settings too, and not before they are all read', async () => {
    const bridge = createFakeBridge({ ...stored }).hold('GetEnableIntegrated')
    const w = mountWith(Settings, { bridge })
    await flushPromises()
    await w.find('[data-test=save]').trigger('click')
    await flushPromises()
    expect(bridge.names().filter((n) => n.startsWith('Set'))).toEqual([])

    bridge.release('GetEnableIntegrated', true)
    await flushPromises()
    await w.find('[data-test=save]').trigger('click')
    await flushPromises()
    expect(bridge.calls.filter((c) => c.name.startsWith('Set')).map((c) => [c.name, ...c.args])).toEqual([
      ['SetClosedSource', true],
      ['SetDebugging', false],
      ['SetAutoStart', true],
      ['SetTestnet', true],
      ['SetPool', 5],
      ['SetEnableIntegrated', true],
    ])
    expect(w.emitted('committed')).toHaveLength(1)
  })

  it('says so when the metrics address it should listen on was taken at start', async () => {
    for (const [state, shown] of [
      [{ enabled: true, address: '127.0.0.1:9464', token: 'f00d', listening: false, error: 'cannot listen on 127.0.0.1:9464' }, true],
      [{ enabled: true, address: '127.0.0.1:9464', token: 'f00d', listening: true, error: '' }, false],
      [{ enabled: false, address: '127.0.0.1:9464', token: 'f00d', listening: false, error: '' }, false],
    ]) {
      const bridge = createFakeBridge({ ...stored, GetMetrics: state })
      const w = mountWith(Settings, { bridge })
      await flushPromises()
      expect(w.find('[data-test=metrics-error]').exists()).toBe(shown)
      if (shown) expect(w.find('[data-test=metrics-error]').text()).toBe('This address cannot be used: give a free HOST:PORT')
    }
  })

  it('shows the metrics address, and the token only off loopback; a refused address keeps the screen', async () => {
    let answer = 'not a listen address'
    const bridge = createFakeBridge({ ...stored, SetMetrics: () => answer })
    const w = mountWith(Settings, { bridge })
    await flushPromises()
    expect(w.find('[data-test=metrics]').element.checked).toBe(false)
    expect(w.find('[data-test=metrics-address]').exists()).toBe(false)

    await w.find('[data-test=metrics]').setValue(true)
    const address = w.find('[data-test=metrics-address]')
    expect(address.element.value).toBe('127.0.0.1:9464')
    expect(w.find('[data-test=metrics-token]').exists()).toBe(false)
    await address.setValue('0.0.0.0:9464')
    expect(w.find('[data-test=metrics-token]').text()).toBe('Token for other machines: f00d')

    await w.find('[data-test=save]').trigger('click')
    await flushPromises()
    expect(bridge.callsOf('SetMetrics').map((c) => c.args)).toEqual([[true, '0.0.0.0:9464']])
    expect(w.find('[data-test=metrics-error]').text()).toBe('This address cannot be used: give a free HOST:PORT')
    expect(bridge.names().filter((n) => n.startsWith('Set') && n !== 'SetMetrics')).toEqual([])
    expect(w.emitted('committed')).toBeUndefined()

    answer = ''
    await w.find('[data-test=save]').trigger('click')
    await flushPromises()
    expect(bridge.callsOf('SetMetrics')).toHaveLength(2)
    expect(w.find('[data-test=metrics-error]').exists()).toBe(false)
    expect(w.emitted('committed')).toHaveLength(1)
  })
})

describe('Update', () => {
  it('shows the release and opens its page', async () => {
    const bridge = createFakeBridge({ VersionDetails: ['v2.2.0', 'Faster start\n\nFixes', 'https://example.invalid/r/v2.2.0'] })
    const w = mountWith(Update, { bridge })
    await flushPromises()
    expect(w.find('[data-test=version]').text()).toBe('New version available: v2.2.0')
    expect(w.findAll('[data-test=notes] p').map((p) => p.text())).toEqual(['Faster start', 'Fixes'])
    await w.find('[data-test=download]').trigger('click')
    expect(bridge.callsOf('OpenDownloadUrl')[0].args).toEqual(['https://example.invalid/r/v2.2.0'])
    await w.find('[data-test=back]').trigger('click')
    expect(w.emitted('back')).toHaveLength(1)
  })

  it('renders the notes as Markdown with raw HTML as text, and opens their links in the browser', async () => {
    const notes = '## Changes\n\n- **Faster** start\n- <img src=x onerror="alert(1)"> [the page](https://example.invalid/r)\n\n[bad](javascript:alert(1))'
    const bridge = createFakeBridge({ VersionDetails: ['v2.2.0', notes, 'https://example.invalid/r/v2.2.0'] })
    const w = mountWith(Update, { bridge })
    await flushPromises()
    const box = w.find('[data-test=notes]')
    expect(box.find('h2').text()).toBe('Changes')
    expect(box.find('li strong').text()).toBe('Faster')
    expect(box.find('img').exists()).toBe(false)
    expect(box.text()).toContain('<img src=x onerror="alert(1)">')
    expect(box.findAll('a').map((a) => a.attributes('href'))).toEqual(['https://example.invalid/r'])
    await box.find('a').trigger('click')
    expect(bridge.callsOf('OpenDownloadUrl')[0].args).toEqual(['https://example.invalid/r'])
  })
})

describe('TabBar', () => {
  it.each([
    [true, 'mining', 'tab-wallet'],
    [false, 'welcome', 'tab-wallet'],
    [false, 'send', 'tab-send'],
    [true, 'settings', 'tab-settings'],
    [false, 'update', null],
  ])('testnet %s on %s: badge and active tab %s', async (testnet, screen, active) => {
    const bridge = createFakeBridge({ GetTestnet: testnet })
    const w = mountWith(TabBar, { bridge, props: { screen } })
    await flushPromises()
    expect(w.find('[data-test=testnet]').exists()).toBe(testnet)
    if (testnet) expect(w.find('[data-test=testnet]').text()).toBe('TESTNET')
    expect(w.findAll('.tab.active').map((t) => t.attributes('data-test'))).toEqual(active ? [active] : [])
    // Screen readers hear the tabs as tabs, and which one is the current screen.
    expect(w.find('.tabs').attributes('role')).toBe('tablist')
    expect(w.findAll('[role=tab]')).toHaveLength(4)
    expect(w.findAll('[aria-selected=true]').map((t) => t.attributes('data-test'))).toEqual(active ? [active] : [])
    for (const tab of ['wallet', 'send', 'settings']) await w.find(`[data-test=tab-${tab}]`).trigger('click')
    expect(Object.keys(w.emitted())).toEqual(expect.arrayContaining(['wallet', 'send', 'settings']))
  })

  it('names the rig in the tab bar and the browser\'s tab', async () => {
    document.title = 'Tessle Hearth Miner'
    const bridge = createFakeBridge({GetTestnet: false, GetRigName: 'rig-07'})
    const w = mountWith(TabBar, {bridge, props: {screen: 'mining'}})
    await flushPromises()
    expect(w.find('[data-test=rig-name]').text()).toBe('rig-07')
    expect(document.title).toBe('rig-07 · Tessle Hearth Miner')
  })
})

describe('Tracking footer', () => {
  it('changes the consent text at once, before the backend answers', async () => {
    const bridge = createFakeBridge({ TrackingEnabled: '1', GetVersion: '2.1-beta2-7f826b5', UpdateAvailable: false }).hold(
      'DisableTracking',
      'EnableTracking',
    )
    const w = mountWith(Tracking, { bridge })
    await flushPromises()
    expect(w.text()).toMatch(/^HRM v2\.1-beta2-7f826b5 - You are anonymously sharing usage statistics\. Disable - Report an issue$/)

    await w.find('[data-test=disable]').trigger('click')
    expect(w.find('[data-test=consent]').text()).toBe('You are not sharing usage statistics.')
    expect(w.find('[data-test=enable]').text()).toBe('Enable these to help us improve your experience')
    expect(bridge.callsOf('DisableTracking')).toHaveLength(1)

    await w.find('[data-test=enable]').trigger('click')
    expect(w.find('[data-test=consent]').text()).toBe('You are anonymously sharing usage statistics.')
    expect(bridge.callsOf('EnableTracking')).toHaveLength(1)

    await w.find('[data-test=report]').trigger('click')
    expect(bridge.callsOf('ReportIssue')).toHaveLength(1)
  })

  it('offers the update once the backend announces one', async () => {
    const bridge = createFakeBridge({ TrackingEnabled: '0', UpdateAvailable: false })
    const w = mountWith(Tracking, { bridge })
    await flushPromises()
    expect(w.text()).toMatch(/^HRM vdev - You are not sharing usage statistics\./)
    expect(w.find('[data-test=update]').exists()).toBe(false)
    bridge.emit('updateAvailable', true)
    await flushPromises()
    expect(w.text()).toMatch(/^HRM vdev - Update available - /)
    await w.find('[data-test=update]').trigger('click')
    expect(w.emitted('update')).toHaveLength(1)
  })
})
