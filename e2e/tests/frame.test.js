'use strict'
// The frame around the screens on a long page, and addresses the page does not
// know, typed or reloaded in the browser.
const { test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const path = require('path')
const { setup, ROOT } = require('../harness')
const { addJob, serviceTime } = require('../fake-service/routes/jobs')
const { prepareHome, signIn, show } = require('../screens-helpers')

let env

before(async () => {
  env = await setup({ prepare: prepareHome })
  await env.open()
  const account = await signIn(env, 'en')
  // Twelve cards: two columns of six, about twice as high as the window.
  for (let id = 1; id <= 12; id++) {
    addJob(env.fake.state, { id, name: `https://v.example.com/share/${id}`, endTime: serviceTime(new Date()), owner: account.name })
  }
})

after(async () => {
  if (env) await env.close()
})

// A box as the page lays it out: in the window (top, bottom) and in the whole page (pageTop, pageBottom).
function boxOf(page, selector) {
  return page.evaluate((sel) => {
    const rect = document.querySelector(sel).getBoundingClientRect()
    return { top: rect.top, bottom: rect.bottom, pageTop: rect.top + window.scrollY, pageBottom: rect.bottom + window.scrollY }
  }, selector)
}

test('on a long History page the side bar runs the whole height and its entries stay in view at the bottom', async () => {
  const page = env.page
  await show(env, '/history')
  await page.locator('.job-card[data-id="12"]').waitFor()
  const { pageHeight, windowHeight } = await page.evaluate(() => ({
    pageHeight: document.documentElement.scrollHeight,
    windowHeight: window.innerHeight,
  }))
  assert.ok(pageHeight > windowHeight * 1.5, `the page is long (${pageHeight} against ${windowHeight})`)

  // To the bottom, as a person gets there.
  await page.keyboard.press('End')
  await page.waitForFunction(() => window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 1)

  for (const part of ['.side-bar', '.side-bar-inner']) {
    const box = await boxOf(page, part)
    // It covers the window where the person now looks ...
    assert.ok(box.top <= 0 && box.bottom >= windowHeight, `${part} covers the window: ${JSON.stringify(box)}`)
    // ... and the page from its top to its end, as a view of the whole page shows it.
    assert.ok(box.pageTop <= 0 && box.pageBottom >= pageHeight - 1, `${part} spans the page: ${JSON.stringify(box)}`)
  }
  const entry = await boxOf(page, '.side-bar-entry[href="/convert"]')
  assert.ok(entry.top >= 0 && entry.bottom <= windowHeight, `the entries are in view: ${JSON.stringify(entry)}`)
  // The whole page, and the window at the bottom, to look at.
  await env.screenshot('frame-long', 'en')
  await page.screenshot({ path: path.join(ROOT, 'artifacts', 'screenshots', 'frame-long-bottom-en.png') })

  // The entries still work from down there.
  await page.locator('.side-bar-entry[href="/convert"]').click()
  await page.locator('.convert-card').waitFor()
})

test('each screen starts at the top, whatever the last one was scrolled to', async () => {
  const page = env.page
  // The key glides down, and a glide still under way when the next screen
  // shows carries on over it: wait until it has come to rest at the end.
  const toBottom = async () => {
    await page.keyboard.press('End')
    await page.waitForFunction(() => window.scrollY > 0 && window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 1)
    let last = -1
    for (let seen = await page.evaluate(() => window.scrollY); seen !== last; seen = await page.evaluate(() => window.scrollY)) {
      last = seen
      await page.waitForTimeout(50)
    }
  }
  await show(env, '/history')
  await page.locator('.job-card[data-id="12"]').waitFor()
  // From the bottom of one long screen to another, by the side bar's entries and the browser's back button.
  const moves = [
    { what: 'History to Home', press: '.side-bar-entry[href="/"]', shown: '.link-input' },
    { what: 'Home to History', press: '.side-bar-entry[href="/history"]', shown: '.job-card[data-id="12"]' },
    { what: 'back to Home', back: true, shown: '.link-input' },
  ]
  for (const move of moves) {
    await toBottom()
    if (move.back) await page.goBack()
    else await page.locator(move.press).click()
    await page.locator(move.shown).waitFor()
    assert.equal(await page.evaluate(() => window.scrollY), 0, move.what)
    const header = await boxOf(page, '.top-bar')
    assert.ok(header.top >= 0, `${move.what}: the header is in view: ${JSON.stringify(header)}`)
  }
})

test('an unknown address, typed or reloaded, shows the page\'s "not found" screen', async () => {
  const page = env.page
  for (const address of ['/no-such-screen', '/history/12/extra', '/a%20b']) {
    const answer = await page.goto(env.url(address))
    assert.equal(answer.status(), 404, address)
    assert.match(answer.headers()['content-type'], /^text\/html/, address)
    await page.locator('.error-page', { hasText: '404 Page Not Found' }).waitFor()
    const reloaded = await page.reload()
    assert.equal(reloaded.status(), 404, address)
    await page.locator('.error-page', { hasText: '404 Page Not Found' }).waitFor()
  }
  // A file of the page that does not exist stays a plain "not found", so a script or picture never reads the page.
  const missing = await page.goto(env.url('/assets/missing.js'))
  assert.equal(missing.status(), 404)
  assert.equal(await missing.text(), 'Not found')
  // A play link is still the media server's: a path that is not there is a plain 404 of it.
  const link = `/${Buffer.from('/no/such/file.mp4').toString('base64')}.file`
  const media = await page.goto(env.url(link))
  assert.equal(media.status(), 404)
  assert.equal(await media.text(), 'Could not load file /no/such/file.mp4')
})
