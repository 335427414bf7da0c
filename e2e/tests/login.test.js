'use strict'
const { test, before, after, beforeEach } = require('node:test')
const assert = require('node:assert/strict')
const { setup } = require('../harness')
const { clearToasts, freshStorage, addAccount, pathname, requestsTo, setLanguage } = require('../page-helpers')

let env
before(async () => {
  env = await setup()
  addAccount(env.fake, { name: 'alice', nickname: 'Ally', password: 'abc123', thumb: '' })
  addAccount(env.fake, { name: 'bob', nickname: '', password: 'bob456' })
  await env.open()
})
after(() => env && env.close())

beforeEach(async () => {
  env.fake.state.switches.inChina = false
  env.fake.state.switches.refusals = {}
  env.fake.state.switches.failures = {}
  await freshStorage(env)
})

async function openLogin(lang = 'en') {
  await setLanguage(env.page, lang)
  await env.page.goto(env.url('/login'))
  await env.page.locator('.login-page').waitFor()
}

async function signIn(name, password) {
  await env.page.fill('input[name=name]', name)
  await env.page.fill('input[name=password]', password)
  await env.page.click('.login-submit')
}

async function shownName() {
  await env.page.locator('.user-menu [data-bs-toggle=dropdown]').click()
  const name = env.page.locator('.user-menu .user-name')
  await name.waitFor({ state: 'visible' })
  return name.textContent()
}

test('first visit lands on Login', async () => {
  await env.page.goto(env.url('/'))
  await env.page.waitForURL(env.url('/login'))
  assert.equal(await env.page.title(), 'Zuva')
})

test('password sign-in reaches "/" and the user menu shows the nickname', async () => {
  await openLogin()
  await signIn('alice', 'abc123')
  await env.page.waitForURL(env.url('/'))
  assert.equal((await shownName()).trim(), 'Ally')
  const login = requestsTo(env.fake, '/client/customer/login').at(-1)
  assert.deepEqual(login.fields, [['name', 'alice'], ['password', 'abc123'], ['lang', 'en'], ['app', '20240726']])
  const info = requestsTo(env.fake, '/client/customer/get/info').at(-1)
  assert.match(info.headers.authorization, /^Bearer tok-/)
  assert.deepEqual(info.query, { app: '20240726', lang: 'en' })
})

test('a customer without a nickname is shown by name', async () => {
  await openLogin()
  await signIn('bob', 'bob456')
  await env.page.waitForURL(env.url('/'))
  assert.equal((await shownName()).trim(), 'bob')
})

test('a refused sign-in shows the service message as plain text and keeps the form', async () => {
  await openLogin()
  await signIn('alice', 'wrong1')
  const note = env.page.locator('.toast-note-warning').last()
  await note.waitFor()
  assert.equal(await note.locator('.toast-note-text').textContent(), 'Wrong account name or password.')
  assert.equal(await pathname(env.page), '/login')
  assert.equal(await env.page.inputValue('input[name=name]'), 'alice')
  assert.equal(await env.page.isDisabled('.login-submit'), false)

  env.fake.state.switches.refusals = { '/client/customer/login': 'Closed for <b>maintenance</b>' }
  await env.page.click('.login-submit')
  await env.page.locator('.toast-note-text', { hasText: 'Closed for maintenance' }).waitFor()
})

test('a sign-in that fails or gets no answer gives the button back with a warning', async () => {
  await openLogin()
  for (const failure of [500, 'drop']) {
    env.fake.state.switches.failures = { '/client/customer/login': failure }
    await clearToasts(env.page)
    await signIn('alice', 'abc123')
    await env.page.locator('.toast-note-warning', { hasText: 'The request failed. Please check your network connection and try again.' }).waitFor()
    await env.page.waitForFunction(() => !document.querySelector('.login-submit').disabled)
    assert.equal(await env.page.locator('.login-submit .spinner-border').count(), 0)
    assert.equal(await pathname(env.page), '/login')
  }
  // The button given back works.
  env.fake.state.switches.failures = {}
  await env.page.click('.login-submit')
  await env.page.waitForURL(env.url('/'))
})

test('the in-China answer switches the layout between WeChat QR and Google', async () => {
  env.fake.state.switches.inChina = true
  await openLogin()
  await env.page.locator('.login-china #login_container').waitFor()
  assert.equal(await env.page.locator('.google-signin').count(), 0)
  await env.screenshot('login-china', 'en')
  await openLogin('cn')
  await env.page.locator('.login-china #login_container').waitFor()
  await env.screenshot('login-china', 'cn')

  env.fake.state.switches.inChina = false
  await openLogin()
  await env.page.locator('.login-abroad .google-signin').waitFor()
  assert.equal(await env.page.locator('#login_container').count(), 0)
  await env.screenshot('login', 'en')
  await openLogin('cn')
  await env.page.locator('.google-signin').waitFor()
  assert.match(await env.page.locator('.google-signin').textContent(), /使用 Google 账号登录/)
  await env.screenshot('login', 'cn')
})

// Stand-ins for WeChat's widget script and its QR frame. The widget builds the QR
// frame from its options inside the element they name; a scan (here a press in
// the frame) sends the frame on to the return address with a code and the state.
const WECHAT_SCRIPT = `window.WxLogin = function (options) {
  const query = new URLSearchParams({
    appid: options.appid, scope: options.scope, redirect_uri: options.redirect_uri, state: options.state,
    login_type: 'jssdk', self_redirect: String(options.self_redirect), style: options.style,
    fast_login: String(options.fast_login), stylelite: String(options.stylelite),
  })
  const frame = document.createElement('iframe')
  frame.src = 'https://open.weixin.qq.com/connect/qrconnect?' + query
  document.getElementById(options.id).appendChild(frame)
}`
const WECHAT_QR_PAGE = `<!DOCTYPE html><button class="scan">scan</button><script>
  document.querySelector('.scan').onclick = () => {
    const asked = new URLSearchParams(location.search)
    location.href = asked.get('redirect_uri') + '?code=alice&state=' + encodeURIComponent(asked.get('state'))
  }
</script>`

test('the WeChat widget is built from its options, and its return frame signs in only from the service origin', async () => {
  const page = env.page
  const scripts = []
  const frames = []
  await page.route('https://res.wx.qq.com/**', (route) => {
    scripts.push(route.request().url())
    return route.fulfill({ status: 200, contentType: 'text/javascript', body: WECHAT_SCRIPT })
  })
  await page.route('https://open.weixin.qq.com/**', (route) => {
    frames.push(new URL(route.request().url()))
    return route.fulfill({ status: 200, contentType: 'text/html', body: WECHAT_QR_PAGE })
  })
  // The browser keeps an internet page's frame from going on to a loopback address
  // unless the person allows it; the service the frame returns to runs on 127.0.0.1 here.
  await env.context.grantPermissions(['local-network-access'])
  try {
    env.fake.state.switches.inChina = true
    await openLogin()
    const qr = page.frameLocator('.login-china #login_container iframe')
    await qr.locator('.scan').waitFor()
    assert.deepEqual(scripts, ['https://res.wx.qq.com/connect/zh_CN/htmledition/js/wxLogin.js'])
    assert.equal(frames.length, 1)
    assert.equal(frames[0].pathname, '/connect/qrconnect')
    assert.deepEqual(Object.fromEntries(frames[0].searchParams), {
      appid: 'wx-test-app',
      scope: 'snsapi_login',
      redirect_uri: `${env.fake.origin}/api/v1/client/customer/login/weixin/iframe`,
      state: '20240726',
      login_type: 'jssdk',
      self_redirect: 'true',
      style: 'white',
      fast_login: 'true',
      stylelite: '1',
    })

    // A message from the page's own origin is not the service's: ignored.
    // Messages arrive in order, so once the marker is in the forged one was handled.
    const stored = await page.evaluate(
      () =>
        new Promise((resolve) => {
          window.addEventListener('message', (event) => {
            if (event.data === 'marker') resolve(localStorage.getItem('XTOKEN'))
          })
          window.postMessage(JSON.stringify({ state: 0, message: 'forged' }), '*')
          window.postMessage('marker', '*')
        }),
    )
    assert.equal(stored, null)

    // The person scans: the frame goes to the service's return page, which posts a real token.
    await qr.locator('.scan').click()
    await page.waitForURL(env.url('/'))
    const token = await page.evaluate(() => JSON.parse(localStorage.getItem('XTOKEN')).value)
    assert.match(token, /^tok-/)
    const returned = requestsTo(env.fake, '/client/customer/login/weixin/iframe').at(-1)
    assert.deepEqual(returned.query, { code: 'alice', state: '20240726' })
    assert.equal((await shownName()).trim(), 'Ally')
  } finally {
    await page.unroute('https://res.wx.qq.com/**')
    await page.unroute('https://open.weixin.qq.com/**')
    await env.context.clearPermissions()
  }
})

test('the Google button leaves for Google with the return address and the page origin', async () => {
  let asked = null
  await env.page.route('https://accounts.google.com/**', (route) => {
    asked = route.request().url()
    return route.fulfill({ status: 200, contentType: 'text/html', body: '<p>google</p>' })
  })
  await openLogin()
  await env.page.click('.google-signin')
  await env.page.waitForURL('https://accounts.google.com/**')
  await env.page.unroute('https://accounts.google.com/**')
  const url = new URL(asked)
  assert.equal(url.pathname, '/o/oauth2/v2/auth')
  assert.deepEqual([...url.searchParams.keys()], [
    'scope', 'access_type', 'include_granted_scopes', 'response_type', 'state', 'redirect_uri', 'client_id',
  ])
  assert.equal(url.searchParams.get('scope'),
    'https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile')
  assert.equal(url.searchParams.get('state'), env.origin)
  assert.equal(url.searchParams.get('redirect_uri'), `${env.fake.origin}/api/v1/client/customer/google/login/iframe`)
  assert.equal(url.searchParams.get('client_id'), 'test-client.apps.googleusercontent.com')
  await env.page.goto(env.url('/login'))
})

test('a signed-in user opening an account screen goes straight to "/"', async () => {
  await openLogin()
  await signIn('alice', 'abc123')
  await env.page.waitForURL(env.url('/'))
  for (const screen of ['/login', '/register', '/forgot']) {
    await env.page.goto(env.url(screen))
    await env.page.waitForURL(env.url('/'))
  }
})
