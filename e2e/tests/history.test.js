'use strict'
// The history screen: pages of job records, the ten-minute rule, re-downloads
// under the record's uid, "Download Again" and deletion.
const { test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const fs = require('fs')
const os = require('os')
const path = require('path')
const { setup } = require('../harness')
const { makeMedia, startMediaServer } = require('../fixtures/media')
const { addJob, serviceTime } = require('../fake-service/routes/jobs')
const { prepareHome, signIn, show, row, savedFile, until } = require('../screens-helpers')
const { clearToasts } = require('../page-helpers')

const MINUTE = 60 * 1000
const RECENT_UID = '424242424242424242'

let env
let media
let mediaDir
let account

function minutesAgo(minutes) {
  return serviceTime(new Date(Date.now() - minutes * MINUTE))
}

function seedJobs() {
  const owner = account.name
  addJob(env.fake.state, {
    id: 1,
    uid: RECENT_UID,
    name: 'https://v.example.com/share/recent',
    thumb: '/upload/recent.jpg',
    endTime: minutesAgo(9),
    owner,
    parseResult: {
      title: 'Nine minutes old',
      cover: '',
      duration: 6,
      subtitles: {},
      video: {
        '360p': {
          source: 'x_360p',
          video_url: media.url('video.mp4'),
          audio_url: media.url('audio.m4a'),
          vendor: 'youtube',
          ext: 'mp4',
          header: { Referer: 'https://www.youtube.com/' },
        },
        file: media.url('joined.mp4'),
        merge: `${env.fake.origin}/video_merge?params=${Buffer.from(JSON.stringify({ video_url: media.url('video.mp4'), audio_url: media.url('audio.m4a'), header: { Referer: 'https://v.example.com/' } })).toString('base64')}`,
      },
      play_url: '',
    },
  })
  addJob(env.fake.state, { id: 2, name: 'https://v.example.com/share/older', endTime: minutesAgo(11), owner })
  for (let id = 3; id <= 41; id++) {
    addJob(env.fake.state, { id, name: `https://v.example.com/share/${id}`, endTime: minutesAgo(600 + id), owner })
  }
}

async function pager() {
  return env.page.locator('.data-table-pager .page-number').allTextContents()
}

async function showPage(n) {
  const page = env.page
  await page.locator('.data-table-pager .page-number', { hasText: String(n) }).click()
  await page.waitForFunction((first) => document.querySelector('.job-card')?.dataset.id === String(first), (n - 1) * 20 + 1)
}

before(async () => {
  mediaDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-media-'))
  makeMedia(mediaDir, 6)
  media = await startMediaServer(mediaDir)
  env = await setup({ prepare: prepareHome })
  await env.open()
  account = await signIn(env, 'en')
  seedJobs()
  await show(env, '/history')
  await env.page.locator('.job-card').first().waitFor()
})

after(async () => {
  if (env) await env.close()
  if (media) await media.close()
  if (mediaDir) fs.rmSync(mediaDir, { recursive: true, force: true })
})

test('41 records give three pages of cards', async () => {
  const page = env.page
  assert.equal(await page.locator('.job-card').count(), 20)
  assert.deepEqual(await pager(), ['1', '2', '3'])
  assert.ok(await page.locator('.data-table-pager .pager-prev').evaluate((li) => li.classList.contains('disabled')))
  const request = env.fake.state.requests.filter((r) => r.path === '/api/v1/client/customer/job/page').at(-1)
  assert.deepEqual(request.fields, [['status', '2'], ['serviceCode', 'VIDEO_DOWNLOAD'], ['pageNo', '1'], ['pageSize', '20'], ['lang', 'en'], ['app', '20240726']])
  await env.screenshot('history', 'en')

  await showPage(3)
  assert.equal(await page.locator('.job-card').count(), 1)
  assert.deepEqual(await pager(), ['1', '2', '3'])
  assert.ok(await page.locator('.data-table-pager .pager-next').evaluate((li) => li.classList.contains('disabled')))
  await page.locator('.data-table-pager .pager-prev a').click()
  await page.waitForFunction(() => document.querySelector('.job-card')?.dataset.id === '21')
  await showPage(1)
})

test('a job ended nine minutes ago opens and downloads again under its uid; one ended eleven minutes ago does not open', async () => {
  const page = env.page
  const older = page.locator('.job-card[data-id="2"]')
  assert.equal(await older.locator('.job-view').count(), 0)
  const gets = () => env.fake.state.requests.filter((r) => r.path === '/api/v1/client/customer/job/get').length
  const before = gets()
  await older.locator('.job-thumb').click()

  const recent = page.locator('.job-card[data-id="1"]')
  // A path is asked of the service one level above the API path; the fake has no such picture.
  await until(() => env.fake.state.requests.some((r) => r.path === '/api/upload/recent.jpg'), 'the cover asked of the service')
  // The cover is tried again a few times before the placeholder takes its place.
  const placeholder = env.fake.origin + '/studio/images/no-image.jpg'
  await page.waitForFunction((src) => document.querySelector('.job-card[data-id="1"] .job-thumb')?.getAttribute('src') === src, placeholder)
  await recent.locator('.job-view').click()
  await page.locator('.job-dialog .result-card').waitFor()
  // Only the recent job was fetched: the click on the older one asked nothing.
  assert.equal(gets(), before + 1)
  assert.equal(await page.locator('.job-dialog .result-title').textContent(), 'Nine minutes old')
  await env.screenshot('history-job', 'en')

  await row(page, '360p').locator('.row-download').click()
  await row(page, 'file').locator('.row-download').click()
  await row(page, '360p').locator('.row-play').waitFor()
  await row(page, 'file').locator('.row-play').waitFor()
  for (const key of ['360p', 'file']) assert.ok(fs.existsSync(savedFile(env, RECENT_UID, key)), key)

  // A service merge: its finished file goes through FFmpeg here, under the record's uid.
  await row(page, 'merge').locator('.row-download').click()
  await until(() => (env.fake.state.merges || []).length > 0, 'the merge request')
  assert.equal(env.fake.state.merges[0].jobId, RECENT_UID)
  const served = media.served.length
  await until(() => env.fake.notify.countOf(account.name) >= 2, 'both notification connections with the token')
  env.fake.notify(
    JSON.stringify({ method: 'PREPARE_DOWNLOAD_SUCCESS', jobId: RECENT_UID, key: 'merge', result: JSON.stringify({ data: media.url('joined.mp4') }) }),
    account.name,
  )
  await row(page, 'merge').locator('.row-play').waitFor()
  assert.ok(fs.existsSync(savedFile(env, RECENT_UID, 'merge')))
  const fetches = media.served.slice(served).filter((entry) => entry.name === 'joined.mp4')
  // The join's input is looked at (its first 4 KiB) and then fetched from byte 0 on, before FFmpeg reads it from disk.
  const [look, ...rest] = fetches
  assert.ok(look?.range === 'bytes=0-4095' && rest.length >= 1 && rest.every((entry) => entry.range === 'bytes=0-'), JSON.stringify(fetches))
  await page.click('.job-close')
  assert.equal(await page.locator('.job-dialog').count(), 0)
})

test('after History was shown several times, a download in a reopened record gives one notice', async () => {
  const page = env.page
  // Back and forth through the side bar, as a person would: the page is not reloaded.
  for (let i = 0; i < 3; i++) {
    await page.locator('.side-bar-entry[href="/convert"]').click()
    await page.locator('.convert-card').waitFor()
    await page.locator('.side-bar-entry[href="/history"]').click()
    await page.locator('.job-card[data-id="1"]').waitFor()
  }
  await page.locator('.job-card[data-id="1"] .job-view').click()
  await page.locator('.job-dialog .result-card').waitFor()
  // A record opened again starts with nothing on display.
  assert.equal(await row(page, 'file').locator('.row-play').count(), 0)
  await clearToasts(page)
  await row(page, 'file').locator('.row-download').click()
  await row(page, 'file').locator('.row-play').waitFor()
  assert.equal(await page.locator('.toast-note-success', { hasText: 'Downloading finished!' }).count(), 1)
  await page.click('.job-close')
})

test('"Download Again" opens the link parse screen with the link filled in and parses nothing', async () => {
  const page = env.page
  const parses = env.fake.state.requests.filter((r) => r.path.includes('/client/parse/')).length
  await page.locator('.job-card[data-id="2"] .job-again').click()
  await page.waitForURL((url) => url.pathname === '/' && url.searchParams.get('url') === 'https://v.example.com/share/older')
  await page.waitForFunction(() => document.querySelector('.link-input')?.value === 'https://v.example.com/share/older')
  assert.equal(env.fake.state.requests.filter((r) => r.path.includes('/client/parse/')).length, parses)
  assert.equal(await page.locator('.result-card').count(), 0)
})

test('deleting a job on page 3 reloads the list from page 1', async () => {
  const page = env.page
  await show(env, '/history')
  await page.locator('.job-card').first().waitFor()
  await showPage(3)
  await page.locator('.job-card[data-id="41"] .job-delete').click()
  await page.click('#btn-yes')
  await page.waitForFunction(() => document.querySelector('.job-card')?.dataset.id === '1')
  assert.equal(env.fake.state.jobs.has('41'), false)
  assert.deepEqual(await pager(), ['1', '2'])
  assert.ok(await page.locator('.data-table-pager .page-number').first().evaluate((li) => li.classList.contains('active')))
})
