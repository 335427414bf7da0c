'use strict'
const { test, before, after, beforeEach } = require('node:test')
const assert = require('node:assert/strict')
const { setup } = require('../harness')
const { freshStorage, addAccount, pathname, setLanguage, storeToken } = require('../page-helpers')
const { issueToken } = require('../fake-service/state')
const { until } = require('../screens-helpers')

let env
let dave
before(async () => {
  env = await setup()
  dave = addAccount(env.fake, { name: 'dave', nickname: 'Dave', password: 'dave123', thumb: '/upload/d.jpg' })
  await env.open()
})
after(() => env && env.close())

beforeEach(async () => {
  env.fake.state.switches.signInState = null
  await freshStorage(env)
})

async function signedInAt(path, hoursAgo = 0) {
  await storeToken(env.page, issueToken(env.fake.state, dave), hoursAgo)
  await env.page.goto(env.url(path))
}

test('guarded screens without a token land on Login', async () => {
  for (const path of ['/', '/setting', '/history', '/convert']) {
    await env.page.goto(env.url(path))
    await env.page.waitForURL(env.url('/login'))
  }
})

test('a token stored 145 hours ago counts as absent; 143 hours ago still signs in', async () => {
  await signedInAt('/history', 145)
  await env.page.waitForURL(env.url('/login'))
  await signedInAt('/history', 143)
  await env.page.locator('.user-menu').waitFor()
  assert.equal(await pathname(env.page), '/history')
})

async function assertNotFoundShown(path) {
  await env.page.locator('.error-page').waitFor()
  const text = (await env.page.locator('#app').innerText()).trim()
  assert.match(text, /^404\b/)
  assert.equal(text.split('\n').length, 1)
  assert.equal(await pathname(env.page), path)
}

test('an unknown path reached inside the page shows the 404 placeholder without sign-in', async () => {
  await env.page.goto(env.url('/login'))
  await env.page.locator('.login-page').waitFor()
  await env.page.evaluate(() => {
    history.pushState({}, '', '/no/such/screen')
    window.dispatchEvent(new PopStateEvent('popstate', { state: {} }))
  })
  await assertNotFoundShown('/no/such/screen')
})

test('the side bar marks the current screen, and none when the path has a query', async () => {
  await signedInAt('/convert')
  await env.page.locator('.side-bar-entry.active').waitFor()
  assert.equal(await env.page.locator('.side-bar-entry.active').getAttribute('href'), '/convert')
  await env.page.goto(env.url('/?url=abc'))
  await env.page.locator('.side-bar-entry').first().waitFor()
  assert.equal(await env.page.locator('.side-bar-entry.active').count(), 0)
  await env.page.locator('.side-bar-entry[href="/history"]').click()
  await env.page.waitForURL(env.url('/history'))
  assert.equal(await env.page.locator('.side-bar-entry.active').getAttribute('href'), '/history')
})

test('an avatar path is loaded from one level above the API path', async () => {
  await signedInAt('/')
  await env.page.locator('.user-avatar').waitFor()
  const style = await env.page.locator('.user-avatar').getAttribute('style')
  assert.ok(style.includes(`${env.fake.origin}/api/v1/../upload/d.jpg`), style)
})

test('a reply with state 10002 clears storage, language included, and lands on Login', async () => {
  await setLanguage(env.page, 'cn')
  await signedInAt('/')
  await env.page.locator('.user-menu').waitFor()
  env.fake.state.switches.signInState = '10002'
  await env.page.goto(env.url('/history'))
  await env.page.waitForURL(env.url('/login'))
  await env.page.locator('.login-page').waitFor()
  assert.equal(await env.page.evaluate(() => localStorage.length), 0)
  // The language follows the browser again (en-US here).
  assert.equal((await env.page.locator('h2').first().textContent()).trim(), 'Login')
})

test('sign-out asks first, keeps the language and lands on Login', async () => {
  await setLanguage(env.page, 'cn')
  await signedInAt('/setting')
  await env.page.locator('.user-menu [data-bs-toggle=dropdown]').click()
  await env.page.locator('.user-exit').click()
  const dialog = env.page.locator('#modal-confirm')
  await dialog.waitFor({ state: 'visible' })
  assert.equal((await dialog.locator('.confirm-title').textContent()).trim(), '退出登录')
  assert.equal((await dialog.locator('.confirm-message').textContent()).trim(), '您确认要退出登录吗？')
  await dialog.locator('#btn-yes').click()
  await env.page.waitForURL(env.url('/login'))
  assert.deepEqual(await env.page.evaluate(() => Object.keys(localStorage)), ['LANG'])
  assert.equal(await env.page.evaluate(() => localStorage.getItem('LANG')), 'cn')
  assert.equal((await env.page.locator('h2').first().textContent()).trim(), '请您登录')
})

// A page that connected before signing in: its connections carry no token and
// receive nothing; signing in on the Login screen opens both again with the token.
test('signing in reopens both notification connections with the token; frames then arrive from each host, non-JSON dropped', async () => {
  const seen = env.fake.state.notifyConnections.length
  // The page hands frames to its job store alone, so they are watched where they
  // arrive (each connection of the page) and where a frame the page did not drop
  // would show (the job store's complaint about an unreadable one).
  const sockets = []
  const watchSocket = (socket) => {
    const entry = { host: new URL(socket.url()).hostname, payloads: [] }
    sockets.push(entry)
    socket.on('framereceived', ({ payload }) => {
      const packet = /^42(\[.*\])$/s.exec(String(payload))
      if (!packet) return
      const [name, body] = JSON.parse(packet[1])
      if (name === '/inform') entry.payloads.push(body)
    })
  }
  const complaints = []
  const watchConsole = (message) => {
    if (message.type() === 'error' && message.text().includes('unreadable')) complaints.push(message.text())
  }
  env.page.on('websocket', watchSocket)
  env.page.on('console', watchConsole)
  try {
    await framesAfterSignIn(seen, sockets)
  } finally {
    env.page.off('websocket', watchSocket)
    env.page.off('console', watchConsole)
  }
  assert.deepEqual(complaints, [])
})

async function framesAfterSignIn(seen, sockets) {
  await env.page.goto(env.url('/login'))
  // Both notification hosts are names of the one fake: wait for both connections.
  // Connections of earlier tests' pages may take a moment to go.
  await until(() => env.fake.notify.count() >= 2 && env.fake.notify.countOf() === 0, 'both connections, without a token')
  const before = env.fake.state.notifyConnections.slice(seen)
  assert.ok(before.length >= 2 && before.every((entry) => entry.token === ''), JSON.stringify(before))

  await env.page.fill('input[name=name]', 'dave')
  await env.page.fill('input[name=password]', 'dave123')
  await env.page.click('.login-submit')
  await env.page.waitForURL(env.url('/'))
  await until(() => env.fake.notify.countOf('dave') >= 2, 'both connections with the token')
  const token = await env.page.evaluate(() => JSON.parse(localStorage.getItem('XTOKEN')).value)
  const bound = env.fake.state.notifyConnections.slice(seen).filter((entry) => entry.owner === 'dave')
  assert.ok(bound.length >= 2 && bound.every((entry) => entry.token === token))
  // The connections made before the sign-in are closed, not left beside the new ones.
  await until(() => env.fake.notify.count() === env.fake.notify.countOf('dave'), 'the tokenless connections closed')

  const first = JSON.stringify({ method: 'progress', jobId: '123456789012345678', key: '720p', result: 42 })
  env.fake.notify(first, 'dave')
  env.fake.notify('not json {', 'dave')
  env.fake.notify({ method: 'object, not text' }, 'dave')
  const last = JSON.stringify({ method: 'success', jobId: '123456789012345678' })
  env.fake.notify(last, 'dave')
  const texts = () => sockets.flatMap((entry) => entry.payloads).filter((body) => typeof body === 'string')
  await until(() => texts().filter((text) => text === last).length >= 2, 'the last frame from both hosts')
  const hosts = sockets.filter((entry) => entry.payloads.includes(last)).map((entry) => entry.host)
  assert.deepEqual(hosts.sort(), ['127.0.0.1', 'localhost'])
  const frames = texts().filter((text) => {
    try {
      JSON.parse(text)
      return true
    } catch {
      return false
    }
  })
  assert.deepEqual([...frames].sort(), [first, first, last, last].sort())
  // One turn of the page's task queue, so the frames that came are read before
  // the complaints are looked at.
  await env.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)))
}

test('a page loaded while signed in connects with its token at once', async () => {
  const seen = env.fake.state.notifyConnections.length
  await signedInAt('/history')
  await env.page.locator('.user-menu').waitFor()
  await until(() => env.fake.notify.countOf('dave') >= 2, 'both connections with the token')
  const token = await env.page.evaluate(() => JSON.parse(localStorage.getItem('XTOKEN')).value)
  const made = env.fake.state.notifyConnections.slice(seen).filter((entry) => entry.token === token)
  assert.ok(made.length >= 2, `${made.length} connections with the token`)
})
