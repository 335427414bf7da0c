'use strict'
// The service's other hosts, served by the same fake: subtitles and the image proxy.
const express = require('express')

const decode = (text) => Buffer.from(String(text || ''), 'base64').toString('utf8')

function mediaRoutes(state) {
  const router = express.Router()

  router.get('/video_parse/download/vtt', (req, res) => {
    const address = decode(req.query.url)
    const subtitle = (state.subtitles && state.subtitles.get(address)) ?? 'WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nhello\n'
    res.type('text/vtt').send(subtitle)
  })

  // One grey pixel for every address: enough for the page to show a picture.
  router.get('/dimg', (req, res) => {
    state.proxiedImages = state.proxiedImages || []
    state.proxiedImages.push(decode(req.query.url))
    res.type('image/gif').send(Buffer.from('R0lGODlhAQABAIAAAMzMzP///yH5BAAAAAAALAAAAAABAAEAAAICRAEAOw==', 'base64'))
  })

  return router
}

module.exports = { mediaRoutes }
