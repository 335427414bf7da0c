import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import { mount } from '@vue/test-utils'
import { createPageRouter } from '../src/router/index.js'
import { avatarAddress, displayName, signOut, DEFAULT_AVATAR } from '../src/services/account.js'
import { readUpdate } from '../src/services/update.js'
import { useCountdown } from '../src/composables/useCountdown.js'
import { createCatalogue } from '../src/i18n/index.js'
import UpdateDialog from '../src/components/UpdateDialog.vue'

const HOUR = 3600 * 1000

function storeToken(hoursAgo) {
  localStorage.setItem('XTOKEN', JSON.stringify({ value: 'tok', timestamp: Date.now() - hoursAgo * HOUR }))
}

describe('sign-in guard', () => {
  beforeEach(() => localStorage.clear())

  async function landing(path) {
    const router = createPageRouter(createMemoryHistory())
    await router.push(path)
    return router.currentRoute.value
  }

  it.each(['/', '/setting', '/history', '/convert'])('sends %s to Login without a token', async (path) => {
    expect((await landing(path)).name).toBe('Login')
  })

  it.each(['/login', '/register', '/forgot', '/google', '/no/such/page', '/a.b'])('lets %s through without a token', async (path) => {
    expect((await landing(path)).fullPath).toBe(path)
  })

  it('names unknown paths ErrorPage wherever the catch-all sits in the table', async () => {
    expect((await landing('/login/extra')).name).toBe('ErrorPage')
    expect((await landing('/login')).name).toBe('Login')
  })

  it('lets a token younger than 144 hours through and not an older one', async () => {
    storeToken(143)
    expect((await landing('/history')).fullPath).toBe('/history')
    storeToken(145)
    expect((await landing('/history')).name).toBe('Login')
  })
})

describe('user menu', () => {
  const api = 'https://api.example/api/v1'
  it.each([
    ['', DEFAULT_AVATAR],
    [undefined, DEFAULT_AVATAR],
    ['https://cdn.example/a.jpg', 'https://cdn.example/a.jpg'],
    ['http://cdn.example/a.jpg', 'http://cdn.example/a.jpg'],
    ['/upload/a.jpg', 'https://api.example/api/v1/../upload/a.jpg'],
  ])('avatar %j is shown from %j', (thumb, address) => expect(avatarAddress(thumb, api)).toBe(address))

  it.each([
    [{ nickname: 'Nick', name: 'name' }, 'Nick'],
    [{ nickname: '', name: 'name' }, 'name'],
    [{ name: 'only' }, 'only'],
  ])('customer %j is called %j', (customer, shown) => expect(displayName(customer)).toBe(shown))
})

describe('sign-out', () => {
  afterEach(() => vi.useRealTimers())

  it.each([
    ['cn', ['LANG']],
    [null, []],
  ])('with LANG %j clears everything else and goes to /login 300 ms later', (lang, kept) => {
    vi.useFakeTimers()
    localStorage.clear()
    if (lang) localStorage.setItem('LANG', lang)
    localStorage.setItem('XTOKEN', '{}')
    localStorage.setItem('CUSTOMER', '{}')
    const pushed = []
    signOut({ push: (path) => pushed.push(path) })
    expect(Object.keys(localStorage)).toEqual(kept)
    if (lang) expect(localStorage.getItem('LANG')).toBe(lang)
    vi.advanceTimersByTime(299)
    expect(pushed).toEqual([])
    vi.advanceTimersByTime(1)
    expect(pushed).toEqual(['/login'])
  })
})

describe('update dialog', () => {
  it.each([
    ['{"version":"1.5.0","data":12.500000}', { version: '1.5.0', percent: '12.50' }],
    ['{"version":"1.5.0","data":0.000000}', { version: '1.5.0', percent: '0.00' }],
    ['{"version":"1.5.0","data":99.999000}', { version: '1.5.0', percent: '100.00' }],
    ['{"version":"2.0","data":33.333333}', { version: '2.0', percent: '33.33' }],
  ])('reads %s as %j', (payload, update) => expect(readUpdate(payload)).toEqual(update))

  it.each(['not json', '{"version":"1"}', ''])('ignores the unreadable payload %j', (payload) => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    expect(readUpdate(payload)).toBeNull()
    expect(logged).toHaveBeenCalled()
    logged.mockRestore()
  })

  it('draws its body only once a percentage is known, and cannot be closed', async () => {
    const i18n = createCatalogue({ stored: 'en' })
    const wrapper = mount(UpdateDialog, { props: { percent: null, version: '' }, global: { plugins: [i18n] } })
    const dialog = wrapper.find('#modal-updater')
    expect(dialog.attributes('data-bs-backdrop')).toBe('false')
    expect(dialog.attributes('data-bs-keyboard')).toBe('false')
    expect(wrapper.find('.btn-close').exists()).toBe(false)
    expect(wrapper.find('.modal-body').exists()).toBe(false)
    await wrapper.setProps({ percent: '42.10', version: '1.5.0' })
    expect(wrapper.find('.update-percent').text()).toBe('42.10%')
    expect(wrapper.find('.progress-bar').attributes('style')).toContain('width: 42.1%')
    expect(wrapper.text()).toContain('A new version has been detected. The program will be updated to version: 1.5.0')
    expect(wrapper.find('#update-btn').attributes('data-bs-target')).toBe('#modal-updater')
  })
})

describe('code countdown', () => {
  afterEach(() => vi.useRealTimers())

  it('runs 60 seconds down to complete and can start again', () => {
    vi.useFakeTimers()
    const countdown = useCountdown(60)
    expect(countdown.complete.value).toBe(true)
    countdown.start()
    expect(countdown.complete.value).toBe(false)
    expect(countdown.remaining.value).toBe(60)
    vi.advanceTimersByTime(59000)
    expect(countdown.remaining.value).toBe(1)
    vi.advanceTimersByTime(1000)
    expect(countdown.complete.value).toBe(true)
    vi.advanceTimersByTime(5000)
    expect(countdown.remaining.value).toBe(0)
    countdown.start()
    expect(countdown.remaining.value).toBe(60)
    countdown.stop()
  })
})
