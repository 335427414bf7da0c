'use strict'
// The codec and thread choices of the settings screen reach the FFmpeg that
// joins a quality's video and audio on this machine: FFmpeg in the tool folder
// is a wrapper that writes down its arguments and runs the real one, and the
// saved file's codec is read back with ffprobe.
const { test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const { execFileSync } = require('child_process')
const fs = require('fs')
const os = require('os')
const path = require('path')
const { setup } = require('../harness')
const { makeMedia, startMediaServer } = require('../fixtures/media')
const { installFakeYtdlp, probeRecord } = require('../fixtures/ytdlp')
const { prepareHome, signIn, show, row, savedFile, until } = require('../screens-helpers')

const LINK = 'https://www.youtube.com/watch?v=settingsJobs'

let env
let media
let mediaDir
let toolDir

// Each run leaves one file of its arguments, NUL-separated, then becomes the real FFmpeg.
function installRecordingFfmpeg(workDir) {
  toolDir = path.join(workDir, 'kelvo')
  fs.mkdirSync(toolDir, { recursive: true, mode: 0o700 })
  const real = String(execFileSync('sh', ['-c', 'command -v ffmpeg'])).trim()
  const script = `#!/bin/sh\nprintf '%s\\0' "$@" > "$(dirname "$0")/ffmpeg-run-$$"\nexec '${real}' "$@"\n`
  fs.writeFileSync(path.join(toolDir, 'ffmpeg'), script, { mode: 0o755 })
}

// The argument lists of the FFmpeg runs that wrote `output`: through the
// partial name beside it, renamed once the join succeeded.
function runsWriting(output) {
  return fs
    .readdirSync(toolDir)
    .filter((name) => name.startsWith('ffmpeg-run-'))
    .map((name) => fs.readFileSync(path.join(toolDir, name), 'utf8').split('\0').slice(0, -1))
    .filter((args) => args.at(-1) === `${output}.kelvo-part`)
}

function codecsOf(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type,codec_name', '-of', 'csv=p=0', file])
  return String(out).split('\n').filter(Boolean).sort()
}

// The slices of an FFmpeg argument list that the settings decide.
function chosenParts(args) {
  const inputs = []
  args.forEach((arg, i) => {
    if (arg === '-i') inputs.push(args.slice(i - 2, i + 2))
  })
  return { inputs, output: args.slice(-10) }
}

before(async () => {
  mediaDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-media-'))
  makeMedia(mediaDir, 3)
  media = await startMediaServer(mediaDir)
  let ytdlp
  env = await setup({
    prepare: (dir) => {
      prepareHome(dir)
      ytdlp = installFakeYtdlp(dir)
      installRecordingFfmpeg(dir)
    },
  })
  // One quality whose video (VP9 in WebM) and audio (AAC) are apart: FFmpeg joins them here.
  const https = (fields) => ({ protocol: 'https', audio_ext: 'none', ...fields })
  const formats = [
    https({ format_id: '140', audio_ext: 'm4a', video_ext: 'none', url: media.url('audio.m4a') }),
    https({ format_id: '244', video_ext: 'webm', format_note: '480p', url: media.url('video.webm') }),
  ]
  ytdlp.answerJson(probeRecord({ id: 'settingsJobs', formats }))
  await env.open()
  await signIn(env, 'en')
})

after(async () => {
  if (env) await env.close()
  if (media) await media.close()
  if (mediaDir) fs.rmSync(mediaDir, { recursive: true, force: true })
})

// Parses the link on the home screen and downloads its one quality; the saved file.
async function downloadThe480p() {
  const page = env.page
  await show(env, '/')
  await page.fill('.link-input', LINK)
  const parsed = (env.fake.state.syncedParses || []).length
  await page.click('.submit-button')
  await page.locator('.result-card').waitFor()
  await until(() => env.fake.state.syncedParses.length === parsed + 1, 'the parse synced with the service')
  const jobId = env.fake.state.syncedParses.at(-1).jobId
  await row(page, '480p').locator('.row-download').click()
  await page.locator('.toast-note-success', { hasText: 'Downloading finished!' }).waitFor({ timeout: 120000 })
  await row(page, '480p').locator('.row-play').waitFor()
  const file = savedFile(env, jobId, '480p')
  assert.ok(fs.existsSync(file), file)
  return file
}

const cases = [
  {
    name: 'untouched settings copy the video stream with 3 threads',
    choose: async () => {},
    threads: '3',
    vcodec: 'copy',
    codecs: ['aac,audio', 'vp9,video'],
  },
  {
    name: 'H.264 and 2 threads saved on the settings screen transcode the video with 2 threads',
    choose: async (page) => {
      await show(env, '/setting')
      await page.waitForFunction(() => document.querySelector('.directory-input')?.value)
      await page.selectOption('.threads-select', '2')
      await page.locator('.codec-choice label').nth(1).click()
      await page.click('.save-button')
      await page.locator('.toast-note-success', { hasText: 'Save successfully.' }).waitFor()
    },
    threads: '2',
    vcodec: 'h264',
    codecs: ['aac,audio', 'h264,video'],
  },
]

for (const c of cases) {
  test(c.name, async () => {
    await c.choose(env.page)
    const file = await downloadThe480p()
    assert.deepEqual(codecsOf(file), c.codecs)
    const runs = runsWriting(file)
    assert.equal(runs.length, 1, `runs: ${JSON.stringify(runs)}`)
    assert.deepEqual(chosenParts(runs[0]), {
      // The streams were fetched first; FFmpeg joins them from the files beside the output.
      inputs: [
        ['-threads', c.threads, '-i', `file:${file}.tmp.video`],
        ['-threads', c.threads, '-i', `file:${file}.tmp.audio`],
      ],
      output: ['-c:v', c.vcodec, '-c:a', 'copy', '-progress', 'pipe:1', '-f', 'mp4', '-y', `${file}.kelvo-part`],
    })
  })
}
