'use strict'
// One test file's world: the fake remote service, the program in headless mode
// pointed at it, and a fresh chromium signed into the program's session.
const { spawn } = require('child_process')
const fs = require('fs')
const net = require('net')
const os = require('os')
const path = require('path')
const readline = require('readline')
const { chromium } = require('playwright-core')
const { startFakeService } = require('./fake-service/app')

const ROOT = path.resolve(__dirname, '..')
const PROGRAM = process.env.KELVO_BINARY || path.join(ROOT, 'build', 'kelvo')
const SCREENSHOTS = path.join(ROOT, 'artifacts', 'screenshots')
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium'
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]
const SESSION_LINE_TIMEOUT_MS = 30000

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

// The program prints its session address as one line on standard output.
function startProgram(program, env, workDir) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, [], { cwd: workDir, env, stdio: ['ignore', 'pipe', 'pipe'] })
    const output = []
    const timer = setTimeout(() => {
      child.kill('SIGKILL')
      reject(new Error(`no session address from the program; it wrote:\n${output.join('\n')}`))
    }, SESSION_LINE_TIMEOUT_MS)
    const lines = readline.createInterface({ input: child.stdout })
    lines.on('line', (line) => {
      output.push(line)
      if (line.startsWith('http://127.0.0.1:')) {
        clearTimeout(timer)
        resolve({ child, sessionUrl: line.trim(), output })
      }
    })
    child.stderr.on('data', (chunk) => output.push(String(chunk)))
    child.once('exit', (code, signal) => {
      clearTimeout(timer)
      reject(new Error(`program ended (${code ?? signal}) before its session address:\n${output.join('\n')}`))
    })
  })
}

function stopProgram(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve()
  return new Promise((resolve) => {
    const force = setTimeout(() => child.kill('SIGKILL'), 5000)
    child.once('exit', () => {
      clearTimeout(force)
      resolve()
    })
    child.kill('SIGTERM')
  })
}

// options.locale: the browser's preferred language (navigator.language);
// options.copyProgram: run a copy of the program from the run's own folder;
// options.before(fake): runs once the fake is up, before the program starts.
// options.prepare(workDir): runs before the program starts (tools, config.yaml, ...).
async function setup(options = {}) {
  const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-e2e-'))
  if (options.prepare) await options.prepare(workDir)
  const fake = await startFakeService({ port: 0 })
  if (options.before) options.before(fake)
  const port = await freePort()
  const env = {
    PATH: process.env.PATH,
    LANG: 'C.UTF-8',
    HOME: workDir,
    TMPDIR: workDir,
    XDG_RUNTIME_DIR: workDir,
    KELVO_HEADLESS: '1',
    KELVO_PORT: String(port),
    KELVO_API_BASE: fake.origin,
    // Two names of the same fake, so the page opens two connections as it would to two hosts.
    KELVO_NOTIFY_HOSTS: `${fake.origin},http://localhost:${fake.port}`,
    KELVO_APP_ID: '20240726',
    KELVO_WECHAT_APP_ID: 'wx-test-app',
    KELVO_GOOGLE_CLIENT_ID: 'test-client.apps.googleusercontent.com',
    KELVO_IMAGE_PROXY_BASE: fake.origin,
    KELVO_MEDIA_HOST: fake.origin,
    KELVO_SUBTITLE_BASE: fake.origin,
    KELVO_PLACEHOLDER_IMAGE: `${fake.origin}/studio/images/no-image.jpg`,
    // The fake plays the update server too, so no run asks the internet for updates.
    KELVO_UPDATE_BASE: fake.origin,
    // Nothing is published there, so the yt-dlp update check stays on this machine and changes nothing.
    KELVO_YTDLP_RELEASES: `${fake.origin}/ytdlp-releases`,
    ...(options.env || {}),
  }
  if (!fs.existsSync(PROGRAM)) {
    await fake.close()
    throw new Error(`program not built: ${PROGRAM} (run ./scripts/build.sh or set KELVO_BINARY)`)
  }
  // A self-update writes beside the program's folder; a copy keeps that inside the run's folder.
  let executable = PROGRAM
  if (options.copyProgram) {
    fs.mkdirSync(path.join(workDir, 'bin'))
    executable = path.join(workDir, 'bin', path.basename(PROGRAM))
    fs.copyFileSync(PROGRAM, executable)
    fs.chmodSync(executable, 0o755)
  }
  let program
  try {
    program = await startProgram(executable, env, workDir)
  } catch (err) {
    await fake.close()
    throw err
  }
  // Whatever ends this test process ends the program with it.
  const killProgram = () => program.child.kill('SIGKILL')
  process.once('exit', killProgram)
  const origin = new URL(program.sessionUrl).origin
  let context
  try {
    context = await chromium.launchPersistentContext(path.join(workDir, 'chromium'), {
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_FLAGS,
      locale: options.locale || 'en-US',
      viewport: { width: 1024, height: 768 },
    })
  } catch (err) {
    await stopProgram(program.child)
    await fake.close()
    throw err
  }
  // Nothing leaves the machine: an address off the loopback (a provider's
  // script, say) fails as it would offline, unless a test routes it itself.
  await context.route(
    (url) => !['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname) && url.protocol !== 'data:',
    (route) => route.abort('internetdisconnected'),
  )
  const page = context.pages()[0] || (await context.newPage())
  page.on('console', (message) => {
    if (process.env.E2E_CONSOLE) console.log(`[page ${message.type()}] ${message.text()}`)
  })

  return {
    fake,
    page,
    context,
    origin,
    sessionUrl: program.sessionUrl,
    programOutput: program.output,
    workDir,
    // Opens the session address: the program sets its cookie and sends the page to "/".
    async open() {
      await page.goto(program.sessionUrl)
    },
    url(pathname) {
      return origin + pathname
    },
    async screenshot(name, lang) {
      fs.mkdirSync(SCREENSHOTS, { recursive: true })
      await page.screenshot({ path: path.join(SCREENSHOTS, `${name}-${lang}.png`), fullPage: true })
    },
    async close() {
      await context.close().catch(() => {})
      await stopProgram(program.child)
      process.removeListener('exit', killProgram)
      await fake.close()
      fs.rmSync(workDir, { recursive: true, force: true })
    },
  }
}

module.exports = { setup, ROOT }
