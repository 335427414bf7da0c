// The page's hosts and identifiers. The backend hands them over at load through
// /app-settings.js (window.KELVO_SETTINGS, from the KELVO_* environment); the
// defaults serve unit tests and the vite dev server.
const defaults = Object.freeze({
  apiBase: 'https://api.zuvaai.com',
  notifyHosts: ['https://n1.zuvaai.com', 'https://n2.zuvaai.com'],
  appId: '1024',
  wechatAppId: 'wx5f2a9c1e7d3b4a60',
  googleClientId: 'zuvaai-desktop.apps.googleusercontent.com',
  imageProxyBase: 'https://img.zuvaai.com',
  mediaHost: 'https://n1.zuvaai.com',
  subtitleBase: 'https://api.zuvaai.com',
  placeholderImage: '/no-image.png',
})

const API_PATH = '/api/v1'

function given(value) {
  if (Array.isArray(value)) return value.length > 0
  return typeof value === 'string' && value !== ''
}

export function readSettings(source = globalThis.KELVO_SETTINGS) {
  const merged = { ...defaults }
  if (source && typeof source === 'object') {
    for (const key of Object.keys(defaults)) {
      if (given(source[key])) merged[key] = source[key]
    }
  }
  if (typeof merged.notifyHosts === 'string') merged.notifyHosts = merged.notifyHosts.split(',').filter(Boolean)
  return Object.freeze(merged)
}

// The setting names the service's origin; the API lives under /api/v1 there.
// A base that already ends in /api/v1 is taken as it is.
export function apiBaseOf(settings) {
  const base = settings.apiBase.replace(/\/+$/, '')
  return base.endsWith(API_PATH) ? base : base + API_PATH
}

export const settings = readSettings()
export { defaults as settingDefaults }
