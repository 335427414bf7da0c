// Opens notification connections exactly as the page does (its own options,
// reconnecting on its own) and reports each connect and disconnect as a JSON
// line, so a test sees whether a connection the service ended comes back.
//
// Usage: node page_goodbyes.mjs '<plan JSON>'
//   plan.url      "http://127.0.0.1:<port>"
//   plan.tokens   one entry per connection: a token or null
//   plan.watchMs  how long to watch after the last connection first joined
//
// Lines written: {"client": i, "event": "connect" | "disconnect", "reason": ...};
// {"ready": true} once each has joined once; {"done": true} at the end.
import { openPageSocket } from '../../support/page_socket.mjs'

const plan = JSON.parse(process.argv[2])
const write = (line) => console.log(JSON.stringify(line))

let joined = 0
const sockets = plan.tokens.map((token, client) => {
  const socket = openPageSocket(plan.url, token)
  let first = true
  socket.on('connect', () => {
    write({ client, event: 'connect' })
    if (!first) return
    first = false
    joined += 1
    if (joined !== plan.tokens.length) return
    write({ ready: true })
    setTimeout(() => {
      write({ done: true })
      for (const s of sockets) s.close()
      process.exit(0)
    }, plan.watchMs)
  })
  socket.on('disconnect', (reason) => write({ client, event: 'disconnect', reason }))
  return socket
})
