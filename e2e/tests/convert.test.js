'use strict'
// The convert screen: the file dialog through the answers seam, a real FFmpeg
// conversion with its progress, the result played from the local media server.
const { test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const { execFileSync } = require('child_process')
const fs = require('fs')
const os = require('os')
const path = require('path')
const { setup } = require('../harness')
const { makeMedia } = require('../fixtures/media')
const { prepareHome, signIn, show, pressPlay } = require('../screens-helpers')

let env
let mediaDir
let source

// The dialog answers, in order: a cancel, then the fixture.
function writeAnswers() {
  const answers = path.join(mediaDir, 'dialog-answers.txt')
  fs.writeFileSync(answers, `\n${source}\n`)
  return answers
}

function isChooseFile(response) {
  return response.url().endsWith('/bridge/call') && (response.request().postData() || '').includes('"ChooseFile"')
}

function codecsOf(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name', '-of', 'csv=p=0', file])
  return String(out).split('\n').filter(Boolean).sort()
}

before(async () => {
  mediaDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-media-'))
  // Long enough that the conversion reports for a while.
  source = makeMedia(mediaDir, 40).source
  env = await setup({ prepare: prepareHome, env: { KELVO_DIALOG_ANSWERS: writeAnswers() } })
  await env.open()
  await signIn(env, 'en')
})

after(async () => {
  if (env) await env.close()
  if (mediaDir) fs.rmSync(mediaDir, { recursive: true, force: true })
})

test('a cancelled dialog changes nothing', async () => {
  await show(env, '/convert')
  const page = env.page
  await page.locator('.convert-select').waitFor()
  const answered = page.waitForResponse(isChooseFile)
  await page.click('.convert-target')
  assert.equal(await (await answered).json().then((body) => body.result), '')
  assert.equal(await page.locator('.convert-busy').count(), 0)
  assert.equal(await page.isDisabled('.convert-play'), true)
  assert.equal(await page.locator('.convert-done').count(), 0)
  assert.deepEqual(fs.readdirSync(path.join(env.workDir, 'Downloads')), [])
})

test('a chosen file is converted with progress, announced, and plays', async () => {
  const page = env.page
  const answered = page.waitForResponse(isChooseFile)
  await page.click('.convert-target')
  assert.equal((await (await answered).json()).result, source)
  await page.locator('.convert-busy').waitFor()
  assert.match(await page.locator('.convert-percent').textContent(), /^\d+\.\d\d%$/)
  assert.equal((await page.locator('.busy-caption').textContent()).trim(), '转换中...')
  // A click while it runs opens no dialog.
  const calls = []
  page.on('request', (request) => (request.postData() || '').includes('"ChooseFile"') && calls.push(request))
  await page.click('.convert-target')
  await env.screenshot('convert-busy', 'en')

  await page.locator('.toast-note-success', { hasText: 'Conversion Successful' }).waitFor()
  await page.locator('.convert-done').waitFor()
  assert.equal(calls.length, 0)
  const outputs = fs.readdirSync(path.join(env.workDir, 'Downloads'))
  assert.equal(outputs.length, 1)
  assert.match(outputs[0], /^\d{18}_convert\.mp4$/)
  assert.deepEqual(codecsOf(path.join(env.workDir, 'Downloads', outputs[0])), ['aac', 'h264'])

  assert.equal(await page.isDisabled('.convert-play'), false)
  await page.click('.convert-play')
  const video = page.locator('.player-dialog video')
  await video.waitFor()
  await pressPlay(page)
  await page.click('.player-close')
  assert.equal(await page.locator('.player-dialog').count(), 0)
})
