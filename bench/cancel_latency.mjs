// Cancel latency: for each kind of job, the time from the CancelJob bridge call
// to the job's final event on the event stream, and to the last process of its
// FFmpeg group gone from the process table. Jobs read from a local server that
// trickles the media out (data keeps coming), and once from one that falls
// silent half-way (FFmpeg then sits in a read and only the SIGKILL after the
// grace ends it). A stream download or local join fetches its inputs before
// FFmpeg starts, so it is cancelled once while fetching (no child yet) and once
// with the inputs left to FFmpeg to read (fetch_inputs_first "0").
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, openSync, readSync, closeSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import http from 'node:http'

const root = join(dirname(fileURLToPath(import.meta.url)), '..')
const runs = Number(process.env.KELVO_BENCH_RUNS || 5)
const work = mkdtempSync(join(tmpdir(), 'kelvo-cancel-bench-'))
mkdirSync(join(work, 'Downloads'))

const ffmpeg = (args) => execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args])
const picture = ['-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=60']
ffmpeg([...picture, '-vf', 'noise=alls=30:allf=t', '-c:v', 'libx264', '-preset', 'ultrafast', '-b:v', '2M', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', join(work, 'video.mp4')])
ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=440:duration=60', '-c:a', 'aac', '-movflags', '+faststart', join(work, 'audio.m4a')])

// /trickle/NAME: 64 KiB every 50 ms; /silent/NAME: the first half as fast, then nothing.
const open = new Set()
const media = http.createServer((req, res) => {
  const [, mode, name] = req.url.split('/')
  const file = join(work, name)
  const size = statSync(file).size
  res.writeHead(200, { 'Content-Type': 'video/mp4', 'Content-Length': size })
  const handle = openSync(file, 'r')
  let at = 0
  const stop = mode === 'silent' ? Math.floor(size / 2) : size
  const step = () => {
    if (res.destroyed || at >= stop) {
      closeSync(handle)
      if (at >= size) res.end()
      return
    }
    const buffer = Buffer.alloc(Math.min(64 * 1024, stop - at))
    readSync(handle, buffer, 0, buffer.length, at)
    at += buffer.length
    res.write(buffer)
    setTimeout(step, 50)
  }
  step()
})
media.on('connection', (socket) => {
  open.add(socket)
  socket.on('close', () => open.delete(socket))
})
await new Promise((resolve) => media.listen(0, '127.0.0.1', resolve))
const mediaUrl = (mode, name) => `http://127.0.0.1:${media.address().port}/${mode}/${name}`

const env = { ...process.env, KELVO_HEADLESS: '1', KELVO_PORT: '0', HOME: work, TMPDIR: work, XDG_RUNTIME_DIR: work }
const program = spawn(join(root, 'build', 'kelvo'), [], { cwd: work, env, stdio: ['ignore', 'pipe', 'inherit'] })
const address = await new Promise((resolve, reject) => {
  let text = ''
  program.stdout.on('data', (chunk) => {
    text += chunk
    const match = text.match(/^(http:\/\/127\.0\.0\.1:\d+\S*)$/m)
    if (match) resolve(match[1])
  })
  program.on('exit', (code) => reject(new Error(`kelvo exited with ${code}`)))
})
const origin = address.replace(/\/session\/.*/, '')
const cookie = await new Promise((resolve) => {
  http.get(address, (res) => {
    res.resume()
    resolve(res.headers['set-cookie'][0].split(';')[0])
  })
})
const session = { Cookie: cookie, 'X-Kelvo-Bridge-Key': address.replace(/.*\/session\//, '') }

function call(method, ...args) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${origin}/bridge/call`, { method: 'POST', headers: { 'Content-Type': 'application/json', ...session } }, (res) => {
      let data = ''
      res.on('data', (c) => (data += c))
      res.on('end', () => resolve(JSON.parse(data).result))
    })
    req.on('error', reject)
    req.end(JSON.stringify({ method, args }))
  })
}

// Every job event, as it arrives; `waiters` are told of each.
const waiters = new Set()
const stream = http.get(`${origin}/bridge/events`, { headers: session }, (res) => {
  let text = ''
  res.on('data', (chunk) => {
    const at = process.hrtime.bigint()
    text += chunk
    let end
    while ((end = text.indexOf('\n\n')) >= 0) {
      const message = text.slice(0, end)
      text = text.slice(end + 2)
      const data = message.split('\n').find((line) => line.startsWith('data: '))
      if (!data) continue
      let payload
      try {
        payload = JSON.parse(JSON.parse(data.slice(6))[0])
      } catch {
        continue
      }
      for (const waiter of waiters) waiter(payload, at)
    }
  })
})
function nextEvent(test) {
  return new Promise((resolve) => {
    const waiter = (payload, at) => {
      if (!test(payload)) return
      waiters.delete(waiter)
      resolve({ payload, at })
    }
    waiters.add(waiter)
  })
}

function processTable() {
  const table = []
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8')
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
      const command = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'))
      table.push({ pid: Number(name), parent: Number(fields[1]), group: Number(fields[2]), command })
    } catch {
      // gone meanwhile
    }
  }
  return table
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// One cancelled run: the time from the call to the final event and to the group's end, in ms.
async function cancelOnce(kind, n) {
  const jobId = `${Date.now()}${n}`.padStart(18, '7')
  const key = kind.key
  const started = nextEvent((p) => p.jobId === jobId && p.method === 'progress')
  await kind.start(jobId, key)
  await started // the job is under way
  let group = null
  if (kind.ffmpeg) {
    for (let i = 0; i < 2000 && group === null; i++) {
      // The embedded service may run tools of its own; the job's child is FFmpeg.
      const child = processTable().find((p) => p.parent === program.pid && p.command.startsWith('ffmpeg'))
      if (child) group = child.group
      else await sleep(5)
    }
    if (group === null) throw new Error(`${kind.name}: no FFmpeg child found`)
  }
  const final = nextEvent((p) => p.jobId === jobId && p.method !== 'progress')
  const t0 = process.hrtime.bigint()
  const answer = await call('CancelJob', jobId, key, 'en')
  if (answer !== 'success') throw new Error(`${kind.name}: CancelJob answered ${JSON.stringify(answer)}`)
  let gone = t0
  if (group !== null) {
    while (processTable().some((p) => p.group === group)) await sleep(1)
    gone = process.hrtime.bigint()
  }
  const { payload, at } = await final
  if (payload.method !== 'fail') throw new Error(`${kind.name}: final event ${JSON.stringify(payload)}`)
  return { event: Number(at - t0) / 1e6, gone: Number(gone - t0) / 1e6 }
}

const streamDownload = (id, key) => call('DownloadVideo', id, key, mediaUrl('trickle', 'video.mp4'))
const localMerge = (id, key) => call('MergeVideo', id, key, mediaUrl('trickle', 'video.mp4'), mediaUrl('trickle', 'audio.m4a'), '')
const kinds = [
  { name: 'stream download, fetching', key: '720p', ffmpeg: false, start: streamDownload },
  { name: 'local merge, fetching', key: '1080p', ffmpeg: false, start: localMerge },
  { name: 'stream download, FFmpeg', key: '720p', ffmpeg: true, readByFfmpeg: true, start: streamDownload },
  { name: 'local merge, FFmpeg', key: '1080p', ffmpeg: true, readByFfmpeg: true, start: localMerge },
  { name: 'conversion', key: '', ffmpeg: true, start: (id) => call('VideoConvert', id, join(work, 'video.mp4')) },
  { name: 'direct download', key: '360p', ffmpeg: false, start: (id, key) => call('DownloadFile', id, mediaUrl('trickle', 'video.mp4'), key) },
  {
    name: 'local merge, FFmpeg, silent source',
    key: '480p',
    ffmpeg: true,
    readByFfmpeg: true,
    start: (id, key) => call('MergeVideo', id, key, mediaUrl('silent', 'video.mp4'), mediaUrl('trickle', 'audio.m4a'), ''),
  },
]

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]
const f = (x) => x.toFixed(1)
try {
  await sleep(300)
  console.log(`cancel latency, ${runs} runs each (median / worst, ms):`)
  for (const kind of kinds) {
    const results = []
    await call('SetConfig', 'fetch_inputs_first', kind.readByFfmpeg ? '0' : '')
    for (let n = 0; n < runs; n++) results.push(await cancelOnce(kind, n))
    const events = results.map((r) => r.event)
    const gone = results.map((r) => r.gone)
    const processes = kind.ffmpeg ? `, last child gone ${f(median(gone))} / ${f(Math.max(...gone))}` : ' (no child process)'
    console.log(`  ${kind.name.padEnd(36)} final event ${f(median(events))} / ${f(Math.max(...events))}${processes}`)
  }
  const left = readdirSync(join(work, 'Downloads'))
  console.log(`files left in the download folder: ${left.length}${left.length ? ` (${left.join(', ')})` : ''}`)
} finally {
  stream.destroy()
  program.kill()
  for (const socket of open) socket.destroy()
  media.close()
  rmSync(work, { recursive: true, force: true })
}
