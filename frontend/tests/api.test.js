import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApi } from '../src/api/index.js'
import { page, session, signedIn } from '../src/services/auth.js'
import { createCatalogue } from '../src/i18n/index.js'
import { guid, formatTime, encodeBase64 } from '../src/services/helpers.js'
import { toast } from '../src/composables/useToast.js'
import { NETWORK_ERROR } from '../src/api/http.js'
import { startService, deadOrigin } from './support/service.js'

const HOUR = 3600 * 1000
let service
let base
const client = () => createApi({ base, appId: '7788' })

beforeAll(async () => {
  service = await startService()
})
afterAll(() => service.close())

beforeEach(() => {
  localStorage.clear()
  service.requests.length = 0
  base = service.origin + '/api/v1'
  createCatalogue({ stored: 'cn' })
  service.answerWith(() => ({ status: 200, body: JSON.stringify({ state: 0, message: 'ok' }) }))
})

afterEach(() => {
  vi.useRealTimers()
  document.body.innerHTML = ''
})

function storeTokenAged(token, hours) {
  localStorage.setItem('XTOKEN', JSON.stringify({ value: token, timestamp: Date.now() - hours * HOUR }))
}

describe('service client requests', () => {
  it.each([
    ['/client/customer/job/get?id=5', '/api/v1/client/customer/job/get?id=5&app=7788&lang=cn'],
    ['/client/customer/get/info', '/api/v1/client/customer/get/info?app=7788&lang=cn'],
  ])('GET %s goes to the API base with app and lang', async (path, expected) => {
    await client().http.get(path)
    expect(service.requests[0].method).toBe('GET')
    expect(service.requests[0].url).toBe(expected)
  })

  it('GET of a full address keeps it and still adds identification', async () => {
    await client().http.get(`${service.origin}/video_parse/download/vtt?url=aGk=`)
    expect(service.requests[0].url).toBe('/video_parse/download/vtt?url=aGk=&app=7788&lang=cn')
  })

  it('GET carries the stored language code, whatever it is', async () => {
    createCatalogue({ stored: 'fr' })
    await client().http.get('/x')
    expect(service.requests[0].url).toBe('/api/v1/x?app=7788&lang=fr')
  })

  it('POST sends fields in order with the null rules, then lang and app, and no query', async () => {
    await client().http.post('/client/customer/login', { a: null, b: 'null', c: 0, d: undefined, e: true, f: 12, g: 'text' })
    const request = service.requests[0]
    expect(request.method).toBe('POST')
    expect(request.url).toBe('/api/v1/client/customer/login')
    expect(request.headers['content-type']).toMatch(/^multipart\/form-data; boundary=/)
    expect(request.fields).toEqual([
      ['a', ''],
      ['b', ''],
      ['c', '0'],
      ['d', ''],
      ['e', 'true'],
      ['f', '12'],
      ['g', 'text'],
      ['lang', 'cn'],
      ['app', '7788'],
    ])
  })

  it("POST keeps a caller's own lang field first", async () => {
    createCatalogue({ stored: 'en' })
    await client().http.post('/client/customer/signup', { email: 'a@b.cd', lang: 'cn' })
    expect(service.requests[0].fields).toEqual([
      ['email', 'a@b.cd'],
      ['lang', 'cn'],
      ['lang', 'en'],
      ['app', '7788'],
    ])
  })

  it('POST sends a file as a file part', async () => {
    const file = new File(['hello'], 'hello.txt', { type: 'text/plain' })
    await client().http.post('/upload', { file })
    expect(service.requests[0].fields[0]).toEqual(['file', { file: 'hello.txt', content: 'hello' }])
  })

  it('sends the bearer token while one is stored, and none without', async () => {
    const api = client()
    await api.http.get('/a')
    session.set('XTOKEN', 'tok-1')
    await api.http.get('/b')
    await api.http.post('/c', {})
    expect(service.requests[0].headers.authorization).toBeUndefined()
    expect(service.requests[1].headers.authorization).toBe('Bearer tok-1')
    expect(service.requests[2].headers.authorization).toBe('Bearer tok-1')
  })
})

describe('service client replies', () => {
  it('resolves a 200 JSON reply with the parsed envelope, whatever its state', async () => {
    service.answerWith(() => ({ status: 200, body: JSON.stringify({ state: 3, message: 'refused' }) }))
    await expect(client().http.get('/x')).resolves.toEqual({ state: 3, message: 'refused' })
  })

  it('resolves a 200 plain-text reply with the text unchanged', async () => {
    service.answerWith(() => ({ status: 200, type: 'text/plain', body: 'SUCCESS' }))
    await expect(client().http.get('/merge')).resolves.toBe('SUCCESS')
    await expect(client().http.post('/merge', {})).resolves.toBe('SUCCESS')
  })

  it('rejects a non-200 reply with the request object', async () => {
    service.answerWith(() => ({ status: 500, body: '{"state":0}' }))
    const failure = await client().http.get('/x').catch((err) => err)
    expect(failure).toBeInstanceOf(XMLHttpRequest)
    expect(failure.status).toBe(500)
  })

  it('rejects with "Network Error" when no reply comes', async () => {
    base = (await deadOrigin()) + '/api/v1'
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    await expect(client().http.get('/x')).rejects.toBe(NETWORK_ERROR)
    await expect(client().http.post('/x', {})).rejects.toBe(NETWORK_ERROR)
    expect(logged).toHaveBeenCalledTimes(1)
    logged.mockRestore()
  })

  it.each([['10002'], [10005], [10002], ['10005']])('state %j clears all storage, rejects and reloads into sign-in', async (state) => {
    service.answerWith(() => ({ status: 200, body: JSON.stringify({ state, message: 'expired' }) }))
    localStorage.setItem('LANG', 'cn')
    const api = client()
    session.set('XTOKEN', 'tok')
    const reloads = vi.spyOn(page, 'reload').mockImplementation(() => {})
    vi.useFakeTimers({ toFake: ['setTimeout'] })
    const failure = await api.http.get('/client/customer/get/info').catch((err) => err)
    expect(failure).toBeInstanceOf(XMLHttpRequest)
    expect(localStorage.length).toBe(0)
    expect(reloads).not.toHaveBeenCalled()
    vi.advanceTimersByTime(300)
    expect(reloads).toHaveBeenCalledTimes(1)
    expect(document.querySelector('.toast-note-warning').textContent).toContain('请您重新登录')
    reloads.mockRestore()
  })
})

describe('session store', () => {
  it('uses a token stored 143 hours ago and drops one stored 145 hours ago', () => {
    storeTokenAged('young', 143)
    expect(signedIn()).toBe('young')
    storeTokenAged('old', 145)
    expect(signedIn()).toBeUndefined()
    expect(localStorage.getItem('XTOKEN')).toBeNull()
  })

  it('keeps any JSON value with the time of storing', () => {
    const before = Date.now()
    session.set('CUSTOMER', { id: 7, name: 'n' })
    const stored = JSON.parse(localStorage.getItem('CUSTOMER'))
    expect(stored.value).toEqual({ id: 7, name: 'n' })
    expect(stored.timestamp).toBeGreaterThanOrEqual(before)
    expect(session.get('CUSTOMER')).toEqual({ id: 7, name: 'n' })
    expect(session.hours).toBe(144)
  })

  it('isInChina calls back with the reply message', async () => {
    service.answerWith(() => ({ status: 200, body: JSON.stringify({ state: 0, message: true }) }))
    const answer = await new Promise((resolve) => client().isInChina(resolve))
    expect(answer).toBe(true)
    expect(service.requests[0].url).toBe('/api/v1/client/customer/in/china?app=7788&lang=cn')
  })
})

describe('helpers', () => {
  it('guid gives 18 decimal digits, the first possibly 0', () => {
    const ids = Array.from({ length: 2000 }, () => guid())
    for (const id of ids) expect(id).toMatch(/^\d{18}$/)
    expect(ids.some((id) => id.startsWith('0'))).toBe(true)
  })

  it('guid draws every digit uniformly', () => {
    const counts = new Array(10).fill(0)
    const draws = 20000
    for (let i = 0; i < draws; i++) for (const digit of guid()) counts[Number(digit)]++
    const expected = (draws * 18) / 10
    const chiSquare = counts.reduce((sum, count) => sum + (count - expected) ** 2 / expected, 0)
    // 9 degrees of freedom: 33.72 is the 0.9999 quantile, so a fair source fails one run in 10,000.
    expect(chiSquare).toBeLessThan(33.72)
  })

  it('guid maps low nibbles through "1234567890" from the last byte back, skipping 10..15', () => {
    const bytes = new Uint8Array(44)
    // last byte first: nibble 0 -> "1", 9 -> "0", 10..15 skipped
    const nibbles = [0, 15, 9, 10, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 2, 3, 4, 5, 6, 7]
    nibbles.forEach((n, i) => (bytes[43 - i] = 0xa0 | n))
    expect(guid((target) => (target.set(bytes), target))).toBe('102345678912345678')
  })

  it.each([
    [0, '00:00:00'],
    [59.5, '00:00:59'],
    [59.2, '00:00:59'],
    [61, '00:01:01'],
    [3725, '01:02:05'],
    [3599.9, '00:59:59'],
    [360000, '100:00:00'],
  ])('formatTime(%j) is %j', (seconds, text) => expect(formatTime(seconds)).toBe(text))

  it.each([
    ['', ''],
    ['é', 'w6k='],
    ['hello', 'aGVsbG8='],
    ['中文', '5Lit5paH'],
    ['ab?>', 'YWI/Pg=='],
  ])('encodeBase64(%j) is %j', (text, base64) => expect(encodeBase64(text)).toBe(base64))
})

describe('notices', () => {
  it.each([
    ['<b>Done</b>', 'Done'],
    ['a &amp; b &lt;c&gt;', 'a & b <c>'],
    ['<img src=x onerror="window.hit=1">shown', 'shown'],
    ['<script>window.hit=1</script>', ''],
    ['plain', 'plain'],
  ])('shows %j as the plain text %j and inserts no markup', (input, shown) => {
    const note = toast.warning(input)
    expect(note.querySelector('.toast-note-text').textContent).toBe(shown)
    expect(note.querySelector('.toast-note-text').children).toHaveLength(0)
    expect(window.hit).toBeUndefined()
  })

  it('closes after 3 seconds unless told to stay', () => {
    vi.useFakeTimers()
    const closing = toast.success('one')
    const staying = toast.error('two', false)
    vi.advanceTimersByTime(2999)
    expect(closing.isConnected).toBe(true)
    vi.advanceTimersByTime(1)
    expect(closing.isConnected).toBe(false)
    vi.advanceTimersByTime(60000)
    expect(staying.isConnected).toBe(true)
    staying.querySelector('.toast-note-close').click()
    expect(staying.isConnected).toBe(false)
  })

  it.each([
    ['warning', 'rgb(247, 103, 7)'],
    ['success', 'rgb(47, 179, 68)'],
    ['error', 'rgb(214, 57, 57)'],
  ])('a %s notice has its colour', (level, colour) => {
    expect(toast[level]('x').style.background).toBe(colour)
  })
})
