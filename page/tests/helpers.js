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

// `backend: null` leaves the screen to follow the bridge's state events itself.
export function mountWith(component, { bridge, locale = 'en', props = {}, backend = backendState() } = {}) {
  return mount(component, {
    props,
    global: {
      plugins: [createCatalogue(locale)],
      provide: backend ? { [bridgeKey]: bridge, [backendStateKey]: backend } : { [bridgeKey]: bridge },
    },
  })
}

export const text = (wrapper, selector) => wrapper.find(selector).text()
