// A real HTTP server on 127.0.0.1 that records what the page's client sends and
// answers what each test tells it to.
import http from 'node:http'

function multipartFields(body, contentType) {
  const match = /boundary=(?:"([^"]+)"|([^;]+))/.exec(contentType || '')
  if (!match) return []
  const boundary = '--' + (match[1] || match[2])
  const fields = []
  for (const part of body.split(boundary).slice(1)) {
    if (part.startsWith('--')) break
    const [head, ...rest] = part.replace(/^\r\n/, '').split('\r\n\r\n')
    const name = /name="([^"]*)"/.exec(head)
    if (!name) continue
    const value = rest.join('\r\n\r\n').replace(/\r\n$/, '')
    const filename = /filename="([^"]*)"/.exec(head)
    fields.push([name[1], filename ? { file: filename[1], content: value } : value])
  }
  return fields
}

export async function startService() {
  const requests = []
  let answer = () => ({ status: 200, body: JSON.stringify({ state: 0, message: 'ok' }) })
  const server = http.createServer((req, res) => {
    res.setHeader('Access-Control-Allow-Origin', req.headers.origin || '*')
    res.setHeader('Access-Control-Allow-Headers', 'authorization, content-type')
    res.setHeader('Access-Control-Allow-Methods', 'GET, POST')
    if (req.method === 'OPTIONS') {
      res.writeHead(204).end()
      return
    }
    const chunks = []
    req.on('data', (chunk) => chunks.push(chunk))
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8')
      const entry = {
        method: req.method,
        url: req.url,
        headers: req.headers,
        fields: multipartFields(body, req.headers['content-type']),
      }
      requests.push(entry)
      const reply = answer(entry)
      res.writeHead(reply.status, { 'Content-Type': reply.type || 'application/json' })
      res.end(reply.body)
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const origin = `http://127.0.0.1:${server.address().port}`
  return {
    origin,
    requests,
    answerWith(fn) {
      answer = fn
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  }
}

// An address where nothing listens: a port taken and released again.
export async function deadOrigin() {
  const server = http.createServer()
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()
  await new Promise((resolve) => server.close(resolve))
  return `http://127.0.0.1:${port}`
}
