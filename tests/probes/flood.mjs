// Opens many notification connections without a sign-in, from several
// loopback addresses, and tells what became of them: upgraded (101), closed
// unanswered, and when each upgraded one was closed by the service.
//
// Usage: node flood.mjs PORT COUNT ADDRESS...   prints one JSON line when every
// connection has ended, or when KELVO_PROBE_PATIENCE seconds (300) have passed.
import net from 'node:net'

const [port, count, ...sources] = process.argv.slice(2)
const total = Number(count)
const patience = Number(process.env.KELVO_PROBE_PATIENCE || 300) * 1000
const request =
  'GET /socket.go/?EIO=3&transport=websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n' +
  'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n'
const seen = { upgraded: 0, refusedUnanswered: 0, otherAnswers: 0, toldGoodbye: 0, ended: 0, errors: 0 }
let ended = 0
const finish = () => {
  console.log(JSON.stringify(seen))
  process.exit(0)
}
setTimeout(finish, patience)
for (let i = 0; i < total; i += 1) {
  const socket = net.connect({ port: Number(port), host: '127.0.0.1', localAddress: sources[i % sources.length] })
  let text = ''
  let answered = false
  socket.on('connect', () => socket.write(request))
  socket.on('data', (chunk) => {
    text += chunk.toString('latin1')
    if (!answered && text.includes('\r\n\r\n')) {
      answered = true
      if (text.startsWith('HTTP/1.1 101')) seen.upgraded += 1
      else seen.otherAnswers += 1
    }
    // "41" in a text frame: the service's goodbye.
    if (text.includes('\x81\x0241') && !socket.goodbye) {
      socket.goodbye = true
      seen.toldGoodbye += 1
    }
  })
  socket.on('error', () => {
    seen.errors += 1
  })
  socket.on('close', () => {
    if (!answered) seen.refusedUnanswered += 1
    ended += 1
    seen.ended = ended
    if (ended === total) finish()
  })
}
