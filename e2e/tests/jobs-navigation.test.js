'use strict'
// A download outlives the Downloader screen: started, left for History through
// the side bar and shown again, its row still follows the job (the side bar
// counting it meanwhile) and ends in its done state.
const { test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const fs = require('fs')
const os = require('os')
const path = require('path')
const { setup } = require('../harness')
const { makeMedia, startMediaServer, streamsOf } = require('../fixtures/media')
const { installFakeYtdlp, probeRecord, splitPairFormats } = require('../fixtures/ytdlp')
const { prepareHome, signIn, show, row, savedFile } = require('../screens-helpers')

const LINK = 'https://www.youtube.com/watch?v=abc123XYZ'

let env
let media
let mediaDir

before(async () => {
  mediaDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-media-'))
  makeMedia(mediaDir, 40)
  media = await startMediaServer(mediaDir)
  let ytdlp
  env = await setup({
    prepare: (dir) => {
      prepareHome(dir)
      ytdlp = installFakeYtdlp(dir)
    },
  })
  ytdlp.answerJson(probeRecord({ formats: splitPairFormats(media) }))
  await env.open()
  await signIn(env, 'en')
  await show(env, '/')
  await env.page.locator('.home-screen .faq-card').waitFor()
})

after(async () => {
  if (env) await env.close()
  if (media) await media.close()
  if (mediaDir) fs.rmSync(mediaDir, { recursive: true, force: true })
})

const sideBarCount = (page) => page.locator('.side-bar-entry[href="/"] .side-bar-running')

test('a download started, left for History and shown again keeps its row, which ends done', async () => {
  const page = env.page
  await page.fill('.link-input', LINK)
  await page.click('.submit-button')
  await page.locator('.result-card').waitFor()
  const jobId = env.fake.state.syncedParses.at(-1).jobId
  assert.equal(await sideBarCount(page).count(), 0)

  // Half the video arrives, then the source waits: the job is running while the screen is left.
  media.hold('video.mp4')
  await row(page, '360p').locator('.row-download').click()
  await row(page, '360p').locator('.row-percent').waitFor()
  assert.equal((await sideBarCount(page).textContent()).trim(), '1')

  await page.locator('.side-bar-entry[href="/history"]').click()
  await page.waitForURL(/\/history/)
  assert.equal((await sideBarCount(page).textContent()).trim(), '1')
  await page.locator('.side-bar-entry[href="/"]').click()

  // The same result and the same row, still running, with the link kept in its field.
  await page.locator('.result-card').waitFor()
  assert.equal(await page.inputValue('.link-input'), LINK)
  await row(page, '360p').locator('.row-cancel').waitFor()
  await row(page, '360p').locator('.row-percent').waitFor()
  // What has been fetched so far, of the inputs' declared lengths, is shown beside the percentage.
  await row(page, '360p').locator('.row-size').waitFor()
  assert.match(
    (await row(page, '360p').locator('.row-size').textContent()).trim(),
    /^\d+(\.\d)? (B|KB|MB) of \d+(\.\d)? (B|KB|MB)$/,
  )

  media.release('video.mp4')
  await row(page, '360p').locator('.row-done').waitFor()
  assert.equal((await row(page, '360p').locator('.row-done').textContent()).trim(), 'Done')
  assert.equal(await row(page, '360p').locator('.row-play').count(), 1)
  assert.equal(await sideBarCount(page).count(), 0)
  assert.deepEqual(streamsOf(savedFile(env, jobId, '360p')), ['audio', 'video'])
})
