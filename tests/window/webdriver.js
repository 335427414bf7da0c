'use strict'
// A small client of the W3C WebDriver HTTP API, enough to drive the program's
// window through WebKitWebDriver: start it, open a session (which starts the
// program), find elements, type, click, read the address and run page scripts.
const { spawn } = require('child_process')
const fs = require('fs')
const net = require('net')

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf'
const DRIVER = process.env.WEBKIT_WEBDRIVER || '/usr/bin/WebKitWebDriver'

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer()
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// Polls `check` until it answers something other than undefined/false/null; a
// generous limit only turns a hang into a failure that names what never came.
// An error marked `final` ends the wait at once; others are tried again.
async function until(check, what, limitMs = 120000) {
  const deadline = Date.now() + limitMs
  let last
  for (;;) {
    try {
      const value = await check()
      if (value !== undefined && value !== false && value !== null) return value
    } catch (err) {
      if (err.final) throw err
      last = err
    }
    if (Date.now() > deadline) throw new Error(`never happened: ${what}${last ? ` (last error: ${last.message})` : ''}`)
    await pause(100)
  }
}

class WebDriverError extends Error {
  constructor(status, value) {
    super(`${value.error || status}: ${value.message || JSON.stringify(value)}`)
    this.code = value.error
  }
}

// Runs `action`; a stale element answers undefined so that the caller looks again.
async function retryIfStale(action) {
  try {
    return await action()
  } catch (err) {
    if (err.code === 'stale element reference') return undefined
    throw err
  }
}

async function call(base, method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const answer = await response.json()
  if (!response.ok) throw new WebDriverError(response.status, answer.value || {})
  return answer.value
}

// Starts WebKitWebDriver with `env` (the program started by the session inherits
// it) and `cwd`; its output, and so the program's, goes to `log`.
async function startDriver({ env, cwd, log }) {
  try {
    fs.accessSync(DRIVER, fs.constants.X_OK)
  } catch {
    throw new Error(`${DRIVER} is missing (Debian: webkit2gtk-driver, installed by scripts/install-deps.sh)`)
  }
  const port = await freePort()
  const child = spawn(DRIVER, [`--port=${port}`], { env, cwd, stdio: ['ignore', log, log] })
  const base = `http://127.0.0.1:${port}`
  await until(async () => (await call(base, 'GET', '/status')).ready, 'WebKitWebDriver answers', 30000)
  return {
    base,
    child,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return
      const ended = new Promise((resolve) => child.once('exit', resolve))
      child.kill('SIGTERM')
      await ended
    },
  }
}

// A session whose browser is `binary` started with `args` exactly as given: a
// browser that is to accept the session must be asked with --automation.
async function openSession(driver, binary, args = ['--automation']) {
  const value = await call(driver.base, 'POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
  })
  const root = `/session/${value.sessionId}`
  const session = {
    capabilities: value.capabilities,
    send: (method, path, body) => call(driver.base, method, root + path, body),
    url: () => session.send('GET', '/url'),
    go: (url) => session.send('POST', '/url', { url }),
    script: (script, ...args) => session.send('POST', '/execute/sync', { script, args }),
    async all(selector) {
      const found = await session.send('POST', '/elements', { using: 'css selector', value: selector })
      return found.map((element) => element[ELEMENT])
    },
    // The first element `selector` finds, once there is one.
    find: (selector, limitMs) => until(async () => (await session.all(selector))[0], `an element ${selector}`, limitMs),
    // The page may draw an element again between finding and pressing it (a
    // screen mounting, the language arriving): a stale element is found again.
    click: (selector, limitMs) =>
      until(
        async () => {
          const element = await session.find(selector, limitMs)
          return await retryIfStale(() => session.send('POST', `/element/${element}/click`, {}).then(() => true))
        },
        `a press on ${selector}`,
        limitMs,
      ),
    // Typed again until the field holds the text, for the same reason.
    type: (selector, text) =>
      until(async () => {
        const element = await session.find(selector)
        return await retryIfStale(async () => {
          await session.send('POST', `/element/${element}/clear`, {})
          await session.send('POST', `/element/${element}/value`, { text })
          return (await session.send('GET', `/element/${element}/property/value`)) === text
        })
      }, `${selector} holding "${text}"`),
    async text(selector) {
      const element = await session.find(selector)
      return session.send('GET', `/element/${element}/text`)
    },
    close: () => call(driver.base, 'DELETE', root),
  }
  return session
}

module.exports = { startDriver, openSession, until, freePort }
