'use strict'
// Steps the screen tests share: a signed-in page, reading rows, waiting for files.
const fs = require('fs')
const path = require('path')
const { addAccount, setLanguage } = require('./page-helpers')
const { issueToken } = require('./fake-service/state')

// The home a first start finds: with a Downloads folder, which the settings default to.
function prepareHome(workDir) {
  fs.mkdirSync(path.join(workDir, 'Downloads'), { recursive: true })
}

// Signs a fresh account in the way the sign-in screen leaves it: a stored token.
async function signIn(env, lang = 'en') {
  const account = addAccount(env.fake, { name: `user${Date.now()}`, nickname: 'Tester', password: 'abc123' })
  const token = issueToken(env.fake.state, account)
  await env.page.goto(env.url('/login'))
  await env.page.evaluate(
    ([value, code]) => {
      localStorage.setItem('XTOKEN', JSON.stringify({ value, timestamp: Date.now() }))
      localStorage.setItem('LANG', code)
    },
    [token, lang],
  )
  return account
}

async function show(env, pathname, lang) {
  if (lang) await setLanguage(env.page, lang)
  await env.page.goto(env.url(pathname))
}

function row(page, key) {
  return page.locator(`tr.quality-row[data-key="${key}"]`)
}

// The file the backend writes for a job and a quality.
function savedFile(env, jobId, key) {
  return path.join(env.workDir, 'Downloads', `${jobId}_${key}.mp4`)
}

// Waits for something outside the page (the fake's record, a file) to come true.
async function until(check, what, { timeoutMs = 60000 } = {}) {
  const deadline = Date.now() + timeoutMs
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`never happened: ${what}`)
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
}

// The player in the open player dialog, driven as a person drives it: the large
// play button, then waiting until the picture moves.
async function pressPlay(page) {
  await page.locator('.player-dialog .vjs-big-play-button').click()
  await page.waitForFunction(() => document.querySelector('.player-dialog video').currentTime > 0.5)
}

// A press on the progress bar at `fraction` of its width. While the video plays
// and the pointer is still, the widget hides its control bar; moving the pointer
// onto it brings it back (and keeps it while the pointer rests there), then the
// button goes down and up at that spot.
async function pressProgressBar(page, fraction) {
  const box = await page.locator('.player-dialog .vjs-progress-holder').boundingBox()
  const x = box.x + box.width * fraction
  const y = box.y + box.height / 2
  await page.mouse.move(x, y - 40)
  await page.mouse.move(x, y, { steps: 4 })
  await page.locator('.player-dialog .video-js.vjs-user-active').waitFor()
  await page.mouse.down()
  await page.mouse.up()
}

// The desktop's opener as the program finds it on PATH: it writes down each folder
// it was asked to show instead of showing it. Give `env` to the program.
function fakeOpener(dir) {
  const bin = path.join(dir, 'opener-bin')
  const log = path.join(dir, 'opened.txt')
  fs.mkdirSync(bin, { recursive: true })
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${log}'\n`, { mode: 0o755 })
  return {
    env: { PATH: `${bin}:${process.env.PATH}` },
    opened: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []),
  }
}

// What the dialogs answered from `answersFile` were asked to offer, one entry per dialog.
function dialogsAsked(answersFile) {
  const asked = `${answersFile}.asked`
  return fs.existsSync(asked) ? fs.readFileSync(asked, 'utf8').split('\n').filter(Boolean) : []
}

module.exports = { prepareHome, signIn, show, row, savedFile, until, pressPlay, pressProgressBar, fakeOpener, dialogsAsked }
