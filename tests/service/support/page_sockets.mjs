// The page's notification connections, opened from Node with the page's own
// socket.io-client and the options of the page's own module, for the
// service's tests. One difference, on purpose: a dropped connection must show,
// not heal, so these do not reconnect.
//
// Usage: node page_sockets.mjs '<plan JSON>'
//   plan.url       the address of every connection without one of its own
//   plan.clients   [{"name": "alice@b", "url": "http://127.0.0.1:<port>", "token": "t1" | null, "count": 2}, ...]
//                  (name: the entry's place in the list; count: 1)
//   plan.control   the token of one more connection, to plan.url, that receives
//                  the sync frames; without it, frames are written as they come
//   plan.pongs     pongs every connection must see after a sync before it reports
//
// Lines written on standard output, one JSON object each:
//   {"ready": true}                        once every connection has joined
// Without a control connection:
//   {"client": "<name>", "frame": "..."}   for each frame, as received
//   {"client": "<name>", "error": "..."}   for a connection that fails or drops
// With one: for each frame {"sync": n} the control connection receives,
//   {"report": n, "clients": [...]} once every connection has seen `pongs` more
//   pongs. A pong answers a ping sent after the sync arrived, and the service
//   writes each connection's packets in order, so every frame published before
//   the sync has arrived by then. A frame {"exit": true} ends the program.
import { NOTIFY_EVENT, openPageSocket } from '../../support/page_socket.mjs'

const plan = JSON.parse(process.argv[2])
const live = plan.control === undefined

const write = (line) => console.log(JSON.stringify(line))

function open(name, url, token) {
  const record = { token, frames: [], pongs: 0, connects: 0, disconnects: 0, errors: [], sessionIds: [] }
  const socket = openPageSocket(url, token, { reconnect: false })
  const failed = (error) => {
    record.errors.push(error)
    if (live) write({ client: name, error })
  }
  socket.on('connect', () => {
    record.connects += 1
    record.sessionIds.push(socket.io.engine.id)
    maybeReady()
  })
  socket.on('disconnect', (reason) => {
    record.disconnects += 1
    failed(`disconnect: ${reason}`)
  })
  socket.on('connect_error', (error) => failed(`connect_error: ${String(error)}`))
  socket.on('pong', () => {
    record.pongs += 1
    checkWaiters()
  })
  socket.on(NOTIFY_EVENT, (payload) => {
    if (live) write({ client: name, frame: payload })
    else record.frames.push(payload)
  })
  return { socket, record }
}

const connections = []
plan.clients.forEach((client, index) => {
  const name = client.name ?? String(index)
  for (let i = 0; i < (client.count ?? 1); i += 1) {
    connections.push(open(name, client.url ?? plan.url, client.token ?? null))
  }
})
const control = live ? null : open('control', plan.url, plan.control)
let announced = false

function maybeReady() {
  if (announced) return
  if ((control && control.record.connects === 0) || connections.some((c) => c.record.connects === 0)) return
  announced = true
  write({ ready: true })
}

let waiting = null // { sync, targets: pong counts to reach }

function checkWaiters() {
  if (!waiting) return
  if (connections.some((c, i) => c.record.pongs < waiting.targets[i])) return
  const { sync } = waiting
  waiting = null
  write({ report: sync, clients: connections.map((c) => c.record) })
}

if (control) {
  control.socket.on(NOTIFY_EVENT, (payload) => {
    const message = JSON.parse(payload)
    if (message.exit) {
      for (const c of connections) c.socket.close()
      control.socket.close()
      process.exit(0)
    }
    waiting = { sync: message.sync, targets: connections.map((c) => c.record.pongs + plan.pongs) }
    checkWaiters()
  })
}
