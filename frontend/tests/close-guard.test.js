import { afterEach, describe, expect, it, vi } from 'vitest'
import { createCatalogue, setLanguage } from '../src/i18n/index.js'

const calls = []
vi.mock('../src/services/backend.js', () => ({
  CloseWindow: (...args) => {
    calls.push(['CloseWindow', ...args])
    return Promise.resolve('success')
  },
  NotifyJobDone: () => Promise.resolve(''),
  SetServiceJobs: () => Promise.resolve('success'),
}))
const { CLOSE_REQUESTED, SERVICE_CANCEL_WAIT_MS, guardClose } = await import('../src/services/closeGuard.js')
const { beginRow, endRow, rowState, serviceJoinCount } = await import('../src/services/jobStore.js')

describe('closing the window while jobs run', () => {
  afterEach(() => {
    vi.useRealTimers()
    document.body.innerHTML = ''
    calls.length = 0
  })

  // The program's question, as the bridge hands it over.
  function requested(language, api = null) {
    createCatalogue({ stored: 'en' })
    setLanguage(language)
    const listeners = []
    guardClose((name, callback) => listeners.push([name, callback]), api)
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

  // A service that answers the cancel at once, or never.
  const service = (answers) => ({
    cancelMerge: vi.fn((jobId, key) => {
      calls.push(['cancelMerge', jobId, key])
      return answers ? Promise.resolve({ state: 0, message: 'success' }) : new Promise(() => {})
    }),
  })

  it.each([
    ['answers', true, 0],
    ['never answers', false, SERVICE_CANCEL_WAIT_MS],
  ])('a join on the service is cancelled there before the window closes; a service that %s', async (_, answers, wait) => {
    const closed = () => calls.some(([name]) => name === 'CloseWindow')
    vi.useFakeTimers()
    beginRow('77', '1080p', { fetchFinished: () => {} })
    beginRow('77', '720p', { fetchFinished: () => {} })
    expect(serviceJoinCount.value).toBe(2)
    requested('en', service(answers))
    document.querySelector('#btn-yes').click()
    await vi.runOnlyPendingTimersAsync()
    expect(calls.slice(0, 2)).toEqual([
      ['cancelMerge', '77', '1080p'],
      ['cancelMerge', '77', '720p'],
    ])
    expect(closed()).toBe(answers)
    await vi.advanceTimersByTimeAsync(wait)
    expect(calls.at(-1)).toEqual(['CloseWindow', 'en'])
    endRow('77', '1080p', { failedRow: true })
    endRow('77', '720p', { failedRow: true })
    expect(rowState('77', '1080p')).toBe('failed')
  })

  it('without joins on the service the window closes at once, the service never asked', () => {
    vi.useFakeTimers()
    const api = service(true)
    requested('en', api)
    document.querySelector('#btn-yes').click()
    vi.runAllTimers()
    expect(calls).toEqual([['CloseWindow', 'en']])
    expect(api.cancelMerge).not.toHaveBeenCalled()
  })
})
