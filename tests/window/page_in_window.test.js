'use strict'
// The page inside the program's own window (GTK + WebKitGTK under Xvfb), driven
// through WebKitWebDriver as a person would use it: the window opens its session
// address and keeps the cookie, a new address signs in to the service built into
// the program, a link to an H.264/AAC clip served on 127.0.0.1 is parsed and
// downloaded (bridge calls and the event stream), the clip plays in the window,
// and ending the session closes the window and so the program.
const { test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const { execFileSync } = require('child_process')
const fs = require('fs')
const path = require('path')
const { until } = require('./webdriver')
const { startProgramWindow, signIn } = require('./program_window')

const ROOT = path.resolve(__dirname, '..', '..')
const ARTIFACTS = path.join(ROOT, 'artifacts')

let work
let media
let driver
let session
let origin

before(async () => {
  ;({ work, media, driver, session, origin } = await startProgramWindow({
    prefix: 'kelvo-window-page-',
    clip: 'harbour-lights.mp4',
    seconds: 4,
  }))
})

// What the window showed last, kept in artifacts/window-page.png.
// Taken from the X server, as a person sees the window: WebDriver's screenshot
// waits for a composited frame, which a view drawn without the GPU never gives.
async function keepScreenshot() {
  try {
    const window = execFileSync('xdotool', ['search', '--name', '^ZuvaAI$']).toString().trim().split('\n')[0]
    fs.mkdirSync(ARTIFACTS, { recursive: true })
    execFileSync('import', ['-window', window, path.join(ARTIFACTS, 'window-page.png')])
  } catch (err) {
    console.log(`no screenshot of the window: ${err.message}`)
  }
}

after(async () => {
  if (session) {
    await keepScreenshot()
    await session.close().catch(() => {})
  }
  if (driver) await driver.stop()
  if (media) await media.close()
  if (process.env.KELVO_KEEP_WORK) console.log(`work folder kept: ${work}`)
  else if (work) fs.rmSync(work, { recursive: true, force: true })
})

test('the session belongs to the window of the program, under automation', async () => {
  assert.equal(session.capabilities.browserName, 'kelvo')
  // The page got its bridge key: the cookie from the session address is in the window.
  assert.match(await session.script('return window.KELVO_BRIDGE_KEY'), /^[0-9a-f]{64}$/)
})

test('the window shows the sign-in screen with its heading', async () => {
  // A first start has no sign-in: the page moves on to its sign-in screen. An
  // error page, or a page whose scripts did not run, has no such heading.
  await until(async () => new URL(await session.url()).pathname === '/login', 'the sign-in screen')
  const heading = await until(async () => (await session.text('.login-page h2')).trim(), 'the sign-in heading')
  // The web view's language is the locale's (C.UTF-8 here): English.
  assert.equal(heading, 'Login')
  await keepScreenshot()
})

test('a new address signs in to the built-in service from the sign-in screen', async () => {
  await signIn({ session, origin }, 'window-walker@example.com')
  await session.find('.submit-button')
  const token = JSON.parse(await session.script("return localStorage.getItem('XTOKEN')"))
  assert.match(token.value, /\S{20,}/)
})

test('a pasted link is parsed, downloaded through the bridge, and plays in the window', async () => {
  await session.type('.link-input', media.url('harbour-lights.mp4'))
  await session.click('.submit-button')
  // A warning instead of the card ends the wait with its text.
  await until(async () => {
    const warning = await session.script("return document.querySelector('.toast-note-warning')?.textContent ?? null")
    if (warning) throw Object.assign(new Error(`a warning instead of the card: ${warning}`), { final: true })
    return (await session.all('.result-card')).length > 0 || undefined
  }, 'the result card')
  assert.equal((await session.text('.result-title')).trim(), 'harbour-lights')
  const keys = await session.script("return [...document.querySelectorAll('tr.quality-row')].map((r) => r.dataset.key)")
  assert.deepEqual(keys, ['240p'])

  const row = 'tr.quality-row[data-key="240p"]'
  await session.click(`${row} .row-download`)
  // The finish arrives over the event stream; only then does the row offer play.
  await session.find(`${row} .row-play`)
  const saved = fs.readdirSync(path.join(work, 'Downloads')).filter((name) => name.endsWith('_240p.mp4'))
  assert.equal(saved.length, 1, `files: ${saved}`)
  const file = path.join(work, 'Downloads', saved[0])
  assert.equal(fs.statSync(file).size, fs.statSync(path.join(work, 'media', 'harbour-lights.mp4')).size)
  const codecs = String(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name', '-of', 'csv=p=0', file]))
  assert.deepEqual(codecs.split('\n').filter(Boolean).sort(), ['aac', 'h264'])

  await session.click(`${row} .row-play`)
  await session.find('.player-dialog video')
  const before = await session.script("const v = document.querySelector('.player-dialog video'); return [v.paused, v.currentTime]")
  assert.deepEqual(before, [true, 0])
  // Pressed like a person presses it: the widget's large play button.
  await session.click('.player-dialog .vjs-big-play-button')
  const playing = await until(async () => {
    const [paused, time, error] = await session.script(
      "const v = document.querySelector('.player-dialog video'); return [v.paused, v.currentTime, v.error && v.error.code]",
    )
    if (error) throw new Error(`the video element failed with code ${error}`)
    return !paused && time > 0.5 ? time : undefined
  }, 'the clip plays in the window')
  assert.ok(playing > 0.5)
  // WebKit decoded it: the picture has a size, so it was not only the clock running.
  const size = await session.script("const v = document.querySelector('.player-dialog video'); return [v.videoWidth, v.videoHeight]")
  assert.deepEqual(size, [320, 240])
  await keepScreenshot()
})

test('ending the session closes the window and the program ends', async () => {
  // The program is the driver's child; the driver starts nothing else.
  const program = Number(execFileSync('pgrep', ['-P', String(driver.child.pid)]).toString().trim())
  assert.ok(program > 0)
  await session.close()
  session = null
  await until(() => {
    try {
      process.kill(program, 0)
      return undefined
    } catch {
      return true
    }
  }, 'the program ends once its window is closed')
})
