// Connects to the service's notifications with the page's own socket.io-client
// and the customer's token, and prints every frame it receives, one a line.
//
// Usage: node frames.mjs ORIGIN TOKEN
import { createRequire } from 'node:module'
import path from 'node:path'

const require = createRequire(import.meta.url)
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..')
const io = require(path.join(root, 'frontend/node_modules/socket.io-client'))
const [origin, token] = process.argv.slice(2)
const socket = io(origin, { path: '/socket.go', transports: ['websocket'], forceNew: true, query: { token } })
socket.on('connect', () => console.log(JSON.stringify({ connected: true })))
socket.on('/inform', (payload) => console.log(payload))
