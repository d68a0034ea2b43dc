import { mount } from '@vue/test-utils'
import { reactive } from 'vue'
import { bridgeKey } from '../bridge.js'
import { backendStateKey } from '../src/backendState.js'
import { createCatalogue } from '../src/i18n.js'

// The backend's state as a screen shown alone sees it: unknown unless the
// test says otherwise (the root makes its own from the bridge).
export function backendState(values = {}) {
  return { state: reactive({ known: false, phase: 'idle', stoppedByUser: false, ...values }), ready: Promise.resolve() }
}

export function mountWith(component, { bridge, locale = 'en', props = {}, backend = backendState() } = {}) {
  return mount(component, {
    props,
    global: {
      plugins: [createCatalogue(locale)],
      provide: { [bridgeKey]: bridge, [backendStateKey]: backend },
    },
  })
}

export const text = (wrapper, selector) => wrapper.find(selector).text()
