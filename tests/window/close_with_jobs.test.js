'use strict'
// Closing the window while a download runs (GTK + WebKitGTK under Xvfb with a
// window manager, driven through WebKitWebDriver): the window stays and the page
// asks; going on cancels the job, and the program ends leaving neither a
// process nor a file of the job behind.
const { test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const fs = require('fs')
const path = require('path')
const { until } = require('./webdriver')
const { startProgramWindow, stopProgramWindow, signIn, programOf, alive, closeAndAwaitQuestion } = require('./program_window')
const { processesNaming } = require('../../e2e/fixtures/processes')

let work
let media
let driver
let session
let origin

before(async () => {
  ;({ work, media, driver, session, origin } = await startProgramWindow({
    prefix: 'kelvo-window-close-',
    clip: 'long-walk.mp4',
    seconds: 20,
  }))
})

after(() => stopProgramWindow({ work, media, driver, session }))

test('closing the window with a download running asks first; going on cancels it and leaves nothing', async () => {
  await signIn({ session, origin }, 'window-closer@example.com')

  await session.type('.link-input', media.url('long-walk.mp4'))
  await session.click('.submit-button')
  await session.find('.result-card')
  // Half the video arrives, then the source waits: the job runs when the window is closed.
  media.hold('long-walk.mp4')
  const row = 'tr.quality-row[data-key="240p"]'
  await session.click(`${row} .row-download`)
  await session.find(`${row} .row-cancel`)
  const downloads = path.join(work, 'Downloads')
  // The job fetches the video first (FFmpeg joins it once it is in).
  const fetching = () => fs.readdirSync(downloads).some((name) => name.endsWith('_240p.mp4.tmp.video'))
  await until(() => (fetching() ? true : undefined), 'the video is being fetched for the row')
  const program = programOf(driver)

  // Closed as a person closes it: through the window manager.
  const title = await closeAndAwaitQuestion(session)
  assert.equal(title, 'Downloads are running')
  assert.ok(alive(program), 'the window stays while the page asks')
  assert.ok(fetching(), 'the job runs on while the page asks')

  await session.click('#btn-yes')
  await until(() => (alive(program) ? undefined : true), 'the program ends once the job is cancelled')
  session = null
  assert.deepEqual(processesNaming('_240p.mp4'), [])
  assert.deepEqual(fs.readdirSync(downloads), [])
})
