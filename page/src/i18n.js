import { createI18n } from 'vue-i18n'

const files = import.meta.glob('../i18n/*.json', { eager: true, import: 'default' })

// Message sets by language code, from i18n/<code>.json.
export const messages = Object.fromEntries(
  Object.entries(files).map(([path, set]) => [path.replace(/^.*\/([^/]+)\.json$/, '$1'), set]),
)

// The page shows the language the program chose for the user; whatever a set
// lacks comes from English key by key, and a key English lacks shows as its path.
export function createCatalogue(locale) {
  return createI18n({
    legacy: false,
    locale: typeof locale === 'string' && locale ? locale : 'en',
    fallbackLocale: 'en',
    messages,
    missingWarn: false,
    fallbackWarn: false,
    warnHtmlMessage: false,
  })
}
