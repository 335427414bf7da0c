'use strict'
// The notification channel: Socket.IO (protocol v2) on path "/socket.go"; frames
// go to every connected page on the event "/inform".
const socketIo = require('socket.io')

const NOTIFY_PATH = '/socket.go'
const NOTIFY_EVENT = '/inform'

function attachNotify(httpServer) {
  const io = socketIo(httpServer, { path: NOTIFY_PATH, serveClient: false })
  const notify = (payload) => {
    io.emit(NOTIFY_EVENT, payload)
    return Object.keys(io.sockets.connected).length
  }
  notify.count = () => Object.keys(io.sockets.connected).length
  notify.close = () => io.close()
  return notify
}

module.exports = { attachNotify, NOTIFY_PATH, NOTIFY_EVENT }
