'use strict'
// Used by window_memory_bench.sh: the program in its window, driven through
// WebKitWebDriver as the window tests drive it, through what a person does
// first: sign in, paste a link to a page on 127.0.0.1 whose video has a cover,
// see the result card with the cover, download the clip, play it, close the
// player. Then it prints "ready <pid of the program>" and waits until its
// standard input closes, while the benchmark reads the memory of the program
// and of the processes below it; then it ends the session and the program.
const { execFileSync } = require('child_process')
const fs = require('fs')
const path = require('path')
const { until } = require('../tests/window/webdriver')
const { startProgramWindow, stopProgramWindow, signIn, programOf } = require('../tests/window/program_window')

const SETTLE_MS = 1000 * Number(process.env.KELVO_BENCH_SETTLE || 10)
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

async function walk(world) {
  const { work, media, session, origin } = world
  // The page a link points at: the clip in a video element whose poster is the cover.
  const mediaDir = path.join(work, 'media')
  // prettier-ignore
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=s=640x360',
    '-frames:v', '1', path.join(mediaDir, 'poster.jpg')])
  fs.writeFileSync(
    path.join(mediaDir, 'watch.html'),
    '<!doctype html><html><head><title>Harbour lights</title></head><body>' +
      '<video controls poster="poster.jpg" src="harbour-lights.mp4"></video></body></html>',
  )

  await signIn({ session, origin }, 'bench-walker@example.com')
  await session.type('.link-input', media.url('watch.html'))
  await session.click('.submit-button')
  await until(
    () =>
      session.script(
        "const image = document.querySelector('.result-cover'); return !!image && image.complete && image.naturalWidth > 0",
      ),
    'the result card with its cover',
  )
  const row = 'tr.quality-row'
  await session.click(`${row} .row-download`)
  await session.click(`${row} .row-play`)
  await session.click('.player-dialog .vjs-big-play-button')
  await until(
    () => session.script("const v = document.querySelector('.player-dialog video'); return !v.paused && v.currentTime > 1"),
    'the clip playing',
  )
  await session.click('.player-close')
  await until(async () => (await session.all('.player-dialog')).length === 0, 'the player closed')
  await pause(SETTLE_MS)
}

async function main() {
  let world
  let failed = false
  try {
    world = await startProgramWindow({ prefix: 'kelvo-bench-window-', clip: 'harbour-lights.mp4', seconds: 4 })
    await walk(world)
    process.stdout.write(`ready ${programOf(world.driver)}\n`)
    await new Promise((resolve) => {
      process.stdin.on('end', resolve)
      process.stdin.on('close', resolve)
      process.stdin.resume()
    })
  } catch (err) {
    console.error(`the walk through the window failed: ${err.message}`)
    failed = true
  } finally {
    await stopProgramWindow(world || {})
  }
  process.exit(failed ? 1 : 0)
}

main()
