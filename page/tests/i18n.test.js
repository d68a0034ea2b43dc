import { describe, expect, it } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { createCatalogue, messages } from '../src/i18n.js'
import Settings from '../components/Settings.vue'
import Checks from '../components/Checks.vue'
import { createFakeBridge } from './fake-bridge.js'
import { mountWith } from './helpers.js'

const flatten = (set) =>
  Object.entries(set).flatMap(([group, keys]) => Object.entries(keys).map(([key, text]) => [`${group}.${key}`, text]))

const listA = [
  'checks.tesshash',
  'mining.active_pool',
  'mining.pool_fee',
  'mining.copy_address',
  'mining.payout_information',
  'settings.enable_integrated',
  'settings.enable_integrated_sub',
  'settings.testnet',
  'settings.testnet_sub',
  'settings.pool',
]

// The keys each language shows in English.
const englishOnly = {
  en: [],
  da: listA,
  de: ['checks.tesshash', 'mining.payout_information'],
  es: [],
  fr: listA,
  hi: listA,
  hr: listA,
  it: ['mining.payout_information'],
  ja: listA,
  nl: listA,
  no: listA,
  pa: listA,
  pl: ['mining.payout_information'],
  pt: listA,
  ro: listA,
  ru: [],
  sl: listA,
  sv: listA,
  tr: ['mining.payout_information', 'settings.enable_integrated', 'settings.enable_integrated_sub'],
  zh: listA,
}

describe('message catalogue', () => {
  const englishKeys = flatten(messages.en).map(([k]) => k)

  it('has twenty languages, each lacking exactly its English-only keys', () => {
    expect(Object.keys(messages).sort()).toEqual(Object.keys(englishOnly).sort())
    expect(englishKeys).toHaveLength(155)
    for (const [code, lacking] of Object.entries(englishOnly)) {
      const keys = flatten(messages[code]).map(([k]) => k)
      const missing = englishKeys.filter((k) => !keys.includes(k))
      expect({ code, missing }).toEqual({ code, missing: [...lacking].sort((a, b) => englishKeys.indexOf(a) - englishKeys.indexOf(b)) })
      expect({ code, extra: keys.filter((k) => !englishKeys.includes(k)) }).toEqual({ code, extra: [] })
      expect(keys).toContain('sending.backend_failure')
    }
  })

  it('shows every text as written, with only its placeholders filled', () => {
    const values = { receivedBalance: '<B>', receivedTxCount: '<N>', name: '<P>', fee: '<F>', lock: '<L>', miner: '<M>', index: '<I>', temp: '<T>', resume: '<R>', error: '<E>', amount: '<A>', count: '<C>', time: '<W>' }
    for (const code of Object.keys(messages)) {
      const { t } = createCatalogue(code).global
      for (const [key, raw] of flatten(messages[code])) {
        const expected = raw
          .replace('{receivedBalance}', '<B>')
          .replace('{receivedTxCount}', '<N>')
          .replace('{name}', '<P>')
          .replace('{fee}', '<F>')
          .replace('{lock}', '<L>')
          .replace('{miner}', '<M>')
          .replace('{index}', '<I>')
          .replace('{temp}', '<T>')
          .replace('{resume}', '<R>')
          .replace('{error}', '<E>')
          .replace('{amount}', '<A>')
          .replace('{count}', '<C>')
          .replace('{time}', '<W>')
        expect({ code, key, text: t(key, values) }).toEqual({ code, key, text: expected })
      }
    }
  })

  it.each([
    ['sending.youre_sending_x_to', { receivedBalance: '1.50000000 TSL' }, 'en', "You're sending 1.50000000 TSL to"],
    ['sending.youre_sending_x_in_y_txs_to', { receivedBalance: '2.00000000 TSL', receivedTxCount: 2 }, 'de', 'Du sendest 2.00000000 TSL in 2 Transaktionen an'],
    ['mining.payout_information', {}, 'de', 'View payout information'],
    ['sending.no_such_key', {}, 'fr', 'sending.no_such_key'],
    ['welcome.startmining', {}, 'xx', 'Start Mining!'],
  ])('%s in %s', (key, values, locale, expected) => {
    expect(createCatalogue(locale).global.t(key, values)).toBe(expected)
  })

  it('shows the integrated-graphics option in English on the Turkish settings screen', async () => {
    const bridge = createFakeBridge({ GetPools: [], GetPool: 1 })
    const w = mountWith(Settings, { bridge, locale: 'tr' })
    await flushPromises()
    expect(w.find('[data-test=integrated-label]').text()).toBe('Mine on integrated graphics')
    expect(w.find('[data-test=integrated-sub]').text()).toBe('The miner will use onboard graphics (if possible)')
    // Marked as English for a screen reader; the Turkish texts are not.
    expect(w.find('[data-test=integrated-label]').attributes('lang')).toBe('en')
    expect(w.find('[data-test=integrated-sub]').attributes('lang')).toBe('en')
    expect(w.find('[data-test=testnet]').element.closest('label').querySelector('[lang]')).toBeNull()
    expect(w.text()).toContain('Testnet modu')
    expect(w.text()).toContain('Kaydet ve yeniden başlat')
  })

  it('shows the data-file step in English and the other steps in Danish', async () => {
    const bridge = createFakeBridge().hold('Mine')
    const w = mountWith(Checks, { bridge, locale: 'da' })
    bridge.emit('checkStatus', 'tesshash')
    await flushPromises()
    expect(w.find('[data-test=status]').text()).toBe('Verifying / creating Tesshash data file...')
    expect(w.find('[data-test=status]').attributes('lang')).toBe('en')
    bridge.emit('checkStatus', 'compatibility')
    await flushPromises()
    expect(w.find('[data-test=status]').text()).toBe('Kontrollerer GPU-kompatibilitet...')
    expect(w.find('[data-test=status]').attributes('lang')).toBeUndefined()
  })
})
