'use strict'
// With the service inside the program, network mode "online": a DASH link whose
// video and audio are apart is joined by the service; its frames move the row on
// both notification connections, the joined file is fetched once and plays; a
// join cancelled from its row ends on the service.
const { test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const { execFileSync } = require('child_process')
const fs = require('fs')
const os = require('os')
const path = require('path')
const { startMediaServer, streamsOf } = require('../fixtures/media')
const { makeSplitDash } = require('../fixtures/split-media')
const { processesNaming } = require('../fixtures/processes')
const world = require('../service-world')

let env
let media
let mediaDir
// Every notification connection the page opens, with the frames it received.
const sockets = []

before(async () => {
  mediaDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-media-'))
  makeSplitDash(mediaDir, 8)
  media = await startMediaServer(mediaDir)
  env = await world.startEmbedded()
  env.page.on('websocket', (socket) => {
    const entry = { url: socket.url(), frames: [] }
    sockets.push(entry)
    socket.on('framereceived', ({ payload }) => entry.frames.push(String(payload)))
  })
  await world.signInAs(env, 'joiner@example.com')
  await world.recordDownloadEvents(env.page)
})

after(async () => {
  if (env) await env.close()
  if (media) await media.close()
  if (mediaDir) fs.rmSync(mediaDir, { recursive: true, force: true })
})

// The "/inform" frames one connection received, as their payloads.
function informFrames(entry) {
  return entry.frames
    .map((text) => /^\d*(\[.*\])$/s.exec(text))
    .filter(Boolean)
    .map((match) => JSON.parse(match[1]))
    .filter(([name]) => name === '/inform')
    .map(([, payload]) => (typeof payload === 'string' ? JSON.parse(payload) : payload))
}

test('a split DASH quality is joined by the service, fetched once and plays', async () => {
  const page = env.page
  const origin = new URL(await page.evaluate(() => window.KELVO_SETTINGS.apiBase))
  await world.until(
    () => ['127.0.0.1', 'localhost'].every((host) => sockets.some((s) => new URL(s.url).hostname === host)),
    'notification connections to 127.0.0.1 and localhost',
  )
  await world.parseLink(env, media.url('manifest.mpd'))
  assert.deepEqual((await world.qualityKeys(page)).sort(), ['120p', '240p'])
  const row = page.locator('tr.quality-row[data-key="240p"]')

  // Every text the row's percentage shows, from the press on.
  await page.evaluate(() => {
    window.__percents = []
    const note = () => {
      const cell = document.querySelector('tr.quality-row[data-key="240p"] .row-percent')
      if (cell && window.__percents.at(-1) !== cell.textContent) window.__percents.push(cell.textContent)
    }
    new MutationObserver(note).observe(document.querySelector('.result-card'), {
      subtree: true,
      childList: true,
      characterData: true,
    })
  })
  // The 240 stream stops half-way until the row has shown the service's progress.
  media.hold('clip-stream0.mp4')
  await row.locator('.row-download').click()
  await page.waitForFunction(() => {
    const cell = document.querySelector('tr.quality-row[data-key="240p"] .row-percent')
    const value = cell && /^(\d+\.\d\d)%$/.exec(cell.textContent)
    return value && Number(value[1]) > 0 && Number(value[1]) < 100
  })
  media.release('clip-stream0.mp4')
  await page.locator('.toast-note-success', { hasText: 'Downloading finished!' }).waitFor({ timeout: 120000 })
  await row.locator('.row-play').waitFor()
  assert.equal(await row.locator('.row-bar').count(), 0)

  // The service's frames reached both connections: progress, then the finished file's address.
  for (const host of ['127.0.0.1', 'localhost']) {
    const frames = sockets.filter((s) => new URL(s.url).hostname === host).flatMap(informFrames)
    const methods = frames.filter((f) => f.key === '240p').map((f) => f.method)
    const moving = frames.filter((f) => f.method === 'PREPARE_DOWNLOAD_PROGRESS' && f.result > 0 && f.result < 100)
    assert.ok(moving.length > 0, `${host}: ${methods}`)
    assert.equal(methods.at(-1), 'PREPARE_DOWNLOAD_SUCCESS', `${host}: ${methods}`)
    const address = new URL(JSON.parse(frames.at(-1).result).data)
    assert.equal(address.port, origin.port)
  }
  const percents = await page.evaluate(() => window.__percents)
  assert.equal(percents[0], '1%')
  // The row showed the service's own progress before the joined file came down.
  const shown = percents.filter((text) => /^\d+\.\d\d%$/.test(text)).map((text) => Number(text.replace('%', '')))
  assert.ok(shown.some((value) => value > 0 && value < 100), `the row never moved: ${percents}`)

  // One download of the joined file although two connections carried its address.
  const events = (await world.downloadEvents(page)).filter((e) => e.key === '240p')
  assert.equal(events.filter((e) => e.method === 'success').length, 1, JSON.stringify(events))
  assert.equal(await page.locator('.toast-note-success', { hasText: 'Downloading finished!' }).count(), 1)
  const saved = world.savedFiles(env, '240p')
  assert.equal(saved.length, 1)
  assert.deepEqual(streamsOf(path.join(world.downloadsOf(env), saved[0])), ['audio', 'video'])
})

test('the job opened again from History joins its other split quality the same way', async () => {
  const page = env.page
  await page.locator('.side-bar-entry[href="/history"]').click()
  const card = page.locator('.job-card').first()
  await card.waitFor()
  await card.locator('.job-view').click()
  const row = page.locator('.job-dialog tr.quality-row[data-key="120p"]')
  await row.waitFor()
  await world.recordDownloadEvents(page)
  await row.locator('.row-download').click()
  await row.locator('.row-play').waitFor({ timeout: 120000 })
  assert.equal(await row.locator('.row-bar').count(), 0)

  const events = (await world.downloadEvents(page)).filter((e) => e.key === '120p')
  assert.equal(events.filter((e) => e.method === 'success').length, 1, JSON.stringify(events))
  const saved = world.savedFiles(env, '120p')
  assert.equal(saved.length, 1)
  const file = path.join(world.downloadsOf(env), saved[0])
  assert.deepEqual(streamsOf(file), ['audio', 'video'])
  const probe = ['-v', 'error', '-select_streams', 'v', '-show_entries', 'stream=height', '-of', 'csv=p=0', file]
  assert.equal(String(execFileSync('ffprobe', probe)).trim(), '120')
})

test('a join on the service is cancelled from its row: the service ends its FFmpeg and the row offers Retry', async () => {
  const page = env.page
  await page.locator('.job-dialog .job-close').click()
  await page.locator('.side-bar-entry[href="/"]').click()
  await world.parseLink(env, media.url('manifest.mpd'))
  const row = page.locator('tr.quality-row[data-key="240p"]')
  media.hold('clip-stream0.mp4')
  await row.locator('.row-download').click()
  await world.until(() => processesNaming('clip-stream0.mp4').length > 0, "the service's FFmpeg runs for the row")
  await row.locator('.row-cancel').click()
  await page.locator('.toast-note-info', { hasText: 'Download cancelled.' }).waitFor({ timeout: 60000 })
  await row.locator('.row-retry').waitFor()
  await world.until(() => processesNaming('clip-stream0.mp4').length === 0, "the service's FFmpeg has ended")
  assert.equal(await page.locator('.toast-note-error').count(), 0)
  media.release('clip-stream0.mp4')
})
