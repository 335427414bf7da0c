'use strict'
// Closing the window while the built-in service joins a quality for the page
// (GTK + WebKitGTK under Xvfb, driven through WebKitWebDriver): the program
// runs none of the join itself, yet the window asks, because the page told it
// of the join; going on stops the join on the service (its FFmpeg ends and the
// service records the customer's cancel) before the program ends.
const { test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const fs = require('fs')
const path = require('path')
const { until } = require('./webdriver')
const { startProgramWindow, stopProgramWindow, signIn, programOf, alive, closeAndAwaitQuestion } = require('./program_window')
const { makeSplitDash } = require('../../e2e/fixtures/split-media')
const { processesNaming } = require('../../e2e/fixtures/processes')

let work
let media
let driver
let session
let origin

before(async () => {
  ;({ work, media, driver, session, origin } = await startProgramWindow({
    prefix: 'kelvo-window-join-',
    clip: 'unused.mp4',
    seconds: 2,
  }))
  makeSplitDash(path.join(work, 'media'), 20)
})

after(() => stopProgramWindow({ work, media, driver, session }))

test('closing the window while the service joins a quality asks first; going on cancels the join there', async () => {
  await signIn({ session, origin }, 'join-closer@example.com')

  await session.type('.link-input', media.url('manifest.mpd'))
  await session.click('.submit-button')
  await session.find('.result-card')
  // Half the video reaches the service's FFmpeg, then the source waits.
  media.hold('clip-stream0.mp4')
  const row = 'tr.quality-row[data-key="240p"]'
  await session.click(`${row} .row-download`)
  await session.find(`${row} .row-cancel`)
  await until(() => (processesNaming('clip-stream0.mp4').length > 0 ? true : undefined), "the service's FFmpeg runs")
  const program = programOf(driver)

  const title = await closeAndAwaitQuestion(session)
  assert.equal(title, 'Downloads are running')
  assert.match(await session.text('.confirm-message'), /cancels 1 running job/)
  assert.ok(alive(program), 'the window stays while the page asks')

  await session.click('#btn-yes')
  await until(() => (alive(program) ? undefined : true), 'the program ends once the join is cancelled')
  session = null
  assert.deepEqual(processesNaming('clip-stream0.mp4'), [])
  const log = fs.readFileSync(path.join(work, 'logs.log'), 'utf8')
  assert.match(log, /merge: job \d+ 240p cancelled by its customer/)
})
