import { beforeEach, describe, expect, it, vi } from 'vitest'

// socket.io-client as the page uses it: each connection records its host and
// options and whether it was closed.
const made = []
vi.mock('socket.io-client', () => ({
  default: (host, options) => {
    const socket = { host, options, closed: false, on: () => {}, close: () => (socket.closed = true) }
    made.push(socket)
    return socket
  },
}))

const { openNotificationChannel, closeNotificationChannel, renewNotificationChannel, forwardFrame, subscribeFrames } =
  await import('../src/services/socket.js')

const HOSTS = ['http://127.0.0.1:4010', 'http://localhost:4010']
const open = () => made.filter((socket) => !socket.closed)

beforeEach(() => {
  closeNotificationChannel()
  made.length = 0
})

describe('the notification channel', () => {
  it('connects to each host on the notification path, with the token when signed in', () => {
    openNotificationChannel(HOSTS, 'tok-1')
    expect(made.map((socket) => [socket.host, socket.options.path, socket.options.query])).toEqual([
      [HOSTS[0], '/socket.go', { token: 'tok-1' }],
      [HOSTS[1], '/socket.go', { token: 'tok-1' }],
    ])
    expect(made[0].options.transports).toEqual(['websocket'])
  })

  it('a page that connected before signing in opens both connections again with the token', () => {
    openNotificationChannel(HOSTS, undefined)
    expect(made.every((socket) => socket.options.query === undefined)).toBe(true)
    renewNotificationChannel('tok-2')
    expect(made.slice(0, 2).every((socket) => socket.closed)).toBe(true)
    expect(open().map((socket) => socket.options.query)).toEqual([{ token: 'tok-2' }, { token: 'tok-2' }])
  })

  it.each([
    ['the same token again', 'tok-3', 'tok-3', 2, { token: 'tok-3' }],
    ['sign-out', 'tok-3', undefined, 4, undefined],
    ['no token before or after', undefined, '', 2, undefined],
  ])('%s', (_, before, after, connections, query) => {
    openNotificationChannel(HOSTS, before)
    renewNotificationChannel(after)
    expect(made).toHaveLength(connections)
    expect(open().map((socket) => socket.options.query)).toEqual([query, query])
  })

  it('a page without a channel opens none on sign-in', () => {
    renewNotificationChannel('tok-4')
    expect(made).toHaveLength(0)
  })

  it('hands on JSON texts only', () => {
    const seen = []
    const stop = subscribeFrames((text) => seen.push(text))
    expect([forwardFrame('{"a":1}'), forwardFrame('nope {'), forwardFrame({ a: 1 })]).toEqual([
      true,
      false,
      false,
    ])
    stop()
    expect(seen).toEqual(['{"a":1}'])
  })
})
