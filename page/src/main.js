import { createApp } from 'vue'
import '@fontsource/montserrat/400.css'
import '@fontsource/montserrat/700.css'
// Faces for the scripts of the translations; the build keeps only the pieces
// that hold the catalogue's characters.
import '@fontsource/noto-sans-devanagari/400.css'
import '@fontsource/noto-sans-gurmukhi/400.css'
import '@fontsource/noto-sans-jp/400.css'
import '@fontsource/noto-sans-sc/400.css'
import './style.css'
import App from './App.vue'
import { createBridge, bridgeKey } from '../bridge.js'
import { createCatalogue, switchLanguage } from './i18n.js'

// For the plain script that explains an empty page (public/unsupported.js):
// this browser runs the page's code.
window.hrmPageStarted = true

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
  const catalogue = createCatalogue(locale)
  switchLanguage(catalogue.global.locale, locale)
  createApp(App).provide(bridgeKey, bridge).use(catalogue).mount('#app')
}

start()
