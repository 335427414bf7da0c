'use strict'
const { test, before, after, beforeEach } = require('node:test')
const assert = require('node:assert/strict')
const { setup } = require('../harness')
const { freshStorage, addAccount, requestsTo, setLanguage } = require('../page-helpers')
const { issueToken } = require('../fake-service/state')

let env
let carol
before(async () => {
  env = await setup()
  carol = addAccount(env.fake, { name: 'carol', nickname: 'Carol', password: 'old123', email: 'carol@example.com', mobile: '13900001111' })
  await env.open()
})
after(() => env && env.close())

beforeEach(async () => {
  env.fake.state.switches.inChina = false
  env.fake.state.switches.failures = {}
  await freshStorage(env)
})

async function openForgot(lang) {
  await setLanguage(env.page, lang)
  await env.page.goto(env.url('/forgot'))
  await env.page.locator('.forgot-page').waitFor()
}

async function userMenuName() {
  await env.page.locator('.user-menu [data-bs-toggle=dropdown]').click()
  return (await env.page.locator('.user-menu .user-name').textContent()).trim()
}

test('a password reset by e-mail signs the user in on "/"', async () => {
  await openForgot('en')
  await env.screenshot('forgot', 'en')
  await env.page.fill('input[name=name]', 'carol@example.com')
  await env.page.locator('.send-code').click()
  await env.page.locator('.toast-note-success', { hasText: 'Email verification code sent successfully.' }).waitFor()
  const sent = requestsTo(env.fake, '/client/customer/send/mail/code').at(-1)
  assert.deepEqual(sent.fields.map(([name]) => name), ['email', 'cid', 'lang', 'app'])
  assert.equal(sent.fields[0][1], 'carol@example.com')

  const { code } = env.fake.state.codes.get('carol@example.com')
  await env.page.fill('input[name=code]', code)
  await env.page.fill('input[name=password]', 'new456')
  await env.page.click('.forgot-submit')
  await env.page.waitForURL(env.url('/'))
  assert.equal(await userMenuName(), 'Carol')
  assert.equal(carol.password, 'new456')

  const reset = requestsTo(env.fake, '/client/customer/reset/password').at(-1)
  assert.deepEqual(reset.fields, [
    ['name', 'carol@example.com'],
    ['code', code],
    ['password', 'new456'],
    ['cid', sent.fields[1][1]],
    ['lang', 'en'],
    ['app', '20240726'],
  ])
})

test('a reset that gets no answer gives the button back with a warning', async () => {
  await openForgot('en')
  await env.page.fill('input[name=name]', 'carol@example.com')
  await env.page.fill('input[name=code]', '123456')
  await env.page.fill('input[name=password]', 'new789')
  const password = carol.password
  env.fake.state.switches.failures = { '/client/customer/reset/password': 'drop' }
  await env.page.click('.forgot-submit')
  await env.page.locator('.toast-note-warning', { hasText: 'The request failed. Please check your network connection and try again.' }).waitFor()
  await env.page.waitForFunction(() => !document.querySelector('.forgot-submit').disabled)
  assert.equal(await env.page.locator('.forgot-submit .spinner-border').count(), 0)
  assert.equal(carol.password, password)
})

test('in phone mode the one address field keeps its text and sends it as mobile', async () => {
  env.fake.state.switches.inChina = true
  await openForgot('cn')
  await env.page.locator('.mode-tip', { hasText: '输入您的登录手机号' }).waitFor()
  await env.screenshot('forgot', 'cn')
  await env.page.fill('input[name=name]', '13900001111')
  await env.page.click('.mode-switch')
  await env.page.locator('.mode-tip', { hasText: '输入您的登录邮箱' }).waitFor()
  assert.equal(await env.page.inputValue('input[name=name]'), '13900001111')
  await env.page.click('.mode-switch')
  await env.page.locator('.send-code').click()
  await env.page.locator('.toast-note-success', { hasText: '成功发送短信验证码' }).waitFor()
  const sent = requestsTo(env.fake, '/client/customer/send/sms/code').at(-1)
  assert.deepEqual(sent.fields.slice(0, 1), [['mobile', '13900001111']])
  assert.equal(await env.page.locator('.send-code').isDisabled(), true)
})

test('the Google return with a token signs in; without one it leads to Login', async () => {
  const token = issueToken(env.fake.state, carol)
  await env.page.goto(env.url(`/google?token=${encodeURIComponent(token)}`))
  await env.page.waitForURL(env.url('/'))
  assert.equal(await env.page.evaluate(() => JSON.parse(localStorage.getItem('XTOKEN')).value), token)
  assert.equal(await userMenuName(), 'Carol')

  await env.page.evaluate(() => localStorage.clear())
  await env.page.goto(env.url('/google'))
  await env.page.waitForURL(env.url('/login'))
  assert.equal(await env.page.evaluate(() => localStorage.getItem('XTOKEN')), null)
})

test("the service's Google redirect brings the web view back to /google with a token", async () => {
  await env.page.goto(`${env.fake.apiBase}/client/customer/google/login/iframe?code=x&state=${env.origin}&account=carol`)
  await env.page.waitForURL(env.url('/'))
  assert.match(await env.page.evaluate(() => JSON.parse(localStorage.getItem('XTOKEN')).value), /^tok-/)
})
