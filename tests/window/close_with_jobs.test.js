'use strict'
// Closing the window while a download runs (GTK + WebKitGTK under Xvfb with a
// window manager, driven through WebKitWebDriver): the window stays and the page
// asks; going on cancels the job, and the program ends leaving neither FFmpeg
// nor a file of the job behind.
const { test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const { execFileSync } = require('child_process')
const fs = require('fs')
const os = require('os')
const path = require('path')
const { makeMedia, startMediaServer } = require('../../e2e/fixtures/media')
const { startDriver, openSession, until } = require('./webdriver')

const ROOT = path.resolve(__dirname, '..', '..')
const PROGRAM = process.env.KELVO_BINARY || path.join(ROOT, 'build', 'kelvo')

let work
let media
let driver
let session
let origin

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-window-close-'))
  fs.mkdirSync(path.join(work, 'Downloads'))
  const mediaDir = path.join(work, 'media')
  const files = makeMedia(mediaDir, 20)
  fs.copyFileSync(files.joined, path.join(mediaDir, 'long-walk.mp4'))
  media = await startMediaServer(mediaDir)
  const env = {
    PATH: process.env.PATH,
    DISPLAY: process.env.DISPLAY,
    XAUTHORITY: process.env.XAUTHORITY || '',
    LANG: 'C.UTF-8',
    HOME: work,
    TMPDIR: work,
    XDG_RUNTIME_DIR: work,
    KELVO_PORT: '0',
    KELVO_SERVICE_PORT: '0',
    KELVO_YTDLP_RELEASES: 'http://127.0.0.1:9/ytdlp-releases',
  }
  driver = await startDriver({ env, cwd: work, log: fs.openSync(path.join(work, 'driver.log'), 'w') })
  session = await openSession(driver, PROGRAM)
  const address = await until(async () => {
    const url = new URL(await session.url())
    return url.hostname === '127.0.0.1' && url.pathname === '/' ? url : undefined
  }, 'the window shows the page at "/"')
  origin = address.origin
})

after(async () => {
  if (session) await session.close().catch(() => {})
  if (driver) await driver.stop()
  if (media) await media.close()
  if (work) fs.rmSync(work, { recursive: true, force: true })
})

// Processes whose command line names `text` (FFmpeg names its output file).
function processesNaming(text) {
  return fs.readdirSync('/proc').filter((name) => {
    if (!/^\d+$/.test(name)) return false
    try {
      return fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').includes(text)
    } catch {
      return false
    }
  })
}

const alive = (pid) => {
  try {
    process.kill(pid, 0)
    return true
  } catch {
    return false
  }
}

test('closing the window with a download running asks first; going on cancels it and leaves nothing', async () => {
  await session.go(`${origin}/login`)
  await session.script("localStorage.setItem('LANG', 'en')")
  await session.go(`${origin}/login`)
  await session.type('input[name=name]', 'window-closer@example.com')
  await session.type('input[name=password]', 'abc123')
  await session.click('.login-submit')
  await until(async () => (await session.url()) === `${origin}/`, 'the home screen after signing in')

  await session.type('.link-input', media.url('long-walk.mp4'))
  await session.click('.submit-button')
  await session.find('.result-card')
  // Half the video arrives, then the source waits: the job runs when the window is closed.
  media.hold('long-walk.mp4')
  const row = 'tr.quality-row[data-key="240p"]'
  await session.click(`${row} .row-download`)
  await session.find(`${row} .row-cancel`)
  const downloads = path.join(work, 'Downloads')
  await until(() => (processesNaming('_240p.mp4').length === 1 ? true : undefined), 'FFmpeg runs for the row')
  const program = Number(execFileSync('pgrep', ['-P', String(driver.child.pid)]).toString().trim())

  // Closed as a person closes it: through the window manager.
  const window = execFileSync('xdotool', ['search', '--name', '^ZuvaAI$']).toString().trim().split('\n')[0]
  execFileSync('xdotool', ['windowactivate', '--sync', window, 'key', '--clearmodifiers', 'alt+F4'])
  const title = await until(async () => (await session.text('.confirm-title')).trim() || undefined, 'the question')
  assert.equal(title, 'Downloads are running')
  assert.ok(alive(program), 'the window stays while the page asks')
  assert.equal(processesNaming('_240p.mp4').length, 1, 'the job runs on while the page asks')

  await session.click('#btn-yes')
  await until(() => (alive(program) ? undefined : true), 'the program ends once the job is cancelled')
  session = null
  assert.deepEqual(processesNaming('_240p.mp4'), [])
  assert.deepEqual(fs.readdirSync(downloads), [])
})
