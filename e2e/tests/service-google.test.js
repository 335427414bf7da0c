'use strict'
// Google sign-in against our own service run on its own (kelvo-service), with a
// stand-in for Google on 127.0.0.1: the browser's visit to Google's sign-in
// address is routed to the stand-in, which answers as Google does (back to the
// service with a code and the state untouched); the service exchanges the code
// with the stand-in and sends the web view to the page's "/google".
const { test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const { spawn } = require('child_process')
const fs = require('fs')
const http = require('http')
const net = require('net')
const os = require('os')
const path = require('path')
const readline = require('readline')
const { setup, ROOT } = require('../harness')
const { freshStorage } = require('../page-helpers')

const SERVICE = process.env.KELVO_SERVICE_BINARY || path.join(ROOT, 'build', 'src', 'service', 'kelvo-service')
const CLIENT_ID = 'test-client.apps.googleusercontent.com'
const SECRET = 'stand-in-secret'

let env
let google
let service
let dataDir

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

// Google's three parts: the sign-in page (here the person has already agreed),
// the code exchange and the user's profile. What each was asked is kept.
function startGoogleStandIn() {
  const asked = []
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1')
    let body = ''
    req.on('data', (chunk) => (body += chunk))
    req.on('end', () => {
      asked.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), body, headers: req.headers })
      if (url.pathname === '/o/oauth2/v2/auth' && url.searchParams.get('client_id') === CLIENT_ID) {
        const back = new URL(url.searchParams.get('redirect_uri'))
        back.searchParams.set('state', url.searchParams.get('state'))
        back.searchParams.set('code', 'code-from-google')
        res.writeHead(302, { Location: back.toString() })
        return res.end()
      }
      if (url.pathname === '/token' && req.method === 'POST') {
        const form = new URLSearchParams(body)
        const good = form.get('code') === 'code-from-google' && form.get('client_secret') === SECRET && form.get('grant_type') === 'authorization_code'
        res.writeHead(good ? 200 : 400, { 'Content-Type': 'application/json' })
        return res.end(JSON.stringify(good ? { access_token: 'google-access', token_type: 'Bearer' } : { error: 'invalid_grant' }))
      }
      if (url.pathname === '/userinfo' && req.headers.authorization === 'Bearer google-access') {
        res.writeHead(200, { 'Content-Type': 'application/json' })
        return res.end(JSON.stringify({ sub: 'google-user-7', name: 'Grace', picture: '' }))
      }
      res.writeHead(400, { 'Content-Type': 'text/plain' })
      res.end('not as Google would be asked')
    })
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ base: `http://127.0.0.1:${server.address().port}`, asked, close: () => new Promise((done) => server.close(done)) })
    })
  })
}

// kelvo-service says where it listens on one line once it does.
function startService(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(SERVICE, args, { stdio: ['ignore', 'pipe', 'pipe'] })
    const output = []
    const lines = readline.createInterface({ input: child.stdout })
    lines.on('line', (line) => {
      output.push(line)
      const found = line.match(/kelvo-service listening on (http:\/\/\S+)/)
      if (found) resolve({ child, base: found[1] })
    })
    child.stderr.on('data', (chunk) => output.push(String(chunk)))
    child.once('exit', (code) => reject(new Error(`kelvo-service ended (${code}):\n${output.join('\n')}`)))
  })
}

before(async () => {
  google = await startGoogleStandIn()
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-google-'))
  const pagePort = await freePort()
  // prettier-ignore
  service = await startService([
    '--listen', '127.0.0.1:0',
    '--database', path.join(dataDir, 'service.db'),
    '--allow-origin', `http://127.0.0.1:${pagePort}`,
    '--google-client-id', CLIENT_ID,
    '--google-client-secret', SECRET,
    '--google-authorize-url', `${google.base}/o/oauth2/v2/auth`,
    '--google-token-url', `${google.base}/token`,
    '--google-profile-url', `${google.base}/userinfo`,
  ])
  env = await setup({
    env: {
      KELVO_PORT: String(pagePort),
      KELVO_API_BASE: service.base,
      KELVO_NOTIFY_HOSTS: service.base,
      KELVO_IMAGE_PROXY_BASE: service.base,
      KELVO_MEDIA_HOST: service.base,
      KELVO_SUBTITLE_BASE: service.base,
      KELVO_GOOGLE_CLIENT_ID: CLIENT_ID,
    },
  })
  await env.open()
})

after(async () => {
  if (env) await env.close()
  if (service) service.child.kill('SIGTERM')
  if (google) await google.close()
  if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true })
})

test('the Google button signs a new person in and lands on "/"', async () => {
  const { page } = env
  // Google's sign-in address is answered by the stand-in, redirect and all.
  await page.route('https://accounts.google.com/**', async (route) => {
    const asked = new URL(route.request().url())
    const answer = await route.fetch({ url: `${google.base}${asked.pathname}${asked.search}`, maxRedirects: 0 })
    await route.fulfill({ response: answer })
  })
  try {
    await freshStorage(env)
    await page.goto(env.url('/login'))
    await page.evaluate(() => localStorage.setItem('LANG', 'en'))
    await page.goto(env.url('/login'))
    await page.locator('.google-signin').click()
    await page.waitForURL(env.url('/'))
    await page.locator('.user-menu [data-bs-toggle=dropdown]').click()
    assert.equal((await page.locator('.user-menu .user-name').textContent()).trim(), 'Grace')

    // Google was asked as the page asks it, and the code exchanged with the same return address.
    const signIn = google.asked.find((a) => a.path === '/o/oauth2/v2/auth')
    assert.equal(signIn.query.state, env.origin)
    assert.equal(signIn.query.redirect_uri, `${service.base}/api/v1/client/customer/google/login/iframe`)
    const exchange = google.asked.find((a) => a.path === '/token')
    assert.equal(new URLSearchParams(exchange.body).get('redirect_uri'), signIn.query.redirect_uri)
  } finally {
    await page.unroute('https://accounts.google.com/**')
  }
})

test('a return whose state is a page the service does not serve goes nowhere', async () => {
  const { page } = env
  const answer = await page.goto(`${service.base}/api/v1/client/customer/google/login/iframe?code=code-from-google&state=http://evil.example`)
  assert.equal(answer.status(), 400)
  assert.equal(new URL(page.url()).origin, service.base)
})
