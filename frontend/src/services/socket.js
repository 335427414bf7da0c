// Socket.IO (protocol v2) connections and the notification channel, which hands
// the service's pushed frames to the page's subscribers.
import io from 'socket.io-client'
import { NOTIFY_EVENT, NOTIFY_PATH } from '../api/paths.js'

// What a connection is opened with; the service's tests open theirs with the
// same. query: fields sent with the connection (the sign-in token).
export function connectionOptions(path, query) {
  const options = {
    transports: ['websocket'],
    forceNew: true,
    reconnection: true,
    reconnectionAttempts: Infinity,
    reconnectionDelay: 1000,
    reconnectionDelayMax: 5000,
    randomizationFactor: 0.5,
    timeout: 20000,
  }
  if (path) options.path = path
  if (query) options.query = { ...query }
  return options
}

export const SocketIO = Object.freeze({
  create(host, path, onConnect, query) {
    const socket = io(host, connectionOptions(path, query))
    socket.on('connect', () => {
      console.log('连接成功', socket.id)
      if (typeof onConnect === 'function') onConnect(socket)
    })
    socket.on('connect_error', (err) => console.log('连接错误', err))
    socket.on('connect_timeout', () => console.log('连接超时'))
    socket.on('disconnect', () => console.log('关闭连接'))
    socket.on('reconnect', () => console.log('重新连接'))
    return {
      socket,
      receive(event, handler) {
        socket.on(event, handler)
      },
      close() {
        socket.close()
      },
    }
  },
})

const frameHandlers = new Set()

// handler(text) takes every frame of the channel, whichever host it came by;
// returns the way to stop.
export function subscribeFrames(handler) {
  frameHandlers.add(handler)
  return () => frameHandlers.delete(handler)
}

// Hands a frame's text on to the subscribers; only JSON texts are frames.
export function forwardFrame(payload) {
  if (typeof payload !== 'string') return false
  try {
    JSON.parse(payload)
  } catch {
    return false
  }
  for (const handler of frameHandlers) {
    try {
      handler(payload)
    } catch (err) {
      console.error(err)
    }
  }
  return true
}

// The service sends a frame only to the connections of the customer whose job
// it is, and knows the customer by the sign-in token in the connection's query.
// A page that connected before signing in holds connections that receive
// nothing, so signing in (or out) opens the channel again with the new token.
let channel = null

export function openNotificationChannel(hosts, token) {
  closeNotificationChannel()
  const query = token ? { token } : undefined
  const connections = hosts.map((host) => {
    const connection = SocketIO.create(host, NOTIFY_PATH, undefined, query)
    connection.receive(NOTIFY_EVENT, (payload) => forwardFrame(payload))
    return connection
  })
  channel = { hosts, token: token || '', connections }
  return connections
}

export function closeNotificationChannel() {
  if (!channel) return
  for (const connection of channel.connections) connection.close()
  channel = null
}

// Opens the channel again when the token changed; a page without a channel stays without.
export function renewNotificationChannel(token) {
  if (!channel || channel.token === (token || '')) return
  openNotificationChannel(channel.hosts, token)
}
