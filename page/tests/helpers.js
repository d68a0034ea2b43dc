import { mount } from '@vue/test-utils'
import { bridgeKey } from '../bridge.js'
import { createCatalogue } from '../src/i18n.js'

export function mountWith(component, { bridge, locale = 'en', props = {} } = {}) {
  return mount(component, {
    props,
    global: {
      plugins: [createCatalogue(locale)],
      provide: { [bridgeKey]: bridge },
    },
  })
}

export const text = (wrapper, selector) => wrapper.find(selector).text()
