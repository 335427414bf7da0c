'use strict'
// The convert screen: the file dialog through the answers seam, a real FFmpeg
// conversion with its progress, the result played from the local media server,
// a conversion that fails, and the folder button.
const { test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const { execFileSync } = require('child_process')
const fs = require('fs')
const os = require('os')
const path = require('path')
const { setup } = require('../harness')
const { makeMedia } = require('../fixtures/media')
const { prepareHome, signIn, show, pressPlay, until, fakeOpener, dialogsAsked } = require('../screens-helpers')

// What the file dialog is asked to offer: video files only, by these patterns.
const VIDEO_FILES =
  'file\tVideo files\t*.mp4;*.wmv;*.mov;*.mkv;*.flv;*.avi;*.webm;*.f4v;*.m4v;*.3gp;*.rm;*.rmvb;*.asf;*.mpg;*.mpeg;*.mpe'

let env
let mediaDir
let source
let broken
let answers
let opener

// The dialog answers, in order: a cancel, the fixture, then a file FFmpeg cannot read.
function writeAnswers() {
  answers = path.join(mediaDir, 'dialog-answers.txt')
  fs.writeFileSync(answers, `\n${source}\n${broken}\n`)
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
  broken = path.join(mediaDir, 'not a video.mp4')
  fs.writeFileSync(broken, 'these bytes are no video\n')
  opener = fakeOpener(mediaDir)
  env = await setup({ prepare: prepareHome, env: { KELVO_DIALOG_ANSWERS: writeAnswers(), ...opener.env } })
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
  assert.deepEqual(dialogsAsked(answers), [VIDEO_FILES])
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

test("a second conversion takes the first one's play link away, and its failure is announced", async () => {
  const page = env.page
  assert.equal(await page.isDisabled('.convert-play'), false)
  const answered = page.waitForResponse(isChooseFile)
  await page.click('.convert-target')
  assert.equal((await (await answered).json()).result, broken)
  await page.locator('.toast-note-error', { hasText: 'Conversion Failed' }).waitFor()
  assert.equal(await page.isDisabled('.convert-play'), true)
  assert.equal(await page.locator('.convert-done').count(), 0)
  assert.equal(await page.locator('.convert-busy').count(), 0)
  assert.deepEqual(dialogsAsked(answers), [VIDEO_FILES, VIDEO_FILES, VIDEO_FILES])
  // The screen shown again still has nothing to play.
  await page.locator('.side-bar-entry[href="/history"]').click()
  await page.locator('.history-title').waitFor()
  await page.locator('.side-bar-entry[href="/convert"]').click()
  await page.locator('.convert-select').waitFor()
  assert.equal(await page.isDisabled('.convert-play'), true)
})

test('the folder button shows the Downloads folder in the file browser', async () => {
  await env.page.click('.convert-folder')
  await until(() => opener.opened().length > 0, 'the opener asked')
  assert.deepEqual(opener.opened(), [path.join(env.workDir, 'Downloads')])
})
