'use strict'
// A word on the desktop when a job ends (GTK + WebKitGTK under Xvfb with a window
// manager, a stand-in notification service on a private session bus, driven
// through WebKitWebDriver): none while the window has the focus, one with the
// video's title while it is minimised, and pressing it brings the window back.
const { test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const { execFileSync, spawn } = require('child_process')
const fs = require('fs')
const path = require('path')
const readline = require('readline')
const { until } = require('./webdriver')
const { startProgramWindow, stopProgramWindow, signIn } = require('./program_window')

// The program's window, its media server and WebDriver, as startProgramWindow gives them.
let program
let service
let records

const CLIP = 'evening-tram.mp4'

// The stand-in runs with Debian's python, which has the GObject bindings.
async function startNotificationService(recordFile) {
  const child = spawn('/usr/bin/python3', [path.join(__dirname, 'notification_service.py'), recordFile], {
    stdio: ['pipe', 'pipe', 'inherit'],
  })
  const lines = readline.createInterface({ input: child.stdout })
  await new Promise((resolve, reject) => {
    lines.once('line', (line) => (line === 'ready' ? resolve() : reject(new Error(`stand-in said: ${line}`))))
    child.once('exit', (code) => reject(new Error(`the stand-in ended with ${code}`)))
  })
  return { child, press: (id) => child.stdin.write(`press ${id}\n`) }
}

const notified = () =>
  fs.existsSync(records)
    ? fs.readFileSync(records, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line))
    : []

const xdotool = (...args) => execFileSync('xdotool', args).toString().trim()
const programWindow = () => xdotool('search', '--name', '^ZuvaAI$').split('\n')[0]
const activeWindow = () => {
  try {
    return xdotool('getactivewindow')
  } catch {
    return ''
  }
}

before(async () => {
  assert.ok(process.env.DBUS_SESSION_BUS_ADDRESS, 'run under dbus-run-session')
  program = await startProgramWindow({ prefix: 'kelvo-window-notify-', clip: CLIP, seconds: 4 })
  records = path.join(program.work, 'notifications.jsonl')
  service = await startNotificationService(records)
})

after(async () => {
  if (service) service.child.kill()
  if (program) await stopProgramWindow(program)
})

test('a download ending while the window is minimised is told to the desktop once, and pressing the word brings the window back', async () => {
  const { session, media } = program
  await signIn(program, 'window-notified@example.com')
  await session.type('.link-input', media.url(CLIP))
  await session.click('.submit-button')
  await session.find('.result-card')
  const title = (await session.text('.result-title')).trim()
  const row = 'tr.quality-row[data-key="240p"]'

  // Looked at: the download ends with the page's own notice only.
  const window = programWindow()
  xdotool('windowactivate', '--sync', window)
  await session.click(`${row} .row-download`)
  await session.find(`${row} .row-play`)
  assert.equal(activeWindow(), window)
  await new Promise((resolve) => setTimeout(resolve, 1000))
  assert.deepEqual(notified(), [])

  // Minimised while the source holds back half of the file; the rest then arrives.
  media.hold(CLIP)
  await session.click(`${row} .row-download`)
  await session.find(`${row} .row-cancel`)
  xdotool('windowminimize', '--sync', window)
  await until(() => activeWindow() !== window || undefined, 'the window loses the focus')
  media.release(CLIP)
  const [word] = await until(() => (notified().length > 0 ? notified() : undefined), 'a word on the desktop')
  assert.equal(word.summary, 'Downloading finished!')
  assert.equal(word.body, title)
  assert.equal(word.app, 'ZuvaAI')
  assert.ok(word.actions.includes('default'), `actions: ${word.actions}`)

  service.press(word.id)
  await until(() => activeWindow() === window || undefined, 'the window comes back to the front')
  await new Promise((resolve) => setTimeout(resolve, 500))
  assert.equal(notified().length, 1)
})
