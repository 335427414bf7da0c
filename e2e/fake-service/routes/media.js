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

  // The maker's placeholder picture, for covers that fail to load.
  router.get('/studio/images/no-image.jpg', (req, res) => {
    res
      .type('image/svg+xml')
      .send(
        '<svg xmlns="http://www.w3.org/2000/svg" width="320" height="180"><rect width="320" height="180" fill="#dfe3e8"/>' +
          '<text x="160" y="96" font-family="sans-serif" font-size="16" fill="#8a94a6" text-anchor="middle">no image</text></svg>',
      )
  })

  return router
}

module.exports = { mediaRoutes }
