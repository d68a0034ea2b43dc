import { createI18n } from 'vue-i18n'

const files = import.meta.glob('../i18n/*.json', { eager: true, import: 'default' })

// Message sets by language code, from i18n/<code>.json.
export const messages = Object.fromEntries(
  Object.entries(files).map(([path, set]) => [path.replace(/^.*\/([^/]+)\.json$/, '$1'), set]),
)

// The languages offered, in the backend's order; each is named in itself.
export const languages = ['en', 'da', 'de', 'es', 'fr', 'hi', 'hr', 'it', 'ja', 'nl', 'no', 'pa', 'pl', 'pt', 'ro', 'ru', 'sl', 'sv', 'tr', 'zh']
  .filter((code) => messages[code])
  .map((code) => ({ code, name: messages[code].generic?.language_name ?? code }))

const known = (locale) => (typeof locale === 'string' && locale ? locale : 'en')

// The page shows the language the program chose for the user; whatever a set
// lacks comes from English key by key, and a key English lacks shows as its path.
export function createCatalogue(locale) {
  const i18n = createI18n({
    legacy: false,
    locale: known(locale),
    fallbackLocale: 'en',
    messages,
    missingWarn: false,
    fallbackWarn: false,
    warnHtmlMessage: false,
  })
  // $langOf(key): "en" where the language shown has no text of its own for
  // the key and English stands in, so that a screen reader reads it as English.
  const install = i18n.install.bind(i18n)
  i18n.install = (app, ...options) => {
    install(app, ...options)
    app.config.globalProperties.$langOf = (key) => (i18n.global.te(key, i18n.global.locale.value) ? undefined : 'en')
  }
  return i18n
}

// Shows the page in another language at once; the document's language picks
// the faces for its script.
export function switchLanguage(locale, code) {
  locale.value = known(code)
  if (typeof document !== 'undefined') document.documentElement.lang = locale.value
}

// A fee in percent ("0.5" or "0.50%"), worded by the language's own number
// format with two decimals; null when it is no number.
export function formatPercent(locale, fee) {
  const value = typeof fee === 'number' ? fee : Number.parseFloat(String(fee ?? ''))
  if (!Number.isFinite(value)) return null
  try {
    return new Intl.NumberFormat(locale, { style: 'percent', minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(value / 100)
  } catch {
    return `${value.toFixed(2)}%`
  }
}
