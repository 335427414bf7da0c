'use strict'
// Cancelling from the page against the real program and FFmpeg: a running
// local merge cancelled by its row's button (while it fetches its inputs)
// leaves no process and no file and ends with one fail event; its row offers Retry, which starts the same quality
// under the same job and finishes. A conversion is cancelled the same way.
const { test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const fs = require('fs')
const os = require('os')
const path = require('path')
const { setup } = require('../harness')
const { makeMedia, startMediaServer, streamsOf } = require('../fixtures/media')
const { installFakeYtdlp, probeRecord, splitPairFormats } = require('../fixtures/ytdlp')
const { recordDownloadEvents, downloadEvents } = require('../service-world')
const { processesNaming, groupMembers } = require('../fixtures/processes')
const { prepareHome, signIn, show, row, savedFile, until } = require('../screens-helpers')

const LINK = 'https://www.youtube.com/watch?v=abc123XYZ'

let env
let media
let mediaDir
let files

const jobFiles = (jobId) => fs.readdirSync(path.join(env.workDir, 'Downloads')).filter((name) => name.startsWith(`${jobId}_`))

before(async () => {
  mediaDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-media-'))
  files = makeMedia(mediaDir, 40)
  media = await startMediaServer(mediaDir)
  const answers = path.join(mediaDir, 'answers.txt')
  fs.writeFileSync(answers, `${files.source}\n`)
  let ytdlp
  env = await setup({
    prepare: (dir) => {
      prepareHome(dir)
      ytdlp = installFakeYtdlp(dir)
    },
    // The convert screen's file dialog answers with the fixture.
    env: { KELVO_DIALOG_ANSWERS: answers },
  })
  ytdlp.answerJson(probeRecord({ formats: splitPairFormats(media) }))
  await env.open()
  await signIn(env, 'en')
  await show(env, '/')
  await env.page.locator('.home-screen .faq-card').waitFor()
  await recordDownloadEvents(env.page)
})

after(async () => {
  if (env) await env.close()
  if (media) await media.close()
  if (mediaDir) fs.rmSync(mediaDir, { recursive: true, force: true })
})

test('a running merge cancelled by its button while its inputs are fetched leaves no file; Retry downloads the quality again', async () => {
  const page = env.page
  await page.fill('.link-input', LINK)
  await page.click('.submit-button')
  await page.locator('.result-card').waitFor()
  const jobId = env.fake.state.syncedParses.at(-1).jobId

  // Half the video arrives, then the source falls silent: the job is fetching its inputs, and FFmpeg waits for them.
  media.hold('video.mp4')
  await row(page, '360p').locator('.row-download').click()
  await row(page, '360p').locator('.row-cancel').waitFor()
  assert.equal((await row(page, '360p').locator('.row-cancel').textContent()).trim(), 'Cancel')
  await until(() => jobFiles(jobId).includes(`${jobId}_360p.mp4.tmp.video`), 'the video is being fetched')
  assert.deepEqual(processesNaming(`${jobId}_360p.mp4`), [], 'no FFmpeg before the inputs are in')

  await row(page, '360p').locator('.row-cancel').click()
  await row(page, '360p').locator('.row-retry').waitFor()
  assert.equal((await row(page, '360p').locator('.row-retry').textContent()).trim(), 'Retry')
  await page.locator('.toast-note-info', { hasText: 'Download cancelled.' }).waitFor()

  const events = (await downloadEvents(page)).filter((e) => e.jobId === jobId && e.key === '360p')
  const finals = events.filter((e) => e.method !== 'progress')
  assert.deepEqual(finals, [{ jobId, method: 'fail', key: '360p', data: 'Cancelled' }])
  assert.deepEqual(processesNaming(`${jobId}_360p.mp4`), [])
  assert.deepEqual(jobFiles(jobId), [])
  assert.equal(await row(page, '360p').locator('.row-bar').count(), 0)

  media.release('video.mp4')
  await row(page, '360p').locator('.row-retry').click()
  await row(page, '360p').locator('.row-play').waitFor()
  assert.deepEqual(streamsOf(savedFile(env, jobId, '360p')), ['audio', 'video'])
  assert.deepEqual(jobFiles(jobId), [`${jobId}_360p.mp4`])
  const all = (await downloadEvents(page)).filter((e) => e.jobId === jobId && e.key === '360p' && e.method !== 'progress')
  assert.deepEqual(
    all.map((e) => e.method),
    ['fail', 'success'],
  )
  assert.equal(await row(page, '360p').locator('.row-download').count(), 1)
})

test('a running conversion is cancelled by its button and leaves nothing behind', async () => {
  const page = env.page
  await show(env, '/convert')
  await page.locator('.convert-select').waitFor()
  await page.click('.convert-target')
  await page.locator('.convert-cancel').waitFor()
  await until(() => processesNaming('_convert.mp4').length === 1, 'FFmpeg converts')
  const [ffmpeg] = processesNaming('_convert.mp4')
  await page.locator('.convert-busy').waitFor()

  await page.click('.convert-cancel')
  await page.locator('.toast-note-info', { hasText: 'Conversion cancelled.' }).waitFor()
  await page.locator('.convert-select').waitFor()
  assert.equal(await page.locator('.convert-cancel').count(), 0)
  assert.equal(await page.locator('.toast-note-error', { hasText: 'Conversion Failed' }).count(), 0)
  assert.deepEqual(groupMembers(ffmpeg.group), [])
  assert.deepEqual(
    fs.readdirSync(path.join(env.workDir, 'Downloads')).filter((name) => name.includes('_convert')),
    [],
  )
})
