'use strict'
// With the service inside the program: a person signs in, pastes a link to an
// MP4 file served on 127.0.0.1, downloads it, and finds and deletes the job in History.
const { test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const { execFileSync } = require('child_process')
const fs = require('fs')
const os = require('os')
const path = require('path')
const { makeMedia, startMediaServer, streamsOf } = require('../fixtures/media')
const { startEmbedded, signInAs, downloadsOf, savedFiles, parseLink, qualityKeys } = require('../service-world')

let env
let media
let mediaDir

before(async () => {
  mediaDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-media-'))
  const files = makeMedia(mediaDir, 4)
  fs.copyFileSync(files.joined, path.join(mediaDir, 'garden-walk.mp4'))
  // A page with the clip in a video element whose poster is the cover.
  // prettier-ignore
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=red:s=160x90',
    '-frames:v', '1', path.join(mediaDir, 'poster.jpg')])
  fs.writeFileSync(
    path.join(mediaDir, 'watch.html'),
    '<!doctype html><html><head><title>Lake at dawn</title></head><body>' +
      '<video controls poster="poster.jpg" src="garden-walk.mp4"></video></body></html>',
  )
  media = await startMediaServer(mediaDir)
  env = await startEmbedded()
  await signInAs(env, 'walker@example.com')
})

after(async () => {
  if (env) await env.close()
  if (media) await media.close()
  if (mediaDir) fs.rmSync(mediaDir, { recursive: true, force: true })
})

test('a direct MP4 link is parsed, downloaded to the download folder, listed in History and deleted', async () => {
  const page = env.page
  await parseLink(env, media.url('garden-walk.mp4'))
  assert.equal((await page.locator('.result-title').textContent()).trim(), 'garden-walk')
  // One plain file, named by its picture height, which the service reads with FFmpeg.
  const keys = await qualityKeys(page)
  assert.deepEqual(keys, ['240p'])
  const key = keys[0]
  const row = page.locator(`tr.quality-row[data-key="${key}"]`)

  await row.locator('.row-download').click()
  await page.locator('.toast-note-success', { hasText: 'Downloading finished!' }).waitFor({ timeout: 60000 })
  await row.locator('.row-play').waitFor()
  assert.equal(await row.locator('.row-bar').count(), 0)
  const saved = savedFiles(env, key)
  assert.equal(saved.length, 1, `files: ${fs.readdirSync(downloadsOf(env))}`)
  const file = path.join(downloadsOf(env), saved[0])
  assert.equal(fs.statSync(file).size, fs.statSync(path.join(mediaDir, 'garden-walk.mp4')).size)
  assert.deepEqual(streamsOf(file), ['audio', 'video'])

  await page.locator('.side-bar-entry[href="/history"]').click()
  const card = page.locator('.job-card', { hasText: 'garden-walk' })
  await card.waitFor()
  assert.equal(await page.locator('.job-card').count(), 1)
  await card.locator('.job-delete').click()
  await page.click('#btn-yes')
  await page.locator('.data-table-empty').waitFor()
  assert.equal(await page.locator('.job-card').count(), 0)
  // Gone from the service too, not only from the screen.
  await page.reload()
  await page.locator('.data-table-empty').waitFor()
  assert.equal(await page.locator('.job-card').count(), 0)
})

test('a cover the link names is shown on the result card through the service', async () => {
  const page = env.page
  await page.locator('.side-bar-entry[href="/"]').click()
  await parseLink(env, media.url('watch.html'))
  assert.match((await page.locator('.result-title').textContent()).trim(), /^Lake at dawn/)
  const cover = page.locator('.result-cover')
  await page.waitForFunction(() => {
    const image = document.querySelector('.result-cover')
    return image && image.complete && image.naturalWidth > 0
  })
  const address = new URL(await cover.getAttribute('src'))
  assert.equal(address.pathname, '/dimg')
  assert.equal(Buffer.from(address.searchParams.get('url'), 'base64').toString(), media.url('poster.jpg'))
  assert.deepEqual(await cover.evaluate((image) => [image.naturalWidth, image.naturalHeight]), [160, 90])
  assert.ok(media.served.some((entry) => entry.name === 'poster.jpg'))
})

test('a link to a missing file gets the service\'s reason and no card, and the next link still works', async () => {
  const page = env.page
  await page.locator('.side-bar-entry[href="/"]').click()
  await page.locator('.submit-button').waitFor()
  await page.fill('.link-input', media.url('nothing-here.mp4'))
  await page.click('.submit-button')
  await page.locator('.toast-note-warning', { hasText: 'This link could not be read' }).waitFor({ timeout: 60000 })
  assert.equal(await page.locator('.result-card').count(), 0)
  await parseLink(env, media.url('garden-walk.mp4'))
  assert.equal((await page.locator('.result-title').textContent()).trim(), 'garden-walk')
})
