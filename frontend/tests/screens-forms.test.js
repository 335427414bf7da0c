import { describe, expect, it } from 'vitest'
import { VIDEO_PATTERN, converting } from '../src/lib/convert.js'
import { languagesIn, readForm, saveSettings, storedLanguage } from '../src/lib/settingsForm.js'

describe('convert screen rules', () => {
  it('offers the sixteen video extensions in order', () => {
    expect(VIDEO_PATTERN).toBe('*.mp4;*.wmv;*.mov;*.mkv;*.flv;*.avi;*.webm;*.f4v;*.m4v;*.3gp;*.rm;*.rmvb;*.asf;*.mpg;*.mpeg;*.mpe')
  })

  it.each([['', false], [{ percent: 0 }, false], [{ percent: '0.00' }, false], [{ percent: '12.50' }, true], [{ percent: 1 }, true]])(
    'progress %j is running: %s',
    (progress, running) => {
      expect(converting(progress)).toBe(running)
    },
  )
})

describe('settings screen rules', () => {
  const storage = (value) => ({ getItem: () => value })

  it.each([
    [null, 'en', 'en'],
    [null, 'cn', 'cn'],
    ['', 'en', 'en'],
    ['zh-cn', 'en', 'cn'],
    ['en', 'cn', 'en'],
    ['fr', 'en', 'fr'],
  ])('stored %s with the page in %s starts the form at %s', (stored, shown, code) => {
    expect(storedLanguage(storage(stored), shown)).toBe(code)
  })

  it('names the languages in the chosen language, and nothing for an unknown one', () => {
    expect(languagesIn('cn')).toEqual({ cn: '中文', en: '英文' })
    expect(languagesIn('en')).toEqual({ cn: 'Chinese', en: 'English' })
    expect(languagesIn('fr')).toEqual({})
  })

  it.each([
    ['{"download_dir":"/d","acodec":"copy"}', { download_dir: '/d', acodec: 'copy', network: 'online' }],
    ['{"network":"local"}', { network: 'local' }],
    ['{}', { network: 'online' }],
    ['', { network: 'online' }],
  ])('settings text %s reads as %j', (text, form) => {
    expect(readForm(text)).toEqual(form)
  })

  it('sets the four settings in order, each answered first, skipping empty ones, and only then saves', async () => {
    const calls = []
    const setConfig = (key, value) =>
      new Promise((resolve) => setTimeout(() => {
        calls.push(['set', key, value])
        resolve()
      }, 5))
    await saveSettings({ download_dir: '/d', download_threads: 4, vcodec: '', network: 'local', acodec: 'copy' }, setConfig, () =>
      calls.push(['save']),
    )
    expect(calls).toEqual([['set', 'download_dir', '/d'], ['set', 'download_threads', '4'], ['set', 'network', 'local'], ['save']])
  })
})
