'use strict'
// The fake service against the real one (kelvo-service): the same requests, as
// the page sends them, to both, and their answers compared: status, state,
// every text, and the shape of every payload. A page test that passes against
// the fake then passes for what the real service would have said.
const { test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const { spawn } = require('child_process')
const fs = require('fs')
const os = require('os')
const path = require('path')
const readline = require('readline')
const { startFakeService } = require('../fake-service/app')

const ROOT = path.resolve(__dirname, '..', '..')
const SERVICE = process.env.KELVO_SERVICE_BINARY || path.join(ROOT, 'build', 'src', 'service', 'kelvo-service')
const START_TIMEOUT_MS = 30000
const CID = '123456789012345678'

// The real service as a deployment runs it, with codes printed on its output.
function startRealService(dir) {
  return new Promise((resolve, reject) => {
    // With a Google sign-in set up, as the fake has one.
    const args = ['--listen', '127.0.0.1:0', '--database', `sqlite://${dir}/service.db`, '--data-dir', dir]
    args.push('--google-client-id', 'contract-client', '--google-client-secret', 'contract-secret')
    const child = spawn(SERVICE, args, {
      cwd: dir,
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    const codes = new Map()
    const output = []
    const timer = setTimeout(() => reject(new Error(`kelvo-service did not start:\n${output.join('\n')}`)), START_TIMEOUT_MS)
    const read = (line) => {
      output.push(line)
      const code = /Verification code for (\S+): (\d{6})/.exec(line)
      if (code) codes.set(code[1], code[2])
      const listening = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(line)
      if (listening) {
        clearTimeout(timer)
        resolve({
          name: 'real',
          origin: listening[1],
          codeFor: (address) => waitFor(() => codes.get(address), `the code printed for ${address}`),
          close: () => new Promise((done) => (child.exitCode !== null ? done() : (child.once('exit', done), child.kill('SIGTERM')))),
        })
      }
    }
    readline.createInterface({ input: child.stdout }).on('line', read)
    readline.createInterface({ input: child.stderr }).on('line', read)
    child.once('error', reject)
    child.once('exit', (code) => reject(new Error(`kelvo-service ended (${code}) before listening:\n${output.join('\n')}`)))
  })
}

async function waitFor(read, what) {
  // A guard against a hang, not a measure of speed.
  const giveUp = Date.now() + 30000
  for (;;) {
    const value = read()
    if (value !== undefined) return value
    if (Date.now() > giveUp) throw new Error(`no ${what}`)
    await new Promise((resolve) => setTimeout(resolve, 20))
  }
}

let real
let fake
let realDir

before(async () => {
  assert.ok(fs.existsSync(SERVICE), `kelvo-service not built: ${SERVICE} (run ./scripts/build.sh or set KELVO_SERVICE_BINARY)`)
  realDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-contract-'))
  real = await startRealService(realDir)
  const started = await startFakeService({ port: 0 })
  fake = {
    name: 'fake',
    origin: started.origin,
    codeFor: (address) => waitFor(() => started.state.codes.get(address)?.code, `the fake's code for ${address}`),
    close: started.close,
  }
})

after(async () => {
  if (real) await real.close()
  if (fake) await fake.close()
  if (realDir) fs.rmSync(realDir, { recursive: true, force: true })
})

// One request as the page sends it: forms as multipart with the page's
// identification after the fields, queries with it appended, the token as a bearer.
async function send(service, { method = 'POST', path: where, fields = [], lang = 'en', token }) {
  const headers = token ? { authorization: `Bearer ${token}` } : {}
  const api = where.startsWith('/client/') ? `/api/v1${where}` : where
  let response
  if (method === 'POST') {
    const form = new FormData()
    for (const [name, value] of fields) form.append(name, value)
    form.append('lang', lang)
    form.append('app', '1024')
    response = await fetch(service.origin + api, { method, headers, body: form })
  } else {
    const query = api.includes('?') ? '&' : '?'
    response = await fetch(`${service.origin}${api}${query}app=1024&lang=${lang}`, { headers })
  }
  const body = await response.text()
  let json
  try {
    json = JSON.parse(body)
  } catch {
    json = null
  }
  return { status: response.status, type: (response.headers.get('content-type') || '').split(';')[0], body, json }
}

// Values that differ between any two services by nature: secrets, counters, moments.
const OWN_VALUES = new Set(['token', 'id', 'createTime', 'endTime'])
const MOMENT = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/

// What must agree: every text and number as it is, except the values above,
// which must only be of the same kind (a moment written the same way).
function comparable(value, key = '') {
  if (Array.isArray(value)) return value.map((item) => comparable(item))
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.keys(value).sort().map((name) => [name, comparable(value[name], name)]))
  }
  if (!OWN_VALUES.has(key)) return value
  if (typeof value === 'string' && MOMENT.test(value)) return '<moment>'
  return `<${typeof value}>`
}

function answer(reply) {
  return reply.json !== null
    ? { status: reply.status, envelope: comparable(reply.json) }
    : { status: reply.status, type: reply.type, text: reply.body }
}

// Sends `request` (or what `request(service, done)` makes of the answers so
// far) to both services and compares what they answer; the real one's answer.
const answers = { real: {}, fake: {} }
async function agree(name, request) {
  const replies = {}
  for (const service of [real, fake]) {
    const asked = typeof request === 'function' ? await request(service, answers[service.name]) : request
    replies[service.name] = await send(service, asked)
    answers[service.name][name] = replies[service.name]
  }
  assert.deepEqual(answer(replies.fake), answer(replies.real), `${name}: the fake answered ${replies.fake.body}`)
  return replies.real
}

// The same request in both of the page's languages.
async function agreeInBoth(name, request) {
  for (const lang of ['en', 'cn']) await agree(`${name} (${lang})`, { ...request, lang })
}

const EMAIL = 'contract@example.com'
const tokenOf = (done) => done['sign-up'].json.message.token

test('accounts: refusals, codes, sign-up and sign-in answer alike', async () => {
  await agree('in China', { method: 'GET', path: '/client/customer/in/china' })
  await agreeInBoth('sign-in without a password', { path: '/client/customer/login', fields: [['name', EMAIL]] })
  await agreeInBoth('sign-in to no account', { path: '/client/customer/login', fields: [['name', 'nobody@example.com'], ['password', 'abc123']] })
  await agreeInBoth('a code to no mobile number', { path: '/client/customer/send/sms/code', fields: [['mobile', '12345'], ['cid', CID]] })
  await agreeInBoth('a code to no e-mail address', { path: '/client/customer/send/mail/code', fields: [['email', 'nobody'], ['cid', CID]] })
  const signUp = (fields) => async (service) => {
    const code = fields.code === 'sent' ? await service.codeFor(EMAIL) : fields.code
    return {
      path: '/client/customer/signup',
      fields: [['email', EMAIL], ['code', code], ['password', fields.password], ['terms', fields.terms], ['cid', CID]],
      lang: fields.lang,
    }
  }
  await agreeInBoth('sign-up without an address', { path: '/client/customer/signup', fields: [['code', '123456'], ['password', 'abc123'], ['terms', 'true']] })
  await agree('a code by e-mail', { path: '/client/customer/send/mail/code', fields: [['email', EMAIL], ['cid', CID]] })
  for (const lang of ['en', 'cn']) {
    await agree(`sign-up with a letters-only password (${lang})`, signUp({ code: 'sent', password: 'abcdef', terms: 'true', lang }))
    await agree(`sign-up without the agreement (${lang})`, signUp({ code: 'sent', password: 'abc123', terms: 'false', lang }))
    await agree(`sign-up with a wrong code (${lang})`, async (service) => {
      const sent = await service.codeFor(EMAIL)
      return (await signUp({ code: sent === '999999' ? '999998' : '999999', password: 'abc123', terms: 'true', lang }))(service)
    })
  }
  await agree('sign-up', signUp({ code: 'sent', password: 'abc123', terms: 'true' }))
  await agreeInBoth('sign-up of a taken address', { path: '/client/customer/signup', fields: [['email', EMAIL], ['code', '123456'], ['password', 'abc123'], ['terms', 'true']] })
  // The page names Chinese first on sign-up; the service reads the first.
  await agree('sign-up naming two languages', {
    path: '/client/customer/signup',
    fields: [['email', EMAIL], ['code', '123456'], ['password', 'abc123'], ['terms', 'true'], ['lang', 'cn']],
    lang: 'en',
  })
  await agreeInBoth('sign-in with a wrong password', { path: '/client/customer/login', fields: [['name', EMAIL], ['password', 'wrong1']] })
  await agree('sign-in', { path: '/client/customer/login', fields: [['name', EMAIL], ['password', 'abc123']] })
  await agreeInBoth('the account without a token', { method: 'GET', path: '/client/customer/get/info' })
  await agreeInBoth('the account with a token never given', { method: 'GET', path: '/client/customer/get/info', token: 'f'.repeat(64) })
  await agree('the account', async (service, done) => ({ method: 'GET', path: '/client/customer/get/info', token: tokenOf(done) }))
  await agreeInBoth('a reset for no account', { path: '/client/customer/reset/password', fields: [['name', 'ghost@example.com'], ['code', '123456'], ['password', 'abc123']] })
  await agreeInBoth('a reset for no address', { path: '/client/customer/reset/password', fields: [['name', 'ghost'], ['code', '123456'], ['password', 'abc123']] })
  await agreeInBoth('a reset to a digits-only password', { path: '/client/customer/reset/password', fields: [['name', EMAIL], ['code', '123456'], ['password', '123456']] })
  await agreeInBoth('an operation that does not exist', { method: 'GET', path: '/client/customer/nothing' })
})

test('History: records of parses, paging, one record and deletion answer alike', async () => {
  const signedIn = (request) => async (service, done) => ({ ...request, token: tokenOf(done) })
  const page = (fields) => signedIn({ path: '/client/customer/job/page', fields })
  const listing = [['status', '2'], ['serviceCode', 'VIDEO_DOWNLOAD'], ['pageNo', '1'], ['pageSize', '20']]
  await agree('an empty History', page(listing))
  for (const lang of ['en', 'cn']) {
    await agree(`a page from 0 (${lang})`, async (s, d) => ({ ...(await page([['pageNo', '0']])(s, d)), lang }))
    await agree(`a page of 500 (${lang})`, async (s, d) => ({ ...(await page([['pageSize', '500']])(s, d)), lang }))
    await agree(`a status that is no number (${lang})`, async (s, d) => ({ ...(await page([['status', 'done']])(s, d)), lang }))
  }
  const sync = (fields, lang = 'en') => async (service, done) => ({ ...(await signedIn({ path: '/client/parse/video/native/sync', fields })(service, done)), lang })
  const parsed = JSON.stringify({ cover: 'https://img.example.com/a.jpg', duration: 59.5, title: 'A clip' })
  for (const lang of ['en', 'cn']) {
    await agree(`a machine parse without a link (${lang})`, sync([['jobId', CID], ['url', ''], ['data', parsed]], lang))
    await agree(`a machine parse that is no JSON (${lang})`, sync([['jobId', CID], ['url', 'https://v.example.com/a'], ['data', 'not json']], lang))
  }
  await agree('a machine parse', sync([['jobId', CID], ['url', 'https://v.example.com/a'], ['data', parsed]]))
  const listed = await agree('History with its record', page(listing))
  assert.equal(listed.json.message.count, 1)
  const recordId = (done) => done['History with its record'].json.message.list[0].id
  const one = (where, lang = 'en') => async (service, done) => ({ method: 'GET', path: where(done), lang, token: tokenOf(done) })
  await agree('the record', one((done) => `/client/customer/job/get?id=${recordId(done)}`))
  for (const lang of ['en', 'cn']) {
    await agree(`a record id that is no number (${lang})`, one(() => '/client/customer/job/get?id=abc', lang))
    await agree(`a record that does not exist (${lang})`, one(() => '/client/customer/job/get?id=999999', lang))
    await agree(`deleting a record that does not exist (${lang})`, one(() => '/client/customer/job/delete?id=999999', lang))
  }
  await agree('deleting the record', one((done) => `/client/customer/job/delete?id=${recordId(done)}`))
  await agree('History after the deletion', page(listing))
  await agreeInBoth('History without a token', { path: '/client/customer/job/page', fields: listing })
})

test('parses, merge links, subtitles and covers refuse alike', async () => {
  const parse = (fields, lang) => async (service, done) => ({ path: '/client/parse/video', fields, lang, token: tokenOf(done) })
  for (const lang of ['en', 'cn']) await agree(`a parse without a link (${lang})`, parse([['url', '']], lang))
  await agreeInBoth('a parse without a token', { path: '/client/parse/video', fields: [['url', 'https://v.example.com/a']] })
  await agreeInBoth('a merge link without a token', { method: 'GET', path: '/video_merge?params=e30%3D&mode=WEBSOCKET&jobId=1&quality=720p' })
  await agree('a subtitle address that is not base64', { method: 'GET', path: '/video_parse/download/vtt?url=%40%40%40%40' })
  await agree('a subtitle without an address', { method: 'GET', path: '/video_parse/download/vtt' })
  await agree('a cover address that is not base64', { method: 'GET', path: '/dimg?url=not*base64' })
  await agree('a cover address cut short', { method: 'GET', path: '/dimg?url=aHR0cDovL2E' })
})
