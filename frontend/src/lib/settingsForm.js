// The settings screen's reading and saving rules.
import { LANG_KEY, catalogues } from '../i18n/index.js'

// notify_done: "0" keeps the desktop quiet when a job ends; unset means on.
export const SAVED_KEYS = ['download_dir', 'download_threads', 'download_connections', 'vcodec', 'network', 'notify_done']
export const THREAD_CHOICES = ['1', '2', '3', '4', '5']
// How many connections one direct download may open at once (the backend's default is 4).
export const CONNECTION_CHOICES = ['1', '2', '4', '8']

// The language the form starts at: the one chosen earlier, else the one the
// page shows, so that saving other settings never switches the page unasked.
// "zh-cn" is what earlier releases stored for Chinese.
export function storedLanguage(storage = globalThis.localStorage, shown = 'cn') {
  const stored = storage.getItem(LANG_KEY) || shown
  return stored === 'zh-cn' ? 'cn' : stored
}

// The language names as written in that language; unknown codes list nothing.
export function languagesIn(code) {
  const catalogue = catalogues[code]
  return catalogue ? { ...catalogue.languages } : {}
}

export function readForm(text) {
  let form
  try {
    form = JSON.parse(text)
  } catch {
    form = {}
  }
  if (!form || typeof form !== 'object' || Array.isArray(form)) form = {}
  if (!form.network) form.network = 'online'
  return form
}

// One at a time, each answered before the next: calls that overlap may be carried
// out in any order, and the save must see them all.
export async function saveSettings(form, setConfig, saveConfig) {
  for (const key of SAVED_KEYS) {
    const value = form[key]
    if (value === undefined || value === null || value === '') continue
    await setConfig(key, String(value))
  }
  saveConfig()
}
