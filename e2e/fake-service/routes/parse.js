'use strict'
// Link parsing on the service, the record of links parsed on the machine, and
// the remote merge link.
const express = require('express')
const { ok, refuse, signedIn, bearer } = require('../envelope')
const { text } = require('../texts')

function parseRoutes(state, notify) {
  const router = express.Router()

  router.post('/client/parse/video', signedIn(state), (req, res) => {
    const result = state.parseResults.get(req.body.url || '')
    if (!result) return refuse(res, text(req, 'cannotParse'))
    return ok(res, result)
  })

  router.post('/client/parse/video/native/sync', signedIn(state), (req, res) => {
    state.syncedParses = state.syncedParses || []
    state.syncedParses.push({ jobId: req.body.jobId, url: req.body.url, data: req.body.data })
    return ok(res, null)
  })

  // A merge link answers the plain text "SUCCESS"; the merge then reports as
  // frames, which tests push through the control API (or `merge.frames` here).
  router.get('/client/merge', (req, res) => {
    state.merges = state.merges || []
    state.merges.push({ ...req.query })
    res.type('text/plain').send('SUCCESS')
    if (typeof notify === 'function' && Array.isArray(state.mergeFrames)) {
      const owner = state.tokens.get(bearer(req))
      for (const frame of state.mergeFrames) {
        notify(JSON.stringify({ ...frame, jobId: req.query.jobId, key: req.query.quality }), owner)
      }
    }
  })

  // The merge link as parse results hand it out ("/video_merge?...&params=..."):
  // recorded, answered with `state.mergeReply` (default "SUCCESS"); the test
  // pushes the frames.
  router.get('/video_merge', (req, res) => {
    state.merges = state.merges || []
    state.merges.push({ ...req.query })
    const reply = state.mergeReply ?? 'SUCCESS'
    if (typeof reply === 'number') res.status(reply).end()
    else res.type('text/plain').send(reply)
  })

  return router
}

module.exports = { parseRoutes }
