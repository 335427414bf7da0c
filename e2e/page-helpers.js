'use strict'
// Small steps the page tests share.

// A token stored as the page's session store keeps it, `hoursAgo` old.
async function storeToken(page, token, hoursAgo = 0) {
  await page.evaluate(
    ([value, age]) => {
      localStorage.setItem('XTOKEN', JSON.stringify({ value, timestamp: Date.now() - age * 3600 * 1000 }))
    },
    [token, hoursAgo],
  )
}

// Leaves the page for a plain file of its origin, so no screen has requests in
// flight whose replies (a forced re-sign-in, say) land in the next test, and
// empties local storage there.
async function freshStorage(env) {
  await env.page.goto(env.url('/default-avatar.jpg'))
  await env.page.evaluate(() => localStorage.clear())
}

async function setLanguage(page, lang) {
  await page.evaluate((code) => localStorage.setItem('LANG', code), lang)
}

async function pathname(page) {
  return page.evaluate(() => location.pathname)
}

// The requests the fake received for one operation (path after the API base).
function requestsTo(fake, operation) {
  return fake.state.requests.filter((entry) => entry.path === `/api/v1${operation}`)
}

// Takes every notice off the screen, so that the next one to wait for is the
// answer to what comes next and not one left from before.
async function clearToasts(page) {
  await page.evaluate(() => document.querySelectorAll('.toast-note').forEach((note) => note.remove()))
}

function addAccount(fake, fields) {
  const { addAccount: add } = require('./fake-service/state')
  return add(fake.state, fields)
}

module.exports = { freshStorage, storeToken, setLanguage, pathname, requestsTo, addAccount, clearToasts }
