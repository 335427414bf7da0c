'use strict'
// The update server, played by the same fake: a version file and a package. With
// no version published it answers 404, as a server without updates would.
const express = require('express')

const PRODUCT = 'kelvo'
const PIECE_BYTES = 16 * 1024
const PIECE_PAUSE_MS = 20
// What a web server says for a missing file; the program reads it as "no update".
const NOT_FOUND = '404 Not Found'

function updateRoutes(state) {
  const router = express.Router()

  router.get(`/updates/${PRODUCT}/:file`, (req, res) => {
    const update = state.update
    if (!update || !update.version) return res.status(404).type('text/plain').send(NOT_FOUND)
    if (/^version_[a-z]+\.txt$/.test(req.params.file)) return res.type('text/plain').send(`${update.version}\n`)
    if (/^kelvo-[a-z]+-amd64\.zip$/.test(req.params.file)) {
      // Sent in paced pieces, so the program reports progress many times over.
      res.setHeader('Content-Type', 'application/zip')
      res.setHeader('Content-Length', String(update.package.length))
      let at = 0
      const next = () => {
        if (at >= update.package.length) return res.end()
        // Held: the rest waits until the test lets it go.
        if (at >= update.holdAt) return setTimeout(next, PIECE_PAUSE_MS)
        const piece = update.package.subarray(at, at + PIECE_BYTES)
        at += piece.length
        if (res.write(piece)) setTimeout(next, PIECE_PAUSE_MS)
        else res.once('drain', () => setTimeout(next, PIECE_PAUSE_MS))
      }
      return next()
    }
    // No signature is published: a downloaded package never verifies.
    return res.status(404).type('text/plain').send(NOT_FOUND)
  })

  return router
}

// Publishes a version with a package of `size` bytes; with `holdAt`, sending
// stops after that many bytes until `releaseUpdate`.
function publishUpdate(state, version, size = 512 * 1024, { holdAt = Infinity } = {}) {
  state.update = { version, package: Buffer.alloc(size, 0x5a), holdAt }
}

function releaseUpdate(state) {
  if (state.update) state.update.holdAt = Infinity
}

module.exports = { updateRoutes, publishUpdate, releaseUpdate }
