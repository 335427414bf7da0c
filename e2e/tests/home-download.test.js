'use strict'
// The road of one download: a YouTube link probed on the machine by a stand-in
// yt-dlp whose formats point at media served on 127.0.0.1, the quality table,
// the sync to the service, local merges with real FFmpeg, and playback.
const { test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const fs = require('fs')
const os = require('os')
const path = require('path')
const { setup } = require('../harness')
const { makeMedia, startMediaServer, streamsOf } = require('../fixtures/media')
const { installFakeYtdlp, probeRecord } = require('../fixtures/ytdlp')
const { recordDownloadEvents } = require('../service-world')
const { prepareHome, signIn, show, row, savedFile, until, pressPlay, pressProgressBar, fakeOpener } = require('../screens-helpers')

const LINK = 'https://www.youtube.com/watch?v=abc123XYZ'
const INPUT = `look at this ${LINK} it is great`

let env
let media
let ytdlp
let mediaDir
let opener

function formats() {
  const https = (fields) => ({ protocol: 'https', audio_ext: 'none', ...fields })
  return [
    https({ format_id: '140', audio_ext: 'm4a', video_ext: 'none', url: media.url('audio.m4a') }),
    https({ format_id: '18', video_ext: 'mp4', format_note: '360p', url: media.url('video.mp4') }),
    https({ format_id: '22a', video_ext: 'mp4', format_note: '720p', url: media.url('missing.mp4') }),
    https({ format_id: '244', video_ext: 'webm', format_note: '480p', url: media.url('video.webm') }),
    https({ format_id: '22b', video_ext: 'mp4', format_note: '720p', url: media.url('video.mp4') }),
    https({ format_id: '135', video_ext: 'mp4', format_note: '240p', url: media.url('missing.mp4') }),
    { format_id: '137', protocol: 'm3u8_native', video_ext: 'mp4', format_note: '1080p', url: media.url('video.mp4') },
    https({ format_id: '247', video_ext: 'webm', format_note: '720p60', url: media.url('video.webm') }),
    https({ format_id: '271', video_ext: 'webm', format_note: '1440p', url: media.url('video.webm') }),
    https({ format_id: '272', video_ext: 'webm', format_note: '1440p', url: media.url('video.webm') }),
    https({ format_id: '999', video_ext: 'mp4', url: media.url('video.mp4') }),
  ]
}

async function waitForEvent(page, jobId, key, method) {
  await page.waitForFunction(
    ([id, k, m]) => (window.__downloadEvents || []).some((e) => e.jobId === id && e.key === k && e.method === m),
    [jobId, key, method],
  )
}

async function parse(input = INPUT) {
  await env.page.fill('.link-input', input)
  const before = (env.fake.state.syncedParses || []).length
  await env.page.click('.submit-button')
  await env.page.locator('.result-card').waitFor()
  assert.equal(env.fake.state.syncedParses.length, before + 1)
  return env.fake.state.syncedParses.at(-1).jobId
}

async function waitPercentAbove(key, floor) {
  await env.page.waitForFunction(
    ([k, f]) => {
      const cell = document.querySelector(`tr.quality-row[data-key="${k}"] .row-percent`)
      return cell && Number(cell.textContent.replace('%', '')) > f
    },
    [key, floor],
  )
}

before(async () => {
  mediaDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-media-'))
  // Long enough that the player cannot hold the whole file, so a far seek asks for a range.
  makeMedia(mediaDir, 40)
  media = await startMediaServer(mediaDir)
  opener = fakeOpener(mediaDir)
  env = await setup({
    prepare: (dir) => {
      prepareHome(dir)
      ytdlp = installFakeYtdlp(dir)
    },
    env: opener.env,
  })
  ytdlp.answerJson(probeRecord({ thumbnail: 'https://i.ytimg.com/vi/abc123XYZ/hq.jpg', formats: formats() }))
  await env.open()
  await signIn(env, 'en')
  await show(env, '/')
  await env.page.locator('.home-screen .faq-card').waitFor()
  await recordDownloadEvents(env.page)
})

after(async () => {
  if (env) {
    await env.screenshot('home-result', 'en').catch(() => {})
    await env.close()
  }
  if (media) await media.close()
  if (mediaDir) fs.rmSync(mediaDir, { recursive: true, force: true })
})

test('a YouTube link is probed on the machine, synced with the whole text, and shown', async () => {
  const jobId = await parse()
  assert.match(jobId, /^\d{18}$/)
  assert.deepEqual(ytdlp.links(), [LINK])
  const synced = env.fake.state.syncedParses.at(-1)
  assert.equal(synced.url, INPUT)
  const data = JSON.parse(synced.data)
  assert.deepEqual(Object.keys(data), ['title', 'cover', 'duration', 'subtitles', 'video', 'play_url'])
  assert.deepEqual(data.video['360p'], {
    source: 'abc123XYZ_360p',
    video_url: media.url('video.mp4'),
    audio_url: media.url('audio.m4a'),
    vendor: 'youtube',
    ext: 'mp4',
    header: { Referer: 'https://www.youtube.com/' },
  })
  assert.equal(data.cover, `${env.fake.origin}/dimg?url=${Buffer.from('https://i.ytimg.com/vi/abc123XYZ/hq.jpg').toString('base64')}`)

  const page = env.page
  assert.equal(await page.locator('.result-title').textContent(), 'A test clip')
  assert.equal((await page.locator('.result-duration').textContent()).trim(), 'Duration： 01:02:05')
  assert.equal((await page.locator('.result-network').textContent()).trim(), 'Network Mode：Mode 1')
  // MP4 keys in first-seen order, then the WebM keys no MP4 key is part of.
  const keys = await page.locator('tr.quality-row').evaluateAll((rows) => rows.map((r) => r.dataset.key))
  assert.deepEqual(keys, ['360p', '720p', '240p', '480p', '1440p'])
  assert.equal(data.video['720p'].video_url, media.url('video.mp4'))
  assert.equal((await row(page, '1440p').locator('.quality-badge').textContent()).trim(), '2K')
  assert.equal(await row(page, '720p').locator('.quality-badge').count(), 0)
  assert.equal((await row(page, '1440p').locator('.quality-name strong').textContent()).trim(), '1440P')
  assert.equal(await page.locator('.subtitle-row').count(), 0)
  await env.page.waitForFunction(() => document.querySelector('.result-cover')?.complete)
})

test('a download shows rising progress, the success notice and a playable file with both streams', async () => {
  const page = env.page
  const jobId = env.fake.state.syncedParses.at(-1).jobId
  media.hold('video.mp4')
  await row(page, '360p').locator('.row-download').click()
  // The video is held back, so FFmpeg reports nothing yet: the row shows the 1% a merge starts at.
  await page.waitForFunction(() => document.querySelector('tr.quality-row[data-key="360p"] .row-percent')?.textContent.trim() === '1%')
  await waitPercentAbove('360p', 1)
  assert.match(await row(page, '360p').locator('.row-percent').textContent(), /^\d+\.\d\d%$/)
  media.release('video.mp4')

  await page.locator('.toast-note-success', { hasText: 'Downloading finished!' }).waitFor()
  await row(page, '360p').locator('.row-play').waitFor()
  assert.equal(await row(page, '360p').locator('.row-bar').count(), 0)
  const file = savedFile(env, jobId, '360p')
  assert.ok(fs.existsSync(file), file)
  assert.deepEqual(streamsOf(file), ['audio', 'video'])
  const fetched = media.served.filter((entry) => entry.name === 'video.mp4')
  assert.ok(fetched.some((entry) => entry.referer === 'https://www.youtube.com/'))

  const ranges = []
  const statuses = []
  page.on('response', (response) => response.url().endsWith('.file') && statuses.push(response.status()))
  page.on('request', (request) => {
    if (request.url().endsWith('.file')) ranges.push(request.headers().range || '')
  })
  await row(page, '360p').locator('.row-play').click()
  const video = page.locator('.player-dialog video')
  await video.waitFor()
  // The widget's own controls are there: play/pause, progress, time, volume, full screen.
  for (const control of ['.vjs-play-control', '.vjs-progress-holder', '.vjs-current-time', '.vjs-volume-panel', '.vjs-fullscreen-control']) {
    assert.equal(await page.locator(`.player-dialog ${control}`).count(), 1, control)
  }
  await pressPlay(page)
  // Not asked to start muted, so the player is unmuted once ready.
  assert.equal(await video.evaluate((element) => element.muted), false)
  await pressProgressBar(page, 0.85)
  await page.waitForFunction(() => {
    const element = document.querySelector('.player-dialog video')
    return element.currentTime > element.duration * 0.75
  })
  // The file is larger than the player keeps ahead, so it is read in ranges from
  // the local media server; whether the seek itself or the read-ahead asked first
  // is the player's business.
  assert.ok(ranges.some((range) => /^bytes=[1-9]\d*-$/.test(range)), `range requests: ${ranges}`)
  assert.ok(ranges.every((range) => range.startsWith('bytes=')), `range requests: ${ranges}`)
  assert.ok(statuses.length > 0 && statuses.every((status) => status === 206), `statuses: ${statuses}`)
  await env.screenshot('home-player', 'en')
  await page.click('.player-close')
  assert.equal(await page.locator('.player-dialog').count(), 0)
})

test('two qualities downloading at once each follow their own events', async () => {
  const page = env.page
  const jobId = await parse()
  media.hold('video.mp4')
  await row(page, '360p').locator('.row-download').click()
  await row(page, '720p').locator('.row-download').click()
  await waitPercentAbove('360p', 1)
  await waitPercentAbove('720p', 1)
  media.release('video.mp4')
  await row(page, '360p').locator('.row-play').waitFor()
  await row(page, '720p').locator('.row-play').waitFor()
  for (const key of ['360p', '720p']) {
    assert.deepEqual(streamsOf(savedFile(env, jobId, key)), ['audio', 'video'])
    assert.equal(await row(page, key).locator('.row-bar').count(), 0)
  }
  assert.equal(await row(page, '240p').locator('.row-bar').count(), 0)
  assert.equal(await row(page, '240p').locator('.row-play').count(), 0)
})

test('a failed job shows the fail notice and hides its bar', async () => {
  const page = env.page
  await parse()
  await row(page, '240p').locator('.row-download').click()
  await page.locator('.toast-note-error', { hasText: 'Download failed.' }).waitFor()
  await page.waitForFunction(() => !document.querySelector('tr.quality-row[data-key="240p"] .row-bar'))
  assert.equal(await row(page, '240p').locator('.row-play').count(), 0)
})

test("a row's folder button shows the home Downloads folder in the file browser", async () => {
  await row(env.page, '360p').locator('.row-folder').click()
  await until(() => opener.opened().length > 0, 'the opener asked')
  assert.deepEqual(opener.opened(), [path.join(env.workDir, 'Downloads')])
})

test('events of a download started for an earlier parse change nothing', async () => {
  const page = env.page
  const earlier = await parse()
  media.hold('video.mp4')
  await row(page, '720p').locator('.row-download').click()
  await waitPercentAbove('720p', 1)

  const later = await parse()
  assert.notEqual(later, earlier)
  assert.equal(await row(page, '720p').locator('.row-bar').count(), 0)
  media.release('video.mp4')
  await waitForEvent(page, earlier, '720p', 'success')

  // The later job's events come after the earlier job's end on the page's stream.
  await row(page, '360p').locator('.row-download').click()
  await row(page, '360p').locator('.row-play').waitFor()
  assert.equal(await row(page, '720p').locator('.row-play').count(), 0)
  assert.equal(await row(page, '720p').locator('.row-bar').count(), 0)
  assert.ok(fs.existsSync(savedFile(env, earlier, '720p')))
})

test('a refused sync shows the service message and no result', async () => {
  const page = env.page
  env.fake.state.switches.refusals = { '/client/parse/video/native/sync': 'Too many parses today' }
  try {
    await page.fill('.link-input', 'https://youtu.be/abc123XYZ')
    await page.click('.submit-button')
    await page.locator('.toast-note-warning', { hasText: 'Too many parses today' }).waitFor()
    assert.equal(await page.locator('.result-card').count(), 0)
    assert.equal(await page.isDisabled('.submit-button'), false)
    assert.equal(ytdlp.links().at(-1), 'https://youtu.be/abc123XYZ')
  } finally {
    env.fake.state.switches.refusals = {}
  }
})

test('probe output without a JSON object warns and leaves the button enabled', async () => {
  const page = env.page
  ytdlp.answer('ERROR: [youtube] abc123XYZ: Video unavailable\n')
  try {
    await page.fill('.link-input', LINK)
    await page.click('.submit-button')
    await page.locator('.toast-note-warning', { hasText: 'Parse video failed' }).waitFor()
    assert.equal(await page.locator('.result-card').count(), 0)
    assert.equal(await page.isDisabled('.submit-button'), false)
  } finally {
    ytdlp.answerJson(probeRecord({ thumbnail: 'https://i.ytimg.com/vi/abc123XYZ/hq.jpg', formats: formats() }))
  }
})

test('empty and link-less inputs are refused before any parse', async () => {
  const page = env.page
  const probes = ytdlp.links().length
  const parses = env.fake.state.requests.length
  for (const [input, notice] of [['', 'Link cannot be empty!'], ['no link here', 'Link is invalid!']]) {
    await page.fill('.link-input', input)
    await page.click('.submit-button')
    await page.locator('.toast-note-warning', { hasText: notice }).waitFor()
  }
  assert.equal(ytdlp.links().length, probes)
  assert.equal(env.fake.state.requests.filter((r) => r.path.includes('/parse/')).length,
    env.fake.state.requests.slice(0, parses).filter((r) => r.path.includes('/parse/')).length)
})
