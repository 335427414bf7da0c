'use strict'
// The program with its own service inside (no KELVO_API_BASE): a new user
// registers by e-mail with the code the program prints, signs in, and finds an
// empty history.
const { test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const { setup } = require('../harness')
const { freshStorage } = require('../page-helpers')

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

// The code line the service writes for an address, once it is there.
async function printedCode(address) {
  const pattern = new RegExp(`Verification code for ${address.replace(/[.]/g, '\\.')}: (\\d{6})`)
  for (;;) {
    const line = env.programOutput.find((text) => pattern.test(text))
    if (line) return line.match(pattern)[1]
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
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

// The code as the page shows it to the person who asked for it.
async function shownCode(page) {
  const note = page.locator('.toast-note-success', { hasText: /verification code is \d{6}/ }).last()
  await note.waitFor()
  return (await note.textContent()).match(/verification code is (\d{6})/)[1]
}

test('register by e-mail with the code the page shows, sign in, see the home screen and an empty history', async () => {
  const { page } = env
  await page.goto(env.url('/register'))
  await page.locator('input[name=email]').waitFor()
  await page.fill('input[name=email]', ADDRESS)
  await page.locator('.send-code').click()
  // Nothing is mailed from the program: the page shows the code, and it stays until closed.
  const code = await shownCode(page)
  assert.equal(code, await printedCode(ADDRESS))
  assert.equal(await page.locator('.toast-note-success', { hasText: 'Please check your mailbox' }).count(), 0)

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

test('a forgotten password is reset with the code the page shows', async () => {
  const { page } = env
  const forgetful = 'forgetful@example.com'
  // A first sign-in makes the account; then the person forgets the password.
  await freshStorage(env)
  await page.goto(env.url('/login'))
  await page.fill('input[name=name]', forgetful)
  await page.fill('input[name=password]', 'old123')
  await page.click('.login-submit')
  await page.waitForURL(env.url('/'))
  await freshStorage(env)
  await page.goto(env.url('/forgot'))
  await page.locator('input[name=name]').waitFor()
  await page.fill('input[name=name]', forgetful)
  await page.locator('.send-code').click()
  const code = await shownCode(page)
  await page.fill('input[name=code]', code)
  await page.fill('input[name=password]', 'new456')
  await page.click('.forgot-submit')
  await page.waitForURL(env.url('/'))
  await page.locator('.user-menu').waitFor()
})

test('without Google sign-in set up, the sign-in screen offers no Google button', async () => {
  const { page } = env
  await freshStorage(env)
  const answered = page.waitForResponse((response) => response.url().includes('/client/customer/in/china'))
  await page.goto(env.url('/login'))
  assert.equal((await (await answered).json()).google, false)
  await page.locator('.login-abroad').waitFor()
  assert.equal(await page.locator('.google-signin').count(), 0)
  assert.equal(await page.locator('#login_container').count(), 0)
})
