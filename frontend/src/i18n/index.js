import { createI18n } from 'vue-i18n'
import cn from './cn.js'
import en from './en.js'

export const LANG_KEY = 'LANG'
export const FALLBACK = 'en'
export const catalogues = Object.freeze({ cn, en })

// "zh-cn" is what earlier releases stored for Chinese.
export function chooseLanguage(stored, preferred) {
  if (stored === 'zh-cn') return 'cn'
  if (stored) return stored
  return String(preferred || '').toLowerCase().startsWith('zh') ? 'cn' : 'en'
}

// A path walks the groups; a miss falls back to the whole path as one
// top-level key, which is how "relogin.tip" and "btn-no" are found.
export function resolveKey(tree, path) {
  if (tree == null || typeof tree !== 'object') return null
  let node = tree
  for (const part of String(path).split('.')) {
    if (node == null || typeof node !== 'object' || !(part in node)) {
      node = undefined
      break
    }
    node = node[part]
  }
  if (node !== undefined) return node
  return Object.prototype.hasOwnProperty.call(tree, path) ? tree[path] : null
}

let instance = null

function storedLanguage() {
  try {
    return globalThis.localStorage?.getItem(LANG_KEY) || ''
  } catch {
    return ''
  }
}

export function createCatalogue({ stored = storedLanguage(), preferred = globalThis.navigator?.language } = {}) {
  instance = createI18n({
    legacy: false,
    globalInjection: true,
    locale: chooseLanguage(stored, preferred),
    fallbackLocale: FALLBACK,
    messages: { cn, en },
    messageResolver: resolveKey,
    missingWarn: false,
    fallbackWarn: false,
  })
  return instance
}

export function catalogue() {
  return instance || createCatalogue()
}

export function t(key, values) {
  return values === undefined ? catalogue().global.t(key) : catalogue().global.t(key, values)
}

export function currentLanguage() {
  return catalogue().global.locale.value
}

export function setLanguage(code) {
  catalogue().global.locale.value = code
  globalThis.localStorage?.setItem(LANG_KEY, code)
}

// The FAQ list is read whole; a language without one shows the fallback's.
export function faqEntries() {
  const own = catalogues[currentLanguage()]
  return (own && own.download.faq) || catalogues[FALLBACK].download.faq
}

// The current language's names of the languages, as the settings screen lists them.
export function languageNames() {
  const own = catalogues[currentLanguage()] || catalogues[FALLBACK]
  return { ...own.languages }
}
