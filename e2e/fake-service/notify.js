'use strict'
// The notification channel: Socket.IO (protocol v2) on path "/socket.go", frames
// on the event "/inform". As the real service does, a connection is bound to the
// customer whose sign-in token it carries in its query (`token`); a frame goes
// only to connections of its owner, and a connection without a valid token
// receives nothing (it stays open and quiet).
const socketIo = require('socket.io')

const NOTIFY_PATH = '/socket.go'
const NOTIFY_EVENT = '/inform'

function attachNotify(httpServer, state) {
  const io = socketIo(httpServer, { path: NOTIFY_PATH, serveClient: false })
  // socket id -> account name, or null for a connection without a valid token
  const owners = new Map()
  io.on('connection', (socket) => {
    const token = String(socket.handshake.query.token || '')
    const owner = (token && state.tokens.get(token)) || null
    owners.set(socket.id, owner)
    state.notifyConnections.push({ token, owner })
    socket.on('disconnect', () => owners.delete(socket.id))
  })
  // owner: the account name the frame belongs to; left out, every signed-in
  // connection gets it. Answers how many connections it was sent to.
  const notify = (payload, owner) => {
    let sent = 0
    for (const [id, socket] of Object.entries(io.sockets.connected)) {
      const bound = owners.get(id)
      if (!bound || (owner !== undefined && bound !== owner)) continue
      socket.emit(NOTIFY_EVENT, payload)
      sent++
    }
    return sent
  }
  notify.count = () => Object.keys(io.sockets.connected).length
  // Connections bound to `owner` (every signed-in one when left out).
  notify.countOf = (owner) =>
    Object.keys(io.sockets.connected).filter((id) => owners.get(id) && (owner === undefined || owners.get(id) === owner)).length
  notify.close = () => io.close()
  return notify
}

module.exports = { attachNotify, NOTIFY_PATH, NOTIFY_EVENT }
