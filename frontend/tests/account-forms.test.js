import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApi } from '../src/api/index.js'
import { page } from '../src/services/auth.js'
import { createCatalogue } from '../src/i18n/index.js'
import { succeeded } from '../src/api/http.js'
import { useCodeSender } from '../src/composables/useCodeSender.js'
import { useAccountForm } from '../src/composables/useAccountForm.js'
import { startService, deadOrigin } from './support/service.js'

const FAILED = 'The request failed. Please check your network connection and try again.'
let service
let base
const client = () => createApi({ base })

beforeAll(async () => {
  service = await startService()
})
afterAll(() => service.close())

beforeEach(() => {
  localStorage.clear()
  base = service.origin + '/api/v1'
  createCatalogue({ stored: 'en' })
  vi.spyOn(page, 'reload').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

const notices = (level) => [...document.querySelectorAll(`.toast-note-${level}`)].map((node) => node.textContent.replace(/×$/, ''))
const answer = (status, body) => service.answerWith(() => ({ status, body: typeof body === 'string' ? body : JSON.stringify(body) }))

describe('what counts as success', () => {
  it.each([
    [{ state: 0 }, true],
    [{ state: '0' }, true],
    [{ state: null }, false],
    [{ state: '' }, false],
    [{ state: false }, false],
    [{}, false],
    [{ state: 1 }, false],
    ['0', false],
    [null, false],
  ])('%j: %s', (reply, expected) => {
    expect(succeeded(reply)).toBe(expected)
  })
})

describe('sending a code', () => {
  it.each([
    ['taken', 200, { state: 0, message: null }, 'success', 'SMS verification code sent successfully. Please check your messages.', false],
    ['refused', 200, { state: 5, message: 'Too often' }, 'warning', 'Too often', true],
    ['answered with a missing state', 200, { message: 'odd' }, 'warning', 'odd', true],
    ['failing', 500, '', 'warning', FAILED, true],
  ])('%s: the spinner goes, the notice shows, the wait starts only when taken', async (_, status, body, level, text, sendable) => {
    answer(status, body)
    const codes = useCodeSender(client())
    codes.send('phone', '13800138000', 'cid-1')
    expect(codes.sending.value).toBe(true)
    await vi.waitFor(() => expect(codes.sending.value).toBe(false))
    expect(notices(level)).toEqual([text])
    expect(codes.countdown.complete.value).toBe(sendable)
    codes.countdown.stop()
  })

  it('a request that reaches no service gives the button back with the warning', async () => {
    base = (await deadOrigin()) + '/api/v1'
    const codes = useCodeSender(client())
    codes.send('email', 'a@b.cd', 'cid-1')
    await vi.waitFor(() => expect(codes.sending.value).toBe(false))
    expect(notices('warning')).toEqual([FAILED])
  })

  it('ignores presses while a request is on its way', async () => {
    answer(200, { state: 0, message: null })
    const codes = useCodeSender(client())
    const before = service.requests.length
    codes.send('email', 'a@b.cd', 'cid-1')
    codes.send('email', 'a@b.cd', 'cid-1')
    await vi.waitFor(() => expect(codes.sending.value).toBe(false))
    expect(service.requests.length - before).toBe(1)
  })
})

describe('submitting an account form', () => {
  const router = { push: () => {} }

  it.each([
    ['failing', 500, '', [FAILED]],
    ['refused', 200, { state: 3, message: 'Wrong code' }, ['Wrong code']],
    ['losing the sign-in', 200, { state: 10002, message: 'expired' }, []],
  ])('%s gives the button back', async (_, status, body, warnings) => {
    const form = useAccountForm(client(), router)
    await vi.waitFor(() => expect(service.requests.some((entry) => entry.url.includes('/in/china'))).toBe(true))
    answer(status, body)
    form.submitWith(() => client().resetPassword('a@b.cd', '1234', 'abc123', form.cid))
    expect(form.busy.value).toBe(true)
    await vi.waitFor(() => expect(form.busy.value).toBe(false))
    // A lost sign-in reloads the page, which tells the user itself.
    expect(notices('warning').filter((text) => text !== 'Please login again.')).toEqual(warnings)
  })
})
