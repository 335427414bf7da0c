// Connects to the service's notifications as the page does (its own
// connection options, socket.io-client included) with the customer's token,
// and prints every frame it receives, one a line, with a line for each
// connect and each end of the connection.
//
// Usage: node frames.mjs ORIGIN TOKEN
import { NOTIFY_EVENT, openPageSocket } from '../support/page_socket.mjs'

const [origin, token] = process.argv.slice(2)
const socket = openPageSocket(origin, token)
socket.on('connect', () => console.log(JSON.stringify({ connected: true })))
// "io server disconnect": the service said goodbye; "transport close": it
// closed the connection without one.
socket.on('disconnect', (reason) => console.log(JSON.stringify({ ended: reason })))
socket.on(NOTIFY_EVENT, (payload) => console.log(payload))
