import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { openThrough } from '../src/links.js'
import { createFakeBridge } from './fake-bridge.js'

afterEach(() => vi.restoreAllMocks())

describe('addresses the program hands to the page', () => {
  it.each([
    ['https://pool.example.invalid/payouts?a=T1', true],
    [null, false], // the program's window opened it itself
    ['', false],
    ['file:///tmp/evil.desktop', false],
  ])('%s opened in this browser: %s', async (answer, opened) => {
    const open = vi.spyOn(window, 'open').mockImplementation(() => null)
    const bridge = createFakeBridge({ PayoutInformation: answer })
    await openThrough(bridge, 'PayoutInformation')
    await flushPromises()
    expect(open.mock.calls).toEqual(opened ? [[answer, '_blank', 'noopener,noreferrer']] : [])
  })
})
