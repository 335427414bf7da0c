// The page's notification connection, opened from Node: the options of the
// page's own socket module, the path and event of its api module, and the
// socket.io-client it bundles. The test scripts that watch frames build on
// this, so each connects exactly as the page does.
import path from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..')
const load = (file) => import(pathToFileURL(path.join(root, file)))

const page = await load('frontend/src/services/socket.js')
const { NOTIFY_PATH, NOTIFY_EVENT } = await load('frontend/src/api/paths.js')
const { default: io } = await load('frontend/node_modules/socket.io-client/lib/index.js')

export { NOTIFY_EVENT }

// A connection to `url` signed in with `token` (null: none). With `reconnect`
// false a dropped connection stays dropped, so a test sees the drop.
export function openPageSocket(url, token, { reconnect = true } = {}) {
  const options = page.connectionOptions(NOTIFY_PATH, token === null || token === undefined ? undefined : { token })
  if (!reconnect) options.reconnection = false
  return io(url, options)
}
