import { createApp } from 'vue'
import '@fontsource/montserrat/400.css'
import '@fontsource/montserrat/700.css'
import './style.css'
import App from './App.vue'
import { createBridge, bridgeKey } from '../bridge.js'
import { createCatalogue } from './i18n.js'

async function start() {
  // The first load carried the secret token in the address; the cookie it set
  // now authorises the page, so keep the token out of the address bar and
  // the history.
  if (window.location.search) window.history.replaceState(null, '', window.location.pathname)
  const bridge = createBridge()
  let locale = 'en'
  try {
    // The call waits for the event stream to be ready.
    locale = (await bridge.call('GetLocale')) || 'en'
  } catch (err) {
    console.error('GetLocale failed; showing English', err)
  }
  document.documentElement.lang = locale
  createApp(App).provide(bridgeKey, bridge).use(createCatalogue(locale)).mount('#app')
}

start()
