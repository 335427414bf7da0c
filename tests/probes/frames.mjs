// Connects to the service's notifications as the page does (its own
// connection options, socket.io-client included) with the customer's token,
// and prints every frame it receives, one a line, with a line for each
// connect and each end of the connection.
//
// Usage: node frames.mjs ORIGIN TOKEN
import path from 'node:path'
import { pathToFileURL } from 'node:url'

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..')
const page = await import(pathToFileURL(path.join(root, 'frontend/src/services/socket.js')))
const { NOTIFY_PATH, NOTIFY_EVENT } = await import(pathToFileURL(path.join(root, 'frontend/src/api/paths.js')))
const { default: io } = await import(
  pathToFileURL(path.join(root, 'frontend/node_modules/socket.io-client/lib/index.js'))
)
const [origin, token] = process.argv.slice(2)
const socket = io(origin, page.connectionOptions(NOTIFY_PATH, { token }))
socket.on('connect', () => console.log(JSON.stringify({ connected: true })))
// "io server disconnect": the service said goodbye; "transport close": it
// closed the connection without one.
socket.on('disconnect', (reason) => console.log(JSON.stringify({ ended: reason })))
socket.on(NOTIFY_EVENT, (payload) => console.log(payload))
