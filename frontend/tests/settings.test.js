import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { readSettings, settingDefaults } from '../src/settings.js'
import { apiBaseOf } from '../src/api/paths.js'
import launchSettings from '../../src/settings/launch_settings.json'

describe('page settings', () => {
  it('keeps every default when nothing is handed over', () => {
    expect(readSettings(undefined)).toEqual(settingDefaults)
    expect(readSettings({})).toEqual(settingDefaults)
  })

  it('takes what the backend hands over, key by key, and ignores empty or unknown values', () => {
    const settings = readSettings({ apiBase: 'http://127.0.0.1:9', notifyHosts: ['http://a', 'http://b'], appId: '', extra: 'x' })
    expect(settings.apiBase).toBe('http://127.0.0.1:9')
    expect(settings.notifyHosts).toEqual(['http://a', 'http://b'])
    expect(settings.appId).toBe(settingDefaults.appId)
    expect(settings).not.toHaveProperty('extra')
  })

  it('takes its defaults from the list of launch settings, and fills stand-ins from what they follow', () => {
    expect(settingDefaults.apiBase).toBe('https://api.zuvaai.com')
    expect(settingDefaults.notifyHosts).toEqual(['https://n1.zuvaai.com', 'https://n2.zuvaai.com'])
    expect(settingDefaults.mediaHost).toBe('https://n1.zuvaai.com')
    expect(settingDefaults.subtitleBase).toBe('https://api.zuvaai.com')
    const handed = readSettings({ apiBase: 'http://127.0.0.1:9', notifyHosts: 'http://a,http://b' })
    expect(handed.mediaHost).toBe('http://a')
    expect(handed.subtitleBase).toBe('http://127.0.0.1:9')
    expect(readSettings({ mediaHost: 'http://m', notifyHosts: ['http://a'] }).mediaHost).toBe('http://m')
  })

  it("the README's table shows every launch setting, in the list's order, with its meaning and default", () => {
    const readme = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../../README.md'), 'utf8')
    const rows = readme
      .split('\n')
      .filter((line) => line.startsWith('| `KELVO_'))
      .map((line) => line.split(' | ').map((cell) => cell.replace(/^\| /, '').replace(/ \|$/, '')))
    const expected = launchSettings.settings.map((entry) => [
      `\`${entry.variable}\``,
      entry.meaning,
      entry.shown ?? entry.default,
    ])
    expect(rows).toEqual(expected)
  })

  it('accepts the notification hosts as a comma pair', () => {
    expect(readSettings({ notifyHosts: 'http://a,http://b' }).notifyHosts).toEqual(['http://a', 'http://b'])
  })

  it.each([
    ['https://api.example', 'https://api.example/api/v1'],
    ['https://api.example/', 'https://api.example/api/v1'],
    ['http://127.0.0.1:4010/api/v1', 'http://127.0.0.1:4010/api/v1'],
  ])('the API of %s is %s', (apiBase, api) => expect(apiBaseOf({ apiBase })).toBe(api))
})
