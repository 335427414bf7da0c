import { afterEach, describe, expect, it, vi } from 'vitest'
import { createCatalogue, setLanguage } from '../src/i18n/index.js'

const calls = []
vi.mock('../src/services/backend.js', () => ({
  CloseWindow: (...args) => {
    calls.push(['CloseWindow', ...args])
    return Promise.resolve('success')
  },
}))
const { CLOSE_REQUESTED, guardClose } = await import('../src/services/closeGuard.js')

describe('closing the window while jobs run', () => {
  afterEach(() => {
    vi.useRealTimers()
    document.body.innerHTML = ''
    calls.length = 0
  })

  // The program's question, as the bridge hands it over.
  function requested(language) {
    createCatalogue({ stored: 'en' })
    setLanguage(language)
    const listeners = []
    guardClose((name, callback) => listeners.push([name, callback]))
    expect(listeners.map(([name]) => name)).toEqual([CLOSE_REQUESTED])
    listeners[0][1](2)
  }

  it.each([
    ['en', 'Downloads are running', 'cancels 2 running job(s)'],
    ['cn', '正在下载', '取消 2 个'],
  ])('asks in the page language (%s) and closes through the program only when the person goes on', (language, title, message) => {
    vi.useFakeTimers()
    requested(language)
    expect(document.querySelector('.confirm-title').textContent).toBe(title)
    expect(document.querySelector('.confirm-message').textContent).toContain(message)
    expect(calls).toEqual([])
    document.querySelector('#btn-yes').click()
    vi.runAllTimers()
    expect(calls).toEqual([['CloseWindow', language]])
  })

  it('staying leaves the window and its jobs alone', () => {
    vi.useFakeTimers()
    requested('en')
    document.querySelector('#btn-no').click()
    vi.runAllTimers()
    expect(calls).toEqual([])
  })
})
