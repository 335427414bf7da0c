'use strict'
// Link parsing on the service and the record of links parsed on the machine
// (the merge link a parse hands out is in media.js, at the root).
const express = require('express')
const { ok, refuse, signedIn } = require('../envelope')
const { addJob } = require('./jobs')
const { text } = require('../texts')

function parseRoutes(state) {
  const router = express.Router()

  router.post('/client/parse/video', signedIn(state), (req, res) => {
    if (!req.body.url) return refuse(res, text(req, 'linkNeeded'))
    const result = state.parseResults.get(req.body.url)
    if (!result) return refuse(res, text(req, 'linkUnreadable'))
    return ok(res, result)
  })

  // A parse made on the machine becomes a History record, as the service records it.
  router.post('/client/parse/video/native/sync', signedIn(state), (req, res) => {
    if (!req.body.url) return refuse(res, text(req, 'linkNeeded'))
    let data
    try {
      data = JSON.parse(req.body.data)
    } catch {
      data = null
    }
    if (!data || typeof data !== 'object' || Array.isArray(data)) return refuse(res, text(req, 'badParseData'))
    state.syncedParses = state.syncedParses || []
    state.syncedParses.push({ jobId: req.body.jobId, url: req.body.url, data: req.body.data })
    const words = (value) => (typeof value === 'string' ? value : '')
    addJob(state, {
      uid: /^\d{1,64}$/.test(req.body.jobId || '') ? req.body.jobId : undefined,
      url: req.body.url,
      title: words(data.title),
      thumb: words(data.cover),
      parseResult: data,
      owner: req.account.name,
    })
    return ok(res, null)
  })

  return router
}

module.exports = { parseRoutes }
