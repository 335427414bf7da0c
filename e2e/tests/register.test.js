'use strict'
const { test, before, after, beforeEach } = require('node:test')
const assert = require('node:assert/strict')
const { setup } = require('../harness')
const { clearToasts, freshStorage, requestsTo, setLanguage } = require('../page-helpers')

let env
before(async () => {
  env = await setup()
  await env.open()
})
after(() => env && env.close())

beforeEach(async () => {
  env.fake.state.switches.inChina = false
  env.fake.state.switches.refusals = {}
  env.fake.state.switches.failures = {}
  await freshStorage(env)
})

async function openRegister(lang) {
  await setLanguage(env.page, lang)
  await env.page.goto(env.url('/register'))
  await env.page.locator('.register-page').waitFor()
  // The mode settles once the in-China answer is in.
  await env.page.waitForFunction(
    (count) => window.performance.getEntriesByType('resource').filter((e) => e.name.includes('/in/china')).length >= count,
    1,
  )
}

const sendButton = () => env.page.locator('.send-code')

async function finishForm(address) {
  const { code } = env.fake.state.codes.get(address)
  await env.page.fill('input[name=code]', code)
  await env.page.fill('input[name=password]', 'abc123')
  await env.page.check('.terms-box')
  await env.page.click('.register-submit')
  await env.page.waitForURL(env.url('/'))
  const token = await env.page.evaluate(() => JSON.parse(localStorage.getItem('XTOKEN')).value)
  assert.match(token, /^tok-/)
  return code
}

test('register in e-mail mode: send-code only for a valid address, no countdown, lang "cn" first', async () => {
  await openRegister('en')
  await env.page.locator('input[name=email]').waitFor()
  await env.screenshot('register', 'en')

  await env.page.fill('input[name=email]', 'a.b@example.com')
  await env.page.locator('input[name=email]').blur()
  await env.page.locator('.address-block .field-error', { hasText: '* Invalid Email address' }).waitFor()
  assert.equal(await sendButton().count(), 0)

  await env.page.fill('input[name=email]', 'new@example.com')
  await sendButton().waitFor()
  await sendButton().click()
  await env.page.locator('.toast-note-success', { hasText: 'Email verification code sent successfully.' }).waitFor()
  assert.equal(await sendButton().isDisabled(), false)
  assert.doesNotMatch(await sendButton().textContent(), /\(\d+\)/)
  await sendButton().click()
  await env.page.waitForFunction(() => document.querySelectorAll('.toast-note-success').length >= 2)
  const codeRequests = requestsTo(env.fake, '/client/customer/send/mail/code')
  assert.equal(codeRequests.length, 2)
  const [, cidField] = codeRequests[0].fields
  assert.equal(codeRequests[0].fields[0][1], 'new@example.com')
  assert.match(cidField[1], /^\d{18}$/)

  const code = await finishForm('new@example.com')
  const signup = requestsTo(env.fake, '/client/customer/signup').at(-1)
  assert.deepEqual(signup.fields, [
    ['email', 'new@example.com'],
    ['code', code],
    ['password', 'abc123'],
    ['terms', 'true'],
    ['cid', cidField[1]],
    ['lang', 'cn'],
    ['lang', 'en'],
    ['app', '20240726'],
  ])
})

test('register in phone mode: the in-China answer picks phone, send-code counts down', async () => {
  env.fake.state.switches.inChina = true
  await openRegister('cn')
  await env.page.locator('input[name=mobile]').waitFor()
  await env.screenshot('register', 'cn')

  await env.page.fill('input[name=mobile]', '1381234567')
  await env.page.locator('input[name=mobile]').blur()
  await env.page.locator('.address-block .field-error', { hasText: '* 不是有效的手机号' }).waitFor()
  assert.equal(await sendButton().count(), 0)

  await env.page.fill('input[name=mobile]', '13812345678')
  await sendButton().waitFor()
  assert.equal(await sendButton().isDisabled(), false)
  await sendButton().click()
  await env.page.locator('.toast-note-success', { hasText: '成功发送短信验证码，请注意查收' }).waitFor()
  assert.equal(await sendButton().isDisabled(), true)
  const remaining = /发送验证码\((\d+)\)/.exec(await sendButton().textContent())
  assert.ok(remaining && Number(remaining[1]) >= 1 && Number(remaining[1]) <= 60, 'the countdown shows its seconds')
  const sms = requestsTo(env.fake, '/client/customer/send/sms/code').at(-1)
  assert.deepEqual(sms.fields.map(([name]) => name), ['mobile', 'cid', 'lang', 'app'])
  assert.equal(sms.fields[0][1], '13812345678')

  await finishForm('13812345678')
  const signup = requestsTo(env.fake, '/client/customer/signup').at(-1)
  assert.deepEqual(signup.fields.map(([name]) => name), ['mobile', 'code', 'password', 'terms', 'cid', 'lang', 'lang', 'app'])
  assert.deepEqual(signup.fields.filter(([name]) => name === 'lang').map(([, value]) => value), ['cn', 'cn'])
})

test('the mode switch swaps the address field and the switch label', async () => {
  await openRegister('en')
  await env.page.locator('input[name=email]').waitFor()
  await env.page.click('.mode-switch')
  await env.page.locator('input[name=mobile]').waitFor()
  assert.equal(await env.page.locator('input[name=email]').count(), 0)
  assert.match(await env.page.locator('.mode-switch').textContent(), /Switch Email/)
})

test('the agreement dialog opens in the current language and its buttons do not tick the box', async () => {
  for (const [lang, title, date] of [['en', 'User Privacy', /26 July 2024/], ['cn', '会员协议', /2024年7月26日/]]) {
    await openRegister(lang)
    await env.page.click('.privacy-link')
    const dialog = env.page.locator('#modal-privacy')
    await dialog.waitFor({ state: 'visible' })
    assert.equal((await dialog.locator('.modal-title').textContent()).trim(), title)
    assert.match(await dialog.locator('.modal-body').textContent(), date)
    await env.screenshot('privacy', lang)
    await dialog.locator('.privacy-yes').click()
    await dialog.waitFor({ state: 'hidden' })
    assert.equal(await env.page.isChecked('.terms-box'), false)
  }
})

test('a form with an unticked box or a letters-only password is not sent', async () => {
  await openRegister('en')
  await env.page.fill('input[name=email]', 'other@example.com')
  await env.page.fill('input[name=code]', '123456')
  await env.page.fill('input[name=password]', 'abcdef')
  const before = requestsTo(env.fake, '/client/customer/signup').length
  await env.page.click('.register-submit')
  await env.page.locator('.password-block .field-error', { hasText: '* The password must be 6-18 characters long' }).waitFor()
  assert.equal(await env.page.locator('.terms-box.is-invalid').count(), 1)
  assert.equal(requestsTo(env.fake, '/client/customer/signup').length, before)
})

test('a refused registration shows the service message and keeps the form filled', async () => {
  await openRegister('en')
  await env.page.fill('input[name=email]', 'late@example.com')
  await env.page.fill('input[name=code]', '000000')
  await env.page.fill('input[name=password]', 'abc123')
  await env.page.check('.terms-box')
  await env.page.click('.register-submit')
  // Sign-up names Chinese as its first language, which the service follows.
  await env.page.locator('.toast-note-warning', { hasText: '验证码错误或已过期。' }).waitFor()
  assert.equal(await env.page.inputValue('input[name=email]'), 'late@example.com')
})

test('a refused code starts no countdown, and a failing registration gives the button back with a warning', async () => {
  env.fake.state.switches.inChina = true
  await openRegister('en')
  await env.page.locator('input[name=mobile]').waitFor()
  await env.page.fill('input[name=mobile]', '13812345600')
  env.fake.state.switches.refusals = { '/client/customer/send/sms/code': 'Too many codes today' }
  await sendButton().click()
  await env.page.locator('.toast-note-warning', { hasText: 'Too many codes today' }).waitFor()
  await env.page.waitForFunction(() => !document.querySelector('.send-code .spinner-border'))
  assert.equal(await sendButton().isDisabled(), false)
  assert.doesNotMatch(await sendButton().textContent(), /\(\d+\)/)

  env.fake.state.switches.refusals = {}
  env.fake.state.switches.failures = { '/client/customer/send/sms/code': 'drop' }
  await sendButton().click()
  await env.page.locator('.toast-note-warning', { hasText: 'The request failed. Please check your network connection and try again.' }).waitFor()
  await env.page.waitForFunction(() => !document.querySelector('.send-code .spinner-border'))
  assert.equal(await sendButton().isDisabled(), false)

  env.fake.state.switches.failures = { '/client/customer/signup': 500 }
  await env.page.fill('input[name=code]', '123456')
  await env.page.fill('input[name=password]', 'abc123')
  await env.page.check('.terms-box')
  await clearToasts(env.page)
  const before = requestsTo(env.fake, '/client/customer/signup').length
  await env.page.click('.register-submit')
  await env.page.locator('.toast-note-warning', { hasText: 'The request failed. Please check your network connection and try again.' }).waitFor()
  await env.page.waitForFunction(() => !document.querySelector('.register-submit').disabled)
  assert.equal(await env.page.locator('.register-submit .spinner-border').count(), 0)
  // The warning answers this press: one request went out and failed.
  assert.equal(requestsTo(env.fake, '/client/customer/signup').length, before + 1)
})
