'use strict'
// Records every request (method, path, query, headers, multipart fields in order)
// and reads multipart bodies into req.fields / req.files.
const Busboy = require('busboy')

function readMultipart(req) {
  return new Promise((resolve, reject) => {
    const fields = []
    const files = []
    const parser = Busboy({ headers: req.headers })
    parser.on('field', (name, value) => fields.push([name, value]))
    parser.on('file', (name, stream, info) => {
      const chunks = []
      stream.on('data', (chunk) => chunks.push(chunk))
      stream.on('end', () => {
        files.push({ name, filename: info.filename, mimeType: info.mimeType, size: Buffer.concat(chunks).length })
        fields.push([name, { file: info.filename }])
      })
    })
    parser.on('error', reject)
    parser.on('close', () => resolve({ fields, files }))
    req.pipe(parser)
  })
}

function recorder(state) {
  return async (req, res, next) => {
    const entry = {
      method: req.method,
      path: req.path,
      query: { ...req.query },
      headers: { ...req.headers },
      fields: [],
      time: Date.now(),
    }
    state.requests.push(entry)
    req.fields = []
    req.files = []
    const type = req.headers['content-type'] || ''
    if (req.method === 'POST' && type.startsWith('multipart/form-data')) {
      try {
        const body = await readMultipart(req)
        req.fields = body.fields
        req.files = body.files
        entry.fields = body.fields
      } catch (err) {
        res.status(400).json({ state: 400, message: `unreadable multipart body: ${err.message}` })
        return
      }
    }
    // First value of each field, for the handlers' convenience.
    req.body = {}
    for (const [name, value] of req.fields) if (!(name in req.body)) req.body[name] = value
    next()
  }
}

module.exports = { recorder }
