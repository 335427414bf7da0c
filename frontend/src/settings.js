// The page's hosts and identifiers. The backend hands them over at load through
// /app-settings.js (window.KELVO_SETTINGS, from the KELVO_* environment); the
// defaults, shared with the backend through one list, serve unit tests and the
// vite dev server.
import launchSettings from '../../src/settings/launch_settings.json'

const pageEntries = launchSettings.settings.filter((entry) => entry.page)
const pageKeyOf = Object.fromEntries(pageEntries.map((entry) => [entry.variable, entry.page]))

const given = (value) => (Array.isArray(value) ? value.length > 0 : typeof value === 'string' && value !== '')

function split(value) {
  return typeof value === 'string' ? value.split(',').filter(Boolean) : value
}

export function readSettings(source = globalThis.KELVO_SETTINGS) {
  const handed = source && typeof source === 'object' ? source : {}
  const merged = {}
  // A setting that stands in for another one is filled after the others.
  for (const entry of pageEntries) {
    if (given(handed[entry.page])) merged[entry.page] = handed[entry.page]
    else if (!entry.derivedFrom) merged[entry.page] = entry.default
  }
  merged.notifyHosts = split(merged.notifyHosts)
  // Unset, these follow the first value of the setting they stand in for.
  for (const entry of pageEntries) {
    if (merged[entry.page] === undefined) merged[entry.page] = [merged[pageKeyOf[entry.derivedFrom]]].flat()[0] ?? ''
  }
  return Object.freeze(merged)
}

export const settings = readSettings()
export const settingDefaults = readSettings({})
