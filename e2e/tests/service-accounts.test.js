'use strict'
// The program with its own service inside (no KELVO_API_BASE): a new user
// registers by e-mail with the code the program prints, signs in, and finds an
// empty history.
const { test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const { setup } = require('../harness')
const { freshStorage } = require('../page-helpers')
const { until } = require('../screens-helpers')

const ADDRESS = 'firstuser@example.com'
const PASSWORD = 'abc123'

let env
before(async () => {
  env = await setup({
    // Empty values count as unset: the program then runs the service itself and
    // points every host of the page at it. A free port keeps parallel runs apart.
    env: {
      KELVO_API_BASE: '',
      KELVO_NOTIFY_HOSTS: '',
      KELVO_IMAGE_PROXY_BASE: '',
      KELVO_MEDIA_HOST: '',
      KELVO_SUBTITLE_BASE: '',
      KELVO_SERVICE_PORT: '0',
    },
  })
  await env.open()
})
after(() => env && env.close())

// The code line the service writes for an address, once it is there; a code
// that never comes fails the test instead of holding it for ever.
async function printedCode(address) {
  const pattern = new RegExp(`Verification code for ${address.replace(/[.]/g, '\\.')}: (\\d{6})`)
  const printed = () => env.programOutput.find((text) => pattern.test(text))
  await until(() => printed(), `the code for ${address} in the program's output`)
  return printed().match(pattern)[1]
}

async function apiBase() {
  return env.page.evaluate(() => window.KELVO_SETTINGS.apiBase)
}

test('the page talks to the service inside the program', async () => {
  const api = await apiBase()
  assert.match(api, /^http:\/\/127\.0\.0\.1:\d+$/)
  assert.notEqual(api, env.origin)
  assert.equal(env.fake.state.requests.filter((r) => r.path.startsWith('/api/')).length, 0)
})

test('register by e-mail with the printed code, sign in, see the home screen and an empty history', async () => {
  const { page } = env
  await page.goto(env.url('/register'))
  await page.locator('input[name=email]').waitFor()
  await page.fill('input[name=email]', ADDRESS)
  await page.locator('.send-code').click()
  await page.locator('.toast-note-success').waitFor()
  const code = await printedCode(ADDRESS)

  await page.fill('input[name=code]', code)
  await page.fill('input[name=password]', PASSWORD)
  await page.check('.terms-box')
  await page.click('.register-submit')
  await page.waitForURL(env.url('/'))
  await page.locator('.submit-button').waitFor()
  await page.locator('.user-menu').waitFor()
  assert.equal(await page.locator('.user-name').textContent(), ADDRESS)

  // Signed out, the same name and password sign in again.
  await freshStorage(env)
  await page.goto(env.url('/login'))
  await page.fill('input[name=name]', ADDRESS)
  await page.fill('input[name=password]', PASSWORD)
  await page.click('.login-submit')
  await page.waitForURL(env.url('/'))
  await page.locator('.submit-button').waitFor()

  await page.goto(env.url('/history'))
  await page.locator('.data-table-empty').waitFor()
  assert.equal(await page.locator('.job-card').count(), 0)
  assert.equal(env.fake.state.requests.filter((r) => r.path.startsWith('/api/')).length, 0)
})

test('a wrong password is refused with the service\'s message', async () => {
  const { page } = env
  await freshStorage(env)
  await page.goto(env.url('/login'))
  await page.fill('input[name=name]', ADDRESS)
  await page.fill('input[name=password]', 'wrong123')
  await page.click('.login-submit')
  await page.locator('.toast-note-warning', { hasText: 'Wrong account name or password.' }).waitFor()
  assert.equal(await page.evaluate(() => localStorage.getItem('XTOKEN')), null)
})
