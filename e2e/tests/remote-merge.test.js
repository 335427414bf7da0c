'use strict'
// Links parsed by the service: merge links joined by the service ("online") with
// its frames and then fetched as a file, or joined on the machine ("local");
// plain links; subtitle rows and the subtitle view.
const { test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const fs = require('fs')
const os = require('os')
const path = require('path')
const { setup } = require('../harness')
const { startFakeService } = require('../fake-service/app')
const { makeMedia, startMediaServer } = require('../fixtures/media')
const { prepareHome, signIn, show, row, savedFile, until } = require('../screens-helpers')
const { clearToasts } = require('../page-helpers')

const INPUT = 'https://v.example.com/share/7fK2'
const SUBTITLE_EN = 'https://subs.example.com/clips/é.vtt'
const SUBTITLE_ZH = 'https://subs.example.com/clips/zh.vtt'

let env
let media
let mediaDir
let params
let account
let restarted

// base64 of the merge record, padded so the text holds "+", "/" and "=".
function mergeParams(record) {
  for (let lead = 0; lead < 3; lead++) {
    for (let tail = 0; tail < 3; tail++) {
      const note = `${'a'.repeat(lead)}??>>${'b'.repeat(tail)}`
      const text = Buffer.from(JSON.stringify({ ...record, note })).toString('base64')
      if (text.includes('+') && text.includes('/') && text.endsWith('=')) return text
    }
  }
  throw new Error('no padding gives "+", "/" and "="')
}

function parseResult() {
  params = mergeParams({
    video_url: media.url('video.mp4'),
    audio_url: media.url('audio.m4a'),
    header: { Referer: 'https://v.example.com/' },
  })
  const merge = `${env.fake.origin}/video_merge?vid=7fK2&params=${params}`
  return {
    title: 'A clip from elsewhere',
    cover: `${env.fake.origin}/missing-cover.jpg`,
    duration: 59.5,
    subtitles: {
      en: [
        { ext: 'vtt', name: 'English', url: SUBTITLE_EN },
        { ext: 'srt', name: 'English', url: 'https://subs.example.com/clips/en.srt' },
      ],
      zh: [{ ext: 'vtt', name: '中文', url: SUBTITLE_ZH }],
    },
    video: { '720p': merge, '1080p': merge, plain: media.url('joined.mp4') },
    play_url: '',
  }
}

// Frames go to the signed-in account's own connections, as the service sends them.
async function push(frame) {
  env.fake.notify(JSON.stringify(frame), account.name)
}

async function percentIs(key, text) {
  await env.page.waitForFunction(
    ([k, t]) => document.querySelector(`tr.quality-row[data-key="${k}"] .row-percent`)?.textContent === t,
    [key, text],
  )
}

async function parse() {
  await env.page.fill('.link-input', INPUT)
  await env.page.click('.submit-button')
  await env.page.locator('.result-card').waitFor()
  const request = env.fake.state.requests.filter((r) => r.path === '/api/v1/client/parse/video').at(-1)
  return Object.fromEntries(request.fields).jobId
}

async function bridge(method, ...args) {
  return env.page.evaluate(
    ([m, a]) =>
      fetch('/bridge/call', {
        method: 'POST',
        headers: { 'X-Kelvo-Bridge-Key': window.KELVO_BRIDGE_KEY },
        body: JSON.stringify({ method: m, args: a }),
      }).then((r) => r.json()),
    [method, args],
  )
}

before(async () => {
  mediaDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-media-'))
  makeMedia(mediaDir, 6)
  media = await startMediaServer(mediaDir)
  env = await setup({ prepare: prepareHome })
  env.fake.state.parseResults.set(INPUT, parseResult())
  env.fake.state.subtitles = new Map([
    [SUBTITLE_EN, 'WEBVTT\n\n00:00:00.000 --> 00:00:02.000\nGood morning\n'],
    [SUBTITLE_ZH, 'WEBVTT\n\n00:00:00.000 --> 00:00:02.000\n早上好\n'],
  ])
  await env.open()
  account = await signIn(env, 'en')
  await show(env, '/')
  await until(() => env.fake.notify.countOf(account.name) >= 2, 'both notification connections with the token')
})

after(async () => {
  if (restarted) await restarted.close()
  if (env) await env.close()
  if (media) await media.close()
  if (mediaDir) fs.rmSync(mediaDir, { recursive: true, force: true })
})

test('the service parses other links; the card shows its rows and a failed cover falls back', async () => {
  const jobId = await parse()
  assert.match(jobId, /^\d{18}$/)
  const page = env.page
  assert.equal((await page.locator('.result-duration').textContent()).trim(), 'Duration： 00:00:59')
  const keys = await page.locator('tr.quality-row').evaluateAll((rows) => rows.map((r) => r.dataset.key))
  assert.deepEqual(keys, ['720p', '1080p', 'plain'])
  const names = await page.locator('.subtitle-row td:first-child').allTextContents()
  assert.deepEqual(names, ['English(VTT)', '中文(VTT)'])
  await page.waitForFunction(() => document.querySelector('.result-cover')?.src.endsWith('/studio/images/no-image.jpg'))
})

test('online, a merge link asks the service, follows its frames, then the file download, then offers play', async () => {
  const page = env.page
  const jobId = await parse()
  const before = (env.fake.state.merges || []).length
  await row(page, '720p').locator('.row-download').click()
  await percentIs('720p', '1%')
  await until(() => (env.fake.state.merges || []).length > before, 'the merge request')
  const merge = env.fake.state.merges.at(-1)
  assert.deepEqual(merge, { vid: '7fK2', params, mode: 'WEBSOCKET', jobId, quality: '720p', app: '20240726', lang: 'en' })

  await push({ method: 'PREPARE_DOWNLOAD_PROGRESS', jobId, key: '720p', result: 30 })
  await percentIs('720p', '30.00%')
  await push({ method: 'PREPARE_DOWNLOAD_PROGRESS', jobId: '123456789012345678', key: '720p', result: 90 })
  await push({ method: 'PREPARE_DOWNLOAD_PROGRESS', jobId, key: '', result: 64.5 })
  await percentIs('720p', '64.50%')

  media.hold('joined.mp4')
  await push({ method: 'PREPARE_DOWNLOAD_SUCCESS', jobId, key: '720p', result: JSON.stringify({ data: media.url('joined.mp4') }) })
  await page.waitForFunction(() => {
    const cell = document.querySelector('tr.quality-row[data-key="720p"] .row-percent')
    return cell && cell.textContent !== '64.50%' && cell.textContent !== '0.00%' && Number(cell.textContent.replace('%', '')) < 64.5
  })
  media.release('joined.mp4')
  await row(page, '720p').locator('.row-play').waitFor()
  assert.equal(await row(page, '720p').locator('.row-bar').count(), 0)
  assert.equal(fs.statSync(savedFile(env, jobId, '720p')).size, fs.statSync(path.join(mediaDir, 'joined.mp4')).size)
  // Both notification hosts deliver each frame; the file is fetched once.
  const fetches = media.served.filter((entry) => entry.name === 'joined.mp4')
  assert.equal(fetches.length, 1)
  // One request from the first byte: a 206 to it shows the server takes ranges.
  assert.equal(fetches[0].range, 'bytes=0-')
})

test('online, a merge the service gives up on, refuses or never answers shows the failure on its row', async () => {
  const page = env.page
  const jobId = await parse()
  await row(page, '1080p').locator('.row-download').click()
  await percentIs('1080p', '1%')
  await push({ method: 'PREPARE_DOWNLOAD_ERROR', jobId, key: '1080p', result: 'timeout' })
  await page.locator('.toast-note-error', { hasText: 'Video synthesis failed with a quality of 1080p' }).waitFor()
  assert.equal(await row(page, '1080p').locator('.row-bar').count(), 0)

  for (const [reply, notice] of [['Merge queue is full', 'Merge queue is full'], [500, 'Download failed.']]) {
    env.fake.state.mergeReply = reply
    try {
      // The failed row offers Retry, which asks the service again.
      await row(page, '1080p').locator('.row-retry').click()
      await page.locator('.toast-note-error', { hasText: notice }).waitFor()
      await page.waitForFunction(() => !document.querySelector('tr.quality-row[data-key="1080p"] .row-bar'))
    } finally {
      env.fake.state.mergeReply = undefined
    }
  }
})

test('a row whose merge frames never came ends on Cancel and starts again on Retry; a frame after its end does not bring the bar back', async () => {
  const page = env.page
  const jobId = await parse()
  const before = (env.fake.state.merges || []).length
  await row(page, '1080p').locator('.row-download').click()
  await percentIs('1080p', '1%')
  await until(() => env.fake.state.merges.length === before + 1, 'the first merge request')
  // Nothing ever reports on that merge, and this service knows no cancel: the
  // row ends by itself once asked to, and Retry asks the service again.
  await row(page, '1080p').locator('.row-cancel').click()
  await page.locator('.toast-note-info', { hasText: 'Download cancelled.' }).waitFor()
  await row(page, '1080p').locator('.row-retry').click()
  await until(() => env.fake.state.merges.length === before + 2, 'the second merge request')
  assert.equal(env.fake.state.merges.at(-1).quality, '1080p')

  await clearToasts(page)
  await push({ method: 'PREPARE_DOWNLOAD_ERROR', jobId, key: '1080p', result: 'timeout' })
  await page.locator('.toast-note-error', { hasText: 'Video synthesis failed with a quality of 1080p' }).waitFor()
  assert.equal(await row(page, '1080p').locator('.row-bar').count(), 0)
  // A late progress frame of the ended row, then one of a row still waiting:
  // frames are handled in order, so once the second shows, the first was handled.
  await row(page, '720p').locator('.row-download').click()
  await percentIs('720p', '1%')
  await push({ method: 'PREPARE_DOWNLOAD_PROGRESS', jobId, key: '1080p', result: 70 })
  await push({ method: 'PREPARE_DOWNLOAD_PROGRESS', jobId, key: '720p', result: 20 })
  await percentIs('720p', '20.00%')
  assert.equal(await row(page, '1080p').locator('.row-bar').count(), 0)
  await push({ method: 'PREPARE_DOWNLOAD_ERROR', jobId, key: '720p', result: 'timeout' })
  await page.waitForFunction(() => !document.querySelector('tr.quality-row[data-key="720p"] .row-bar'))
})

test('a service parse refused, failing or unanswered warns and gives the button back', async () => {
  const page = env.page
  const cases = [
    [{ refusals: { '/client/parse/video': 'No parses left today' } }, 'No parses left today'],
    [{ failures: { '/client/parse/video': 500 } }, 'Parse video failed, please check your network is fine.'],
    [{ failures: { '/client/parse/video': 'drop' } }, 'Parse video failed, please check your network is fine.'],
  ]
  for (const [switches, notice] of cases) {
    await page.fill('.link-input', 'https://v.example.com/share/other')
    // The notices of the case before are cleared, so the one awaited is this case's.
    await clearToasts(page)
    Object.assign(env.fake.state.switches, switches)
    try {
      const asked = env.fake.state.requests.filter((r) => r.path === '/api/v1/client/parse/video').length
      await page.click('.submit-button')
      await page.locator('.toast-note-warning', { hasText: notice }).waitFor()
      await page.waitForFunction(() => !document.querySelector('.submit-button').disabled)
      assert.equal(await page.locator('.result-card').count(), 0)
      assert.equal(await page.locator('.submit-button .spinner-border').count(), 0)
      // A connection closed unanswered may be tried once more by the browser itself.
      assert.ok(env.fake.state.requests.filter((r) => r.path === '/api/v1/client/parse/video').length > asked)
    } finally {
      env.fake.state.switches.refusals = {}
      env.fake.state.switches.failures = {}
    }
    // The button works again: the same screen parses a link the service knows.
    await parse()
  }
})

test('a flood of progress frames leaves each row at its own latest value', async () => {
  const page = env.page
  const jobId = await parse()
  await row(page, '720p').locator('.row-download').click()
  await row(page, '1080p').locator('.row-download').click()
  await until(() => env.fake.state.merges.filter((m) => m.jobId === jobId).length === 2, 'both merge requests')
  for (let i = 1; i <= 1000; i++) {
    await push({ method: 'PREPARE_DOWNLOAD_PROGRESS', jobId, key: '720p', result: i / 20 })
    await push({ method: 'PREPARE_DOWNLOAD_PROGRESS', jobId, key: '1080p', result: i / 40 })
  }
  await percentIs('720p', '50.00%')
  await percentIs('1080p', '25.00%')
  await push({ method: 'PREPARE_DOWNLOAD_ERROR', jobId, key: '720p', result: '' })
  await push({ method: 'PREPARE_DOWNLOAD_ERROR', jobId, key: '1080p', result: '' })
  await page.waitForFunction(() => !document.querySelector('.row-bar'))
})

test('a plain link is downloaded on the machine', async () => {
  const page = env.page
  const jobId = await parse()
  await row(page, 'plain').locator('.row-download').click()
  await row(page, 'plain').locator('.row-play').waitFor()
  assert.ok(fs.existsSync(savedFile(env, jobId, 'plain')))
})

test('the subtitle view shows the text fetched through the subtitle endpoint', async () => {
  const page = env.page
  await parse()
  await page.locator('.subtitle-row .subtitle-view-button').first().click()
  await page.locator('.subtitle-view .subtitle-content', { hasText: 'Good morning' }).waitFor()
  const request = env.fake.state.requests.filter((r) => r.path === '/video_parse/download/vtt').at(-1)
  assert.equal(request.query.url, Buffer.from(SUBTITLE_EN, 'utf8').toString('base64'))
  assert.equal(request.query.app, '20240726')
  await env.screenshot('home-subtitle', 'en')
  await env.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.origin })
  await page.click('.subtitle-view .subtitle-yes')
  await page.locator('.toast-note-info', { hasText: 'Copy successful!' }).waitFor()
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'WEBVTT\n\n00:00:00.000 --> 00:00:02.000\nGood morning\n')
  assert.equal(await page.locator('.subtitle-view').count(), 0)

  // The paste button puts the clipboard's text into the box.
  await page.evaluate(() => navigator.clipboard.writeText('https://v.example.com/share/pasted'))
  await page.click('.paste-button')
  await page.waitForFunction(() => document.querySelector('.link-input').value === 'https://v.example.com/share/pasted')

  await page.locator('.subtitle-row .subtitle-view-button').first().click()
  await page.click('.subtitle-view .subtitle-no')
  await page.locator('.subtitle-row .subtitle-view-button').nth(1).click()
  await page.locator('.subtitle-view .subtitle-content', { hasText: '早上好' }).waitFor()
  await page.click('.subtitle-view .subtitle-close')
  assert.equal(await page.locator('.subtitle-view').count(), 0)
})

test('after the service drops and comes back, a merge started then still reports on its row', async () => {
  const page = env.page
  const jobId = await parse()
  // The service goes away with everything it knows, and comes back on the same port.
  const { port, state } = env.fake
  await env.fake.close()
  restarted = await startFakeService({ port, state })
  env.fake = restarted
  await until(() => env.fake.notify.countOf(account.name) >= 2, 'both notification connections back with the token')

  const before = (env.fake.state.merges || []).length
  await row(page, '720p').locator('.row-download').click()
  await percentIs('720p', '1%')
  await until(() => env.fake.state.merges.length > before, 'the merge request')
  assert.equal(env.fake.state.merges.at(-1).jobId, jobId)
  await push({ method: 'PREPARE_DOWNLOAD_PROGRESS', jobId, key: '720p', result: 42 })
  await percentIs('720p', '42.00%')
  await clearToasts(page)
  await push({ method: 'PREPARE_DOWNLOAD_ERROR', jobId, key: '720p', result: 'timeout' })
  await page.locator('.toast-note-error', { hasText: 'Video synthesis failed with a quality of 720p' }).waitFor()
  await page.waitForFunction(() => !document.querySelector('tr.quality-row[data-key="720p"] .row-bar'))
})

test('local, the same merge link is joined on the machine and the service is not asked', async () => {
  const page = env.page
  assert.equal((await bridge('SetConfig', 'network', 'local')).error, undefined)
  await show(env, '/')
  const jobId = await parse()
  assert.equal((await page.locator('.result-network').textContent()).trim(), 'Network Mode：Mode 2')
  const merges = (env.fake.state.merges || []).length
  await row(page, '720p').locator('.row-download').click()
  await row(page, '720p').locator('.row-play').waitFor()
  assert.equal((env.fake.state.merges || []).length, merges)
  assert.ok(fs.existsSync(savedFile(env, jobId, '720p')))
  const referers = media.served.filter((entry) => entry.name === 'video.mp4').map((entry) => entry.referer)
  assert.ok(referers.includes('https://v.example.com/'))
})
