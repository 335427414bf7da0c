'use strict'
// The page calls the service from its own origin with an Authorization header
// and multipart bodies, so preflights are answered for any origin.
function cors(req, res, next) {
  const origin = req.headers.origin
  res.setHeader('Access-Control-Allow-Origin', origin || '*')
  res.setHeader('Vary', 'Origin')
  res.setHeader('Access-Control-Allow-Methods', 'GET, POST, OPTIONS')
  res.setHeader('Access-Control-Allow-Headers', req.headers['access-control-request-headers'] || 'authorization, content-type')
  res.setHeader('Access-Control-Max-Age', '600')
  if (req.method === 'OPTIONS') {
    res.status(204).end()
    return
  }
  next()
}

module.exports = { cors }
