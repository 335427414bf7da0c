'use strict'
// The program with its own service inside (no remote service named), a home
// with a Downloads folder, and a person signed in through the sign-in screen.
const fs = require('fs')
const path = require('path')
const { setup } = require('./harness')
const { prepareHome, until } = require('./screens-helpers')

// Empty values count as unset: the program then runs the service itself and
// points every host of the page at it. A free port keeps parallel runs apart.
const EMBEDDED = {
  KELVO_API_BASE: '',
  KELVO_NOTIFY_HOSTS: '',
  KELVO_IMAGE_PROXY_BASE: '',
  KELVO_MEDIA_HOST: '',
  KELVO_SUBTITLE_BASE: '',
  KELVO_SERVICE_PORT: '0',
}

async function startEmbedded() {
  const env = await setup({ env: EMBEDDED, prepare: prepareHome })
  await env.open()
  return env
}

// A first sign-in with a new address makes the account, as the sign-in screen does.
async function signInAs(env, address, password = 'abc123') {
  const { page } = env
  await page.goto(env.url('/login'))
  await page.evaluate(() => localStorage.setItem('LANG', 'en'))
  await page.goto(env.url('/login'))
  await page.fill('input[name=name]', address)
  await page.fill('input[name=password]', password)
  await page.click('.login-submit')
  await page.waitForURL(env.url('/'))
  await page.locator('.submit-button').waitFor()
}

function downloadsOf(env) {
  return path.join(env.workDir, 'Downloads')
}

// The finished files in the download folder whose names end with `_<key>.mp4`.
function savedFiles(env, key) {
  return fs.readdirSync(downloadsOf(env)).filter((name) => name.endsWith(`_${key}.mp4`))
}

async function parseLink(env, link) {
  await env.page.fill('.link-input', link)
  await env.page.click('.submit-button')
  await env.page.locator('.result-card').waitFor({ timeout: 120000 })
}

function qualityKeys(page) {
  return page.locator('tr.quality-row').evaluateAll((rows) => rows.map((r) => r.dataset.key))
}

// The program's download events as the page receives them, on a stream of the
// test's own; a later call starts the list again.
async function recordDownloadEvents(page) {
  await page.evaluate(async () => {
    window.__downloadEvents = []
    // Moves inside the page keep the stream already open; a second one would show each event twice.
    if (window.__downloadStream) return
    window.__downloadStream = true
    // The stream needs the page's bridge key, which EventSource cannot send.
    const response = await fetch('/bridge/events', { headers: { 'X-Kelvo-Bridge-Key': window.KELVO_BRIDGE_KEY } })
    const reader = response.body.getReader()
    const decoder = new TextDecoder()
    let text = ''
    ;(async () => {
      for (;;) {
        const { value, done } = await reader.read()
        if (done) return
        text += decoder.decode(value, { stream: true })
        let end
        while ((end = text.indexOf('\n\n')) >= 0) {
          const message = text.slice(0, end)
          text = text.slice(end + 2)
          if (!message.startsWith('event: DOWNLOAD_EVENT\n')) continue
          const data = message.slice(message.indexOf('\ndata: ') + 7)
          window.__downloadEvents.push(JSON.parse(JSON.parse(data)[0]))
        }
      }
    })()
  })
}

function downloadEvents(page) {
  return page.evaluate(() => window.__downloadEvents)
}

module.exports = {
  recordDownloadEvents,
  downloadEvents,
  startEmbedded,
  signInAs,
  downloadsOf,
  savedFiles,
  parseLink,
  qualityKeys,
  until,
}
