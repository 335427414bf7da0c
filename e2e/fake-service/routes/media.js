'use strict'
// The service's addresses outside its API, served by the same fake: the merge
// link, subtitles and the image proxy.
const express = require('express')
const { signedIn } = require('../envelope')

// The page's base64 address, or null when it is none (the service answers 400).
function decode(text) {
  // A "+" the page left unescaped arrives as a space.
  const value = String(text || '').replace(/ /g, '+')
  if (!/^[A-Za-z0-9+/]+={0,2}$/.test(value) || value.length % 4 !== 0) return null
  const address = Buffer.from(value, 'base64').toString('utf8')
  return address || null
}
const NOT_BASE64 = 'The address is not valid base64.'

function mediaRoutes(state) {
  const router = express.Router()

  // The merge link as parse results hand it out ("/video_merge?...&params=..."),
  // for a signed-in customer: recorded, answered with `state.mergeReply`
  // (default "SUCCESS"); the test pushes the frames.
  router.get('/video_merge', signedIn(state), (req, res) => {
    state.merges = state.merges || []
    state.merges.push({ ...req.query })
    const reply = state.mergeReply ?? 'SUCCESS'
    if (typeof reply === 'number') res.status(reply).end()
    else res.type('text/plain').send(reply)
  })

  router.get('/video_parse/download/vtt', (req, res) => {
    const address = decode(req.query.url)
    if (address === null) return res.status(400).type('text/plain').send(NOT_BASE64)
    const subtitle = (state.subtitles && state.subtitles.get(address)) ?? 'WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nhello\n'
    res.type('text/vtt').send(subtitle)
  })

  // One grey pixel for every address: enough for the page to show a picture.
  router.get('/dimg', (req, res) => {
    const address = decode(req.query.url)
    if (address === null) return res.status(400).type('text/plain').send(NOT_BASE64)
    state.proxiedImages = state.proxiedImages || []
    state.proxiedImages.push(address)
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
