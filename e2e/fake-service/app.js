'use strict'
// The fake remote service: the API under /api/v1, the subtitle and image hosts and
// the update server at the root, the notification channel, and the control API under /__control.
const http = require('http')
const express = require('express')
const { createState } = require('./state')
const { recorder } = require('./record')
const { cors } = require('./cors')
const { switchedRefusal } = require('./envelope')
const { attachNotify } = require('./notify')
const { customerRoutes } = require('./routes/customer')
const { jobRoutes } = require('./routes/jobs')
const { parseRoutes } = require('./routes/parse')
const { mediaRoutes } = require('./routes/media')
const { updateRoutes } = require('./routes/update')
const { controlRoutes } = require('./control')
const { text } = require('./texts')

const API_PATH = '/api/v1'

// state: the records of a fake that was stopped, for one that comes back on its port.
function startFakeService({ port = 0, host = '127.0.0.1', state = createState() } = {}) {
  const app = express()
  const server = http.createServer(app)
  const notify = attachNotify(server, state)

  app.use('/__control', controlRoutes(state, notify))
  app.use(cors)
  app.use(recorder(state))
  const api = express.Router()
  api.use(switchedRefusal(state))
  api.use(customerRoutes(state))
  api.use(jobRoutes(state))
  api.use(parseRoutes(state))
  // Anything else under the API path is answered as the service answers it.
  api.use((req, res) => res.status(404).json({ state: 1, message: text(req, 'noSuchOperation') }))
  app.use(API_PATH, api)
  app.use(mediaRoutes(state))
  app.use(updateRoutes(state))

  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(port, host, () => {
      const address = `http://${host}:${server.address().port}`
      resolve({
        state,
        notify,
        port: server.address().port,
        origin: address,
        apiBase: address + API_PATH,
        close: () =>
          new Promise((done) => {
            notify.close()
            server.close(() => done())
          }),
      })
    })
  })
}

module.exports = { startFakeService, API_PATH }
