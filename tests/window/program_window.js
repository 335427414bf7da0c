'use strict'
// The program started in its own window under WebKitWebDriver, with a clip served
// on 127.0.0.1 and a work folder as its home, as the window tests share it.
const { execFileSync } = require('child_process')
const fs = require('fs')
const os = require('os')
const path = require('path')
const { makeMedia, startMediaServer } = require('../../e2e/fixtures/media')
const { startDriver, openSession, until } = require('./webdriver')

const ROOT = path.resolve(__dirname, '..', '..')
const PROGRAM = process.env.KELVO_BINARY || path.join(ROOT, 'build', 'kelvo')

// Starts the program on a fresh home with `clip` (`seconds` long) served; the
// window has opened its session address and shows the page.
async function startProgramWindow({ prefix, clip, seconds }) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), prefix))
  fs.mkdirSync(path.join(work, 'Downloads'))
  const mediaDir = path.join(work, 'media')
  const files = makeMedia(mediaDir, seconds)
  fs.copyFileSync(files.joined, path.join(mediaDir, clip))
  const media = await startMediaServer(mediaDir)
  // No service address named: the program runs its own, on a free port.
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
  // Desktop notifications go to the session bus a test made, and to none otherwise.
  if (process.env.DBUS_SESSION_BUS_ADDRESS) {
    env.DBUS_SESSION_BUS_ADDRESS = process.env.DBUS_SESSION_BUS_ADDRESS
    env.NO_AT_BRIDGE = '1'
  }
  const driver = await startDriver({ env, cwd: work, log: fs.openSync(path.join(work, 'driver.log'), 'w') })
  const session = await openSession(driver, PROGRAM)
  // The window opens the session address, which sets the cookie and moves on to
  // "/", from where a fresh home goes on to the sign-in screen: on a slow machine
  // the first look may come after that.
  const address = await until(async () => {
    const url = new URL(await session.url())
    return url.hostname === '127.0.0.1' && ['/', '/login'].includes(url.pathname) ? url : undefined
  }, 'the window shows the page')
  return { work, media, driver, session, origin: address.origin }
}

// Signs a new address in to the built-in service from the sign-in screen, in English.
async function signIn({ session, origin }, name) {
  await session.go(`${origin}/login`)
  await session.script("localStorage.setItem('LANG', 'en')")
  await session.go(`${origin}/login`)
  await session.type('input[name=name]', name)
  await session.type('input[name=password]', 'abc123')
  await session.click('.login-submit')
  await until(async () => (await session.url()) === `${origin}/`, 'the home screen after signing in')
}

// Ends what startProgramWindow started (KELVO_KEEP_WORK=1 keeps the work folder,
// with the program's log); any part may be missing (a failed start,
// or a session the test already ended).
async function stopProgramWindow({ work, media, driver, session }) {
  if (session) await session.close().catch(() => {})
  if (driver) await driver.stop()
  if (media) await media.close()
  if (work && !process.env.KELVO_KEEP_WORK) fs.rmSync(work, { recursive: true, force: true })
}

// The program's process: the one WebKitWebDriver started.
function programOf(driver) {
  return Number(
    execFileSync('pgrep', ['-P', String(driver.child.pid)])
      .toString()
      .trim(),
  )
}

function alive(pid) {
  try {
    process.kill(pid, 0)
    return true
  } catch {
    return false
  }
}

// Closes the window as a person closes it: through the window manager (alt+F4),
// then waits for the page's question and answers its title.
// On a busy machine the keys can reach the window manager before it has moved
// the focus, and nothing happens: as a person would, it presses them again.
async function closeAndAwaitQuestion(session) {
  const window = execFileSync('xdotool', ['search', '--name', '^ZuvaAI$']).toString().trim().split('\n')[0]
  const question = async () => (await session.text('.confirm-title').catch(() => '')).trim() || undefined
  for (let press = 1; ; ++press) {
    execFileSync('xdotool', ['windowactivate', '--sync', window, 'key', '--clearmodifiers', 'alt+F4'])
    try {
      return await until(question, 'the question', 10000)
    } catch (err) {
      if (press === 6) throw err
    }
  }
}

module.exports = { startProgramWindow, stopProgramWindow, signIn, programOf, alive, closeAndAwaitQuestion }
