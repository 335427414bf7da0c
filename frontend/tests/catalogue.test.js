import { describe, expect, it, beforeEach } from 'vitest'
import { catalogues, chooseLanguage, createCatalogue, faqEntries, resolveKey, setLanguage, t, currentLanguage } from '../src/i18n/index.js'

function keyPaths(tree, prefix = '') {
  return Object.entries(tree).flatMap(([key, value]) =>
    value && typeof value === 'object' && !Array.isArray(value) ? keyPaths(value, `${prefix}${key}.`) : [`${prefix}${key}`],
  )
}

describe('catalogue', () => {
  beforeEach(() => localStorage.clear())

  it('holds the same keys in both languages', () => {
    expect(keyPaths(catalogues.cn).sort()).toEqual(keyPaths(catalogues.en).sort())
  })

  it.each([
    ['cn', 'login.title', '请您登录'],
    ['en', 'login.title', 'Login'],
    ['en', 'register.title', 'Singup'],
    ['en', 'forgot.codeLabel', ' Code'],
    ['cn', 'login.registerLabel', '还没有账号？ '],
    ['en', 'register.backLabel', 'Already a member? Click To '],
    ['en', 'setting.uiLanguage', 'UI Langauge'],
    ['cn', 'menu.download', '视频去水印'],
    ['en', 'global.datagridEmptyInfo', "I'm sorry, the requested data was not found."],
    ['cn', 'setting.updateInfo', '检测到新版，程序将更新到版本：'],
  ])('in %s, %s reads exactly %j', (lang, key, text) => {
    createCatalogue({ stored: lang })
    expect(t(key)).toBe(text)
  })

  it.each([
    ['cn', 'relogin.tip', '请您重新登录'],
    ['en', 'relogin.tip', 'Please login again.'],
    ['cn', 'btn-no', '取消'],
    ['en', 'btn-yes', 'Confirm'],
  ])('finds the top-level key %s in %s although no group of that name exists', (lang, key, text) => {
    createCatalogue({ stored: lang })
    expect(t(key)).toBe(text)
  })

  it('fills placeholders by name', () => {
    createCatalogue({ stored: 'cn' })
    expect(t('download.downloadErrorAt', { quality: '1080p' })).toBe('网络连接缓慢，合成视频失败，画质为1080p，请重新尝试')
    setLanguage('en')
    expect(t('download.downloadErrorAt', { quality: '720p' })).toBe('Video synthesis failed with a quality of 720p, please try again.')
  })

  it('shows every text from "en" for a stored language it does not hold, and keeps that code', () => {
    createCatalogue({ stored: 'fr' })
    expect(currentLanguage()).toBe('fr')
    expect(t('login.title')).toBe('Login')
    expect(t('relogin.tip')).toBe('Please login again.')
  })

  it('shows the key path itself when neither language has it', () => {
    createCatalogue({ stored: 'cn' })
    expect(t('login.nothingHere')).toBe('login.nothingHere')
  })

  it('resolves a group path before the whole path as one key', () => {
    const tree = { a: { b: 'nested' }, 'a.b': 'flat', 'c.d': 'only flat' }
    expect(resolveKey(tree, 'a.b')).toBe('nested')
    expect(resolveKey(tree, 'c.d')).toBe('only flat')
    expect(resolveKey(tree, 'x.y')).toBe(null)
  })

  it.each([
    ['zh-cn', 'en-US', 'cn'],
    ['cn', 'en-US', 'cn'],
    ['en', 'zh-CN', 'en'],
    ['fr', 'zh-CN', 'fr'],
    ['', 'zh-TW', 'cn'],
    ['', 'zh-CN', 'cn'],
    ['', 'zh', 'cn'],
    ['', 'en-US', 'en'],
    ['', 'fr', 'en'],
    [null, undefined, 'en'],
  ])('stored %j with browser language %j chooses %j', (stored, preferred, expected) => {
    expect(chooseLanguage(stored, preferred)).toBe(expected)
  })

  it('reads the stored choice at start', () => {
    localStorage.setItem('LANG', 'zh-cn')
    createCatalogue({ preferred: 'en-US' })
    expect(t('menu.exit')).toBe('退出登录')
  })

  it('switching stores the code under LANG and changes texts at once', () => {
    createCatalogue({ stored: 'cn' })
    setLanguage('en')
    expect(localStorage.getItem('LANG')).toBe('en')
    expect(t('menu.exit')).toBe('Exiting')
  })

  it('holds six FAQ entries with a title and an answer in both languages', () => {
    for (const lang of ['cn', 'en']) {
      createCatalogue({ stored: lang })
      const faq = faqEntries()
      expect(faq).toHaveLength(6)
      for (const entry of faq) {
        expect(entry.title).toMatch(/\S/)
        expect(entry.answer).toMatch(/\S/)
      }
    }
    createCatalogue({ stored: 'fr' })
    expect(faqEntries()).toBe(catalogues.en.download.faq)
  })
})
