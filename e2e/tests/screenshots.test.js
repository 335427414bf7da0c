'use strict'
// Every screen in both languages, for the artefacts: the link parse screen before
// and after a parse, the history list with its job dialog, convert and settings.
const { test, before, after } = require('node:test')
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
    await env.screenshot('screen-home', lang)

    await page.fill('.link-input', LINK)
    await page.click('.submit-button')
    await page.locator('.result-card').waitFor()
    await page.waitForFunction(() => document.querySelector('.result-cover')?.complete)
    await env.screenshot('screen-home-result', lang)

    await show(env, '/history')
    await page.locator('.job-card').first().waitFor()
    await page.waitForFunction(() => [...document.querySelectorAll('.job-thumb')].every((img) => img.complete))
    await env.screenshot('screen-history', lang)
    await page.locator('.job-card[data-id="1"] .job-view').click()
    await page.locator('.job-dialog .result-card').waitFor()
    await env.screenshot('screen-history-job', lang)

    await show(env, '/convert')
    await page.locator('.convert-select').waitFor()
    await env.screenshot('screen-convert', lang)

    await show(env, '/setting')
    await page.waitForFunction(() => document.querySelector('.directory-input')?.value)
    await env.screenshot('screen-setting', lang)
  })
}
