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

async function waitForFile(file, { timeoutMs = 60000 } = {}) {
  const until = Date.now() + timeoutMs
  while (!fs.existsSync(file)) {
    if (Date.now() > until) throw new Error(`${file} never appeared`)
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
}

// Reads the text under `selector` as a percentage, for checks that it rises.
async function percentOf(locator) {
  const text = (await locator.textContent()) || ''
  return Number(text.replace('%', ''))
}

module.exports = { prepareHome, signIn, show, row, savedFile, waitForFile, percentOf }
