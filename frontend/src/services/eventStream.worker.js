// Reads the backend's server-sent event stream away from the page's main thread.
//
// Jobs report progress for every chunk they move, so the stream can carry tens
// of thousands of events a second. Read on the main thread, the browser drains
// whatever the connection holds in one task and freezes the page for hundreds of
// milliseconds; here that work happens on the worker's own thread. The page gets
// the complete messages as arrays of [name, data] pairs, in order, each small
// enough to take over in well under a millisecond, and only a few at a time: it
// says when it has handled one. A backlog waits here, where collecting garbage
// around it costs the page nothing.

const EVENTS_PATH = '/bridge/events'
const RECONNECT_MS = 1000
const BATCH_EVENTS = 256
const BATCHES_IN_FLIGHT = 4

const waiting = []
let inFlight = 0

function flush() {
  while (inFlight < BATCHES_IN_FLIGHT && waiting.length > 0) {
    inFlight++
    postMessage(waiting.shift())
  }
}

function send(events) {
  waiting.push(events)
  flush()
}

// The first message from the page is the header that opens the stream; each
// later one says the page handled a batch.
let streamHeaders = null
onmessage = (message) => {
  if (streamHeaders === null) {
    streamHeaders = { Accept: 'text/event-stream', [message.data.keyHeader]: message.data.key }
    run()
    return
  }
  inFlight--
  flush()
}

// "event: NAME\ndata: JSON"; other messages (comments that keep the connection
// alive) carry no event.
function parseMessage(message) {
  if (!message.startsWith('event: ')) return null
  const lineEnd = message.indexOf('\n')
  if (lineEnd < 0 || !message.startsWith('data: ', lineEnd + 1)) return null
  return [message.slice(7, lineEnd), message.slice(lineEnd + 7)]
}

async function readStream() {
  const response = await fetch(EVENTS_PATH, { headers: streamHeaders })
  if (!response.ok || !response.body) throw new Error(`event stream answered ${response.status}`)
  const reader = response.body.getReader()
  const decoder = new TextDecoder()
  let text = ''
  while (true) {
    const { value, done } = await reader.read()
    if (done) return
    text += decoder.decode(value, { stream: true })
    const events = []
    let offset = 0
    let end
    while ((end = text.indexOf('\n\n', offset)) >= 0) {
      const event = parseMessage(text.slice(offset, end))
      if (event) events.push(event)
      offset = end + 2
      if (events.length === BATCH_EVENTS) send(events.splice(0))
    }
    text = text.slice(offset)
    if (events.length > 0) send(events)
  }
}

async function run() {
  while (true) {
    try {
      await readStream()
    } catch (err) {
      console.warn('event stream:', err && err.message ? err.message : err)
    }
    // Events emitted while the stream was down are lost, as for any page that
    // was not listening; a partial message of the old stream is dropped with it.
    await new Promise((resolve) => setTimeout(resolve, RECONNECT_MS))
  }
}
