import { describe, expect, it } from 'vitest'
import { readSettings, apiBaseOf, settingDefaults } from '../src/settings.js'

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

  it('accepts the notification hosts as a comma pair', () => {
    expect(readSettings({ notifyHosts: 'http://a,http://b' }).notifyHosts).toEqual(['http://a', 'http://b'])
  })

  it.each([
    ['https://api.example', 'https://api.example/api/v1'],
    ['https://api.example/', 'https://api.example/api/v1'],
    ['http://127.0.0.1:4010/api/v1', 'http://127.0.0.1:4010/api/v1'],
  ])('the API of %s is %s', (apiBase, api) => expect(apiBaseOf({ apiBase })).toBe(api))
})
