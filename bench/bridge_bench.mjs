// Bridge benchmark: GetConfig round trips against a minimal HTTP echo, and events
// per second applied by a page subscriber in headless chromium.
import { spawn } from 'node:child_process'
import { mkdtempSync, mkdirSync, cpSync, copyFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import http from 'node:http'
import { createRequire } from 'node:module'

const root = join(dirname(fileURLToPath(import.meta.url)), '..')
const require = createRequire(join(root, 'e2e', 'package.json'))
const { chromium } = require('playwright-core')

function start(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'], ...options })
  const address = new Promise((resolve, reject) => {
    let text = ''
    child.stdout.on('data', (chunk) => {
      text += chunk
      const match = text.match(/^(http:\/\/127\.0\.0\.1:\d+\S*)$/m)
      if (match) resolve(match[1])
    })
    child.on('exit', (code) => reject(new Error(`${command} exited with ${code}`)))
  })
  return { child, address }
}

const agent = new http.Agent({ keepAlive: true, maxSockets: 1 })
// `session`: the cookie and the bridge key our page sends ({} for the echo server).
function post(url, body, session) {
  return new Promise((resolve, reject) => {
    const headers = { 'Content-Type': 'application/json', ...session }
    const req = http.request(url, { method: 'POST', agent, headers }, (res) => {
      let data = ''
      res.on('data', (c) => (data += c))
      res.on('end', () => resolve(data))
    })
    req.on('error', reject)
    req.end(body)
  })
}

async function roundTrips(url, body, session, count) {
  for (let i = 0; i < 200; i++) await post(url, body, session) // warm-up
  const times = []
  for (let i = 0; i < count; i++) {
    const t0 = process.hrtime.bigint()
    await post(url, body, session)
    times.push(Number(process.hrtime.bigint() - t0) / 1e6)
  }
  times.sort((a, b) => a - b)
  return { median: times[Math.floor(count / 2)], p99: times[Math.floor(count * 0.99)] }
}

async function sessionCookie(address) {
  return new Promise((resolve) => {
    http.get(address, (res) => {
      res.resume()
      resolve(res.headers['set-cookie'][0].split(';')[0])
    })
  })
}

const benchServer = join(root, 'build', 'kelvo_bench_server')
const work = mkdtempSync(join(tmpdir(), 'kelvo-bench-'))
mkdirSync(join(work, 'Downloads'))
const env = { ...process.env, KELVO_HEADLESS: '1', KELVO_PORT: '0', HOME: work, TMPDIR: work, XDG_RUNTIME_DIR: work }
const program = start(join(root, 'build', 'kelvo'), [], { cwd: work, env })
const echo = start(benchServer, ['echo'])
const results = {}
let events = null
let browser = null
try {
  const programAddress = await program.address
  const origin = programAddress.replace(/\/session\/.*/, '')
  const cookie = await sessionCookie(programAddress)
  const echoOrigin = await echo.address
  const body = JSON.stringify({ method: 'GetConfig', args: [] })
  const N = 5000
  const session = { Cookie: cookie, 'X-Kelvo-Bridge-Key': programAddress.replace(/.*\/session\//, '') }
  results.bridge = await roundTrips(`${origin}/bridge/call`, body, session, N)
  results.echo = await roundTrips(`${echoOrigin}/echo`, body, {}, N)

  // Events: a page using the bridge module, in headless chromium.
  const pageRoot = join(work, 'page')
  cpSync(join(root, 'bench', 'page'), pageRoot, { recursive: true })
  for (const file of ['bridge.js', 'eventStream.worker.js']) {
    copyFileSync(join(root, 'frontend', 'src', 'services', file), join(pageRoot, file))
  }
  events = start(benchServer, ['events', pageRoot])
  const eventsAddress = await events.address
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  })
  const page = await browser.newPage()
  await page.goto(eventsAddress)
  await page.waitForFunction(() => window.benchReady)
  const emit = (n, rate = 0) => new Promise((resolve) => {
    events.child.stdout.once('data', (line) => resolve(String(line)))
    events.child.stdin.write(`emit ${n} ${rate}\n`)
  })
  // A page that never gets events (a refused stream, a renamed event) fails
  // here at once instead of being sent events for ever.
  for (let tries = 0; (await page.evaluate(() => window.benchState.received)) === 0; tries++) {
    if (tries === 50) throw new Error('the page received none of the events emitted; is its event stream refused?')
    await emit(10)
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
  const resetCounters = () => page.evaluate(() => Object.assign(window.benchState, { received: 0, lastData: -1, longestTaskMs: 0, longTasks: 0, longestGapMs: 0, longGaps: 0 }))
  // One run: reset the page's counters, emit, wait until the page applied all.
  const run = async (count, rate) => {
    await resetCounters()
    const emitted = await emit(count, rate)
    // The hub keeps only the latest progress of a reader that falls behind, so
    // the page is done when it holds the last one emitted, not after `count`.
    const last = (100 * (count - 1)) / count
    await page.waitForFunction((v) => window.benchState.lastData >= v - 0.001, last, { timeout: 120000 })
    const state = await page.evaluate(() => window.benchState)
    return { emitted: `${emitted.trim()}, ${state.received} applied`, perSecond: count / ((state.lastAt - state.firstAt) / 1000), longestTaskMs: state.longestTaskMs, longTasks: state.longTasks, longestGapMs: state.longestGapMs, longGaps: state.longGaps }
  }
  // A burst far beyond any real load measures throughput; a steady 60,000 per
  // second for 5 s is about four downloads at full local speed.
  results.events = await run(200000, 0)
  // The same 5 s with no events: what the heartbeat shows on this machine anyway.
  await resetCounters()
  await new Promise((resolve) => setTimeout(resolve, 5000))
  results.idle = await page.evaluate(() => ({ ...window.benchState }))
  results.steady = await run(300000, 60000)
} finally {
  // Everything this run started ends with it, also when a step failed.
  if (browser) await browser.close()
  if (events) events.child.kill()
  program.child.kill()
  echo.child.kill()
}

const f = (x) => x.toFixed(3)
console.log(`GetConfig round trip: median ${f(results.bridge.median)} ms, p99 ${f(results.bridge.p99)} ms`)
console.log(`raw echo round trip:  median ${f(results.echo.median)} ms, p99 ${f(results.echo.p99)} ms`)
console.log(`ratio bridge/echo:    median ${f(results.bridge.median / results.echo.median)}, p99 ${f(results.bridge.p99 / results.echo.p99)}  (aim: <= 2)`)
console.log(`events applied by the page: ${Math.round(results.events.perSecond)} per second (aim: >= 20000); ${results.events.emitted}`)
const mainThread = (r) => `longest task ${f(r.longestTaskMs)} ms, ${r.longTasks} tasks over 50 ms, longest heartbeat gap ${f(r.longestGapMs)} ms (${r.longGaps} over 50 ms)`
console.log(`page main thread, burst:  ${mainThread(results.events)}`)
console.log(`page main thread, idle:   ${mainThread(results.idle)}`)
console.log(`page main thread, steady: ${mainThread(results.steady)} (${results.steady.emitted}; aim: none over 50 ms)`)
