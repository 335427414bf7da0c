'use strict'
// Every screen in both languages, for the artefacts: the link parse screen before
// and after a parse, the history list with its job dialog, convert and settings.
const { test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const path = require('path')
const { setup } = require('../harness')
const { addJob, serviceTime } = require('../fake-service/routes/jobs')
const { prepareHome, signIn, show } = require('../screens-helpers')

const LINK = 'https://v.example.com/share/screens'
const RESULT = {
  title: 'Sunset over the harbour',
  cover: '',
  duration: 754,
  subtitles: { en: [{ ext: 'vtt', name: 'English', url: 'https://subs.example.com/en.vtt' }] },
  video: {
    '2160p': 'https://v.example.com/files/2160.mp4',
    '1440p': 'https://v.example.com/files/1440.mp4',
    '720p': 'https://v.example.com/files/720.mp4',
  },
  play_url: '',
}

// The side bar's entries as each language names them.
const ENTRIES = {
  en: ['Downloader', 'History', 'Converter', 'Setting'],
  cn: ['视频去水印', '历史记录', '视频转换', '设置'],
}

// Pictures that failed to load are "complete" too: only a width tells them apart.
function drawnImages(page, selector) {
  return page.locator(selector).evaluateAll((images) => images.map((img) => img.complete && img.naturalWidth > 0))
}

let env

before(async () => {
  env = await setup({ prepare: prepareHome })
  await env.open()
  const account = await signIn(env, 'en')
  env.fake.state.parseResults.set(LINK, RESULT)
  for (let id = 1; id <= 7; id++) {
    addJob(env.fake.state, {
      id,
      name: `${LINK}/${id}`,
      endTime: serviceTime(new Date(Date.now() - (id === 1 ? 2 : 90 * id) * 60000)),
      owner: account.name,
      parseResult: RESULT,
    })
  }
})

after(() => env && env.close())

for (const lang of ['en', 'cn']) {
  test(`every screen drawn in ${lang}`, async () => {
    const page = env.page
    await show(env, '/', lang)
    await page.locator('.faq-card').waitFor()
    const entries = await page.locator('.side-bar-entry .nav-link-title').allTextContents()
    assert.deepEqual(entries.map((text) => text.trim()), ENTRIES[lang])
    await env.screenshot('screen-home', lang)

    await page.fill('.link-input', LINK)
    await page.click('.submit-button')
    await page.locator('.result-card').waitFor()
    await page.waitForFunction(() => document.querySelector('.result-cover')?.complete)
    assert.equal((await page.locator('.result-title').textContent()).trim(), RESULT.title)
    const keys = await page.locator('tr.quality-row').evaluateAll((rows) => rows.map((r) => r.dataset.key))
    assert.deepEqual(keys, ['2160p', '1440p', '720p'])
    assert.deepEqual(await drawnImages(page, '.result-cover'), [true])
    await env.screenshot('screen-home-result', lang)

    await show(env, '/history')
    await page.locator('.job-card').first().waitFor()
    await page.waitForFunction(() => [...document.querySelectorAll('.job-thumb')].every((img) => img.complete))
    assert.equal(await page.locator('.job-card').count(), 7)
    assert.deepEqual(await drawnImages(page, '.job-thumb'), Array(7).fill(true))
    await env.screenshot('screen-history', lang)
    await page.locator('.job-card[data-id="1"] .job-view').click()
    await page.locator('.job-dialog .result-card').waitFor()
    assert.equal((await page.locator('.job-dialog .result-title').textContent()).trim(), RESULT.title)
    await env.screenshot('screen-history-job', lang)

    await show(env, '/convert')
    await page.locator('.convert-select').waitFor()
    await env.screenshot('screen-convert', lang)

    await show(env, '/setting')
    await page.waitForFunction(() => document.querySelector('.directory-input')?.value)
    assert.equal(await page.inputValue('.directory-input'), path.join(env.workDir, 'Downloads'))
    await env.screenshot('screen-setting', lang)
  })
}
