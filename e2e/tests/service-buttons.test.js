'use strict'
// With the service inside the program: the buttons a person presses that no
// other test presses, each pressed the way a person does, with what must
// follow: the password eye, the agreement dialog's buttons, Enter in the link
// field, copying the user id, Cancel in the sign-out and delete confirmations,
// the network mode chosen in Settings, and an unknown address typed in.
const { test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const { execFileSync } = require('child_process')
const fs = require('fs')
const os = require('os')
const path = require('path')
const { makeMedia, startMediaServer } = require('../fixtures/media')
const { makeSplitDash } = require('../fixtures/split-media')
const { clearToasts, pathname } = require('../page-helpers')
const world = require('../service-world')

const ADDRESS = 'presser@example.com'

let env
let media
let mediaDir

before(async () => {
  mediaDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-media-'))
  const files = makeMedia(mediaDir, 4)
  fs.copyFileSync(files.joined, path.join(mediaDir, 'river-bend.mp4'))
  makeSplitDash(mediaDir, 4)
  media = await startMediaServer(mediaDir)
  env = await world.startEmbedded()
})

after(async () => {
  if (env) await env.close()
  if (media) await media.close()
  if (mediaDir) fs.rmSync(mediaDir, { recursive: true, force: true })
})

function streamsOf(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type', '-of', 'csv=p=0', file])
  return String(out).split('\n').filter(Boolean).sort()
}

async function openScreen(pathname) {
  await env.page.goto(env.url(pathname))
  await env.page.evaluate(() => localStorage.setItem('LANG', 'en'))
  await env.page.goto(env.url(pathname))
}

const token = () => env.page.evaluate(() => localStorage.getItem('XTOKEN'))

test('the password eye shows the typed password and hides it again', async () => {
  const page = env.page
  for (const screen of ['/login', '/register']) {
    await openScreen(screen)
    const field = page.locator('input[name=password]')
    await field.click()
    await page.keyboard.type('abc123')
    assert.equal(await field.getAttribute('type'), 'password', screen)
    await page.locator('.password-eye').click()
    assert.equal(await field.getAttribute('type'), 'text', screen)
    assert.equal(await field.inputValue(), 'abc123', screen)
    await page.locator('.password-eye').click()
    assert.equal(await field.getAttribute('type'), 'password', screen)
    assert.equal(await field.inputValue(), 'abc123', screen)
  }
})

test("each of the agreement dialog's buttons closes it and leaves the box as it was", async () => {
  const page = env.page
  const cases = [
    ['.privacy-yes', false],
    ['.privacy-no', false],
    ['.btn-close', false],
    ['.privacy-yes', true],
    ['.privacy-no', true],
    ['.btn-close', true],
  ]
  for (const [button, ticked] of cases) {
    const label = `${button} with the box ${ticked ? 'ticked' : 'unticked'}`
    await openScreen('/register')
    if (ticked) await page.check('.terms-box')
    // A dialog still fading in ignores its buttons, as it would for a person's
    // click at that moment: press once it has opened.
    await page.evaluate(() => {
      window.privacyShown = new Promise((resolve) =>
        document.getElementById('modal-privacy').addEventListener('shown.bs.modal', resolve, { once: true }),
      )
    })
    await page.click('.privacy-link')
    const dialog = page.locator('#modal-privacy')
    await page.evaluate(() => window.privacyShown)
    assert.equal((await dialog.locator('.modal-title').textContent()).trim(), 'User Privacy', label)
    await dialog.locator(button).click()
    await dialog.waitFor({ state: 'hidden' })
    assert.equal(await page.isChecked('.terms-box'), ticked, label)
    // The form is still there to be filled in.
    await page.fill('input[name=email]', 'reader@example.com')
    assert.equal(await page.inputValue('input[name=email]'), 'reader@example.com', label)
  }
})

test('Enter in the link field parses the link', async () => {
  await world.signInAs(env, ADDRESS)
  const page = env.page
  await page.locator('.link-input').click()
  await page.keyboard.type(media.url('river-bend.mp4'))
  await page.keyboard.press('Enter')
  await page.locator('.result-card').waitFor({ timeout: 120000 })
  assert.equal((await page.locator('.result-title').textContent()).trim(), 'river-bend')
  assert.deepEqual(await world.qualityKeys(page), ['240p'])
})

test('copying the user id puts the id the service gave on the clipboard', async () => {
  const page = env.page
  await env.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.origin })
  await page.locator('.user-menu [data-bs-toggle=dropdown]').click()
  const shown = (await page.locator('.user-id').textContent()).trim()
  const id = /^ID: (\d+)$/.exec(shown)
  assert.ok(id, shown)
  await clearToasts(page)
  await page.locator('.user-id').click()
  await page.locator('.toast-note-success', { hasText: 'Copy successful!' }).waitFor()
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), id[1])
})

test('Cancel in the sign-out confirmation keeps the session, from the user menu and from Settings', async () => {
  const page = env.page
  const ways = [
    ['/', async () => {
      await page.locator('.user-menu [data-bs-toggle=dropdown]').click()
      await page.locator('.user-exit').click()
    }],
    ['/setting', () => page.locator('.exit-button').click()],
  ]
  for (const [screen, askToSignOut] of ways) {
    await page.goto(env.url(screen))
    await page.locator('.user-menu').waitFor()
    const before = await token()
    await askToSignOut()
    const dialog = page.locator('#modal-confirm')
    await dialog.waitFor({ state: 'visible' })
    assert.equal((await dialog.locator('.confirm-title').textContent()).trim(), 'Exiting', screen)
    await dialog.locator('#btn-no').click()
    await dialog.waitFor({ state: 'hidden' })
    assert.equal(await pathname(page), screen)
    assert.equal(await token(), before, screen)
    // The service still knows the session: a fresh load stays signed in.
    await page.reload()
    await page.locator('.user-menu').waitFor()
    assert.equal(await pathname(page), screen)
  }
})

test('Cancel in the delete confirmation keeps the job, on the screen and at the service', async () => {
  const page = env.page
  await page.locator('.side-bar-entry[href="/"]').click()
  await world.parseLink(env, media.url('river-bend.mp4'))
  const row = page.locator('tr.quality-row[data-key="240p"]')
  await row.locator('.row-download').click()
  await row.locator('.row-play').waitFor({ timeout: 120000 })

  await page.locator('.side-bar-entry[href="/history"]').click()
  const card = page.locator('.job-card', { hasText: 'river-bend' })
  await card.first().waitFor()
  const count = await page.locator('.job-card').count()
  assert.ok(count >= 1)
  await card.first().locator('.job-delete').click()
  const dialog = page.locator('#modal-confirm')
  await dialog.waitFor({ state: 'visible' })
  assert.equal((await dialog.locator('.confirm-title').textContent()).trim(), 'Delete')
  await dialog.locator('#btn-no').click()
  await dialog.waitFor({ state: 'hidden' })
  assert.equal(await page.locator('.job-card').count(), count)
  await page.reload()
  await card.first().waitFor()
  assert.equal(await page.locator('.job-card').count(), count)
})

test('an unknown address typed in shows "not found", and the session goes on', async () => {
  const page = env.page
  // Typed into the address bar: the browser loads that address afresh.
  for (const address of ['/no/such/screen', '/setting/extra']) {
    const answer = await page.goto(env.url(address))
    assert.equal(answer.status(), 404, address)
    await page.locator('.error-page', { hasText: '404 Page Not Found' }).waitFor()
  }
  await page.goto(env.url('/history'))
  await page.locator('.job-card').first().waitFor()
  await page.locator('.user-menu').waitFor()
})

test('network mode chosen in Settings: a split quality is joined on the machine and the service is not asked', async () => {
  const page = env.page
  await page.goto(env.url('/setting'))
  await page.waitForFunction(() => document.querySelector('.directory-input')?.value)
  await page.locator('.network-choice label').nth(1).click()
  await clearToasts(page)
  await page.click('.save-button')
  await page.locator('.toast-note-success', { hasText: 'Save successfully.' }).waitFor()

  const mergesAsked = []
  page.on('request', (request) => {
    if (new URL(request.url()).pathname.endsWith('/video_merge')) mergesAsked.push(request.url())
  })
  await page.locator('.side-bar-entry[href="/"]').click()
  await world.parseLink(env, media.url('manifest.mpd'))
  assert.equal((await page.locator('.result-network').textContent()).trim(), 'Network Mode：Mode 2')
  const row = page.locator('tr.quality-row[data-key="240p"]')
  // An earlier test saved a plain file under the same quality name: only what this download adds counts.
  const before = new Set(world.savedFiles(env, '240p'))
  await row.locator('.row-download').click()
  await row.locator('.row-play').waitFor({ timeout: 120000 })
  assert.deepEqual(mergesAsked, [])
  const saved = world.savedFiles(env, '240p').filter((name) => !before.has(name))
  assert.equal(saved.length, 1)
  assert.deepEqual(streamsOf(path.join(world.downloadsOf(env), saved[0])), ['audio', 'video'])
})
