// Transport to the backend on the page's own origin: calls go as one POST each,
// events arrive on one shared server-sent event stream.
//
// The stream is read with fetch rather than EventSource: a job reports progress
// for every chunk it moves, and EventSource hands each message to the page as a
// separate DOM event from one long task. Reading the stream ourselves lets us
// dispatch in short slices and keep the page responsive at any event rate.

const CALL_PATH = '/bridge/call'
const EVENTS_PATH = '/bridge/events'
const SLICE_MS = 8
const RECONNECT_MS = 1000

async function errorText(response) {
  try {
    const body = await response.json()
    if (body && typeof body.error === 'string') return body.error
  } catch {
    // not JSON: fall through to the status
  }
  return `bridge call failed with status ${response.status}`
}

export async function call(method, ...args) {
  let response
  try {
    response = await fetch(CALL_PATH, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ method, args }),
    })
  } catch (err) {
    throw `bridge unreachable: ${err && err.message ? err.message : err}`
  }
  if (!response.ok) throw await errorText(response)
  const body = await response.json()
  return body.result === null ? undefined : body.result
}

const listeners = new Map()
let streaming = false
const DECODE_BYTES = 64 * 1024
const chunks = [] // received bytes, in order; those before chunkHead are done
let chunkHead = 0
const decoder = new TextDecoder()
let text = '' // the text being dispatched
let offset = 0 // where its next message starts
let dispatchScheduled = false
const wake = new MessageChannel()

// Moves past the first chunk; the array is compacted now and then rather than
// shifted, which would cost its whole length each time.
function takeChunk() {
  chunkHead++
  if (chunkHead === chunks.length) {
    chunks.length = 0
    chunkHead = 0
  } else if (chunkHead > 1024) {
    chunks.splice(0, chunkHead)
    chunkHead = 0
  }
}

// Takes the next complete message off the received text, or null.
function nextMessage() {
  while (true) {
    const end = text.indexOf('\n\n', offset)
    if (end >= 0) {
      const message = text.slice(offset, end)
      offset = end + 2
      return message
    }
    if (chunkHead === chunks.length) return null
    // Decode a bounded piece at a time: the stream can hand over megabytes at once.
    const bytes = chunks[chunkHead]
    const piece = bytes.length > DECODE_BYTES ? bytes.subarray(0, DECODE_BYTES) : bytes
    if (piece === bytes) takeChunk()
    else chunks[chunkHead] = bytes.subarray(DECODE_BYTES)
    text = text.slice(offset) + decoder.decode(piece, { stream: true })
    offset = 0
  }
}

// Dispatches messages ("event: NAME\ndata: JSON\n\n") until the slice is used
// up, then yields to the page and goes on.
function dispatchPending() {
  dispatchScheduled = false
  const until = performance.now() + SLICE_MS
  let message
  while ((message = nextMessage()) !== null) {
    dispatchMessage(message)
    if (performance.now() > until) {
      scheduleDispatch()
      return
    }
  }
}

// The backend writes "event: NAME\ndata: JSON"; other lines (comments that keep
// the connection alive) carry no event.
function dispatchMessage(message) {
  if (!message.startsWith('event: ')) return
  const lineEnd = message.indexOf('\n')
  if (lineEnd < 0 || !message.startsWith('data: ', lineEnd + 1)) return
  const name = message.slice(7, lineEnd)
  const data = message.slice(lineEnd + 7)
  const callbacks = listeners.get(name)
  if (!callbacks || callbacks.size === 0) return
  const items = JSON.parse(data)
  for (const callback of callbacks) {
    try {
      callback.apply(null, items)
    } catch (err) {
      console.error(err)
    }
  }
}

function scheduleDispatch() {
  if (dispatchScheduled) return
  dispatchScheduled = true
  wake.port2.postMessage(null)
}
wake.port1.onmessage = dispatchPending

async function readStream() {
  const response = await fetch(EVENTS_PATH, { headers: { Accept: 'text/event-stream' } })
  if (!response.ok || !response.body) throw new Error(`event stream answered ${response.status}`)
  const reader = response.body.getReader()
  let sliceStart = performance.now()
  while (true) {
    const { value, done } = await reader.read()
    if (done) return
    chunks.push(value)
    scheduleDispatch()
    // Reads of data already buffered resolve at once, one after the other, in
    // the same task: give the page its turn now and then.
    if (performance.now() - sliceStart > SLICE_MS) {
      await new Promise((resolve) => setTimeout(resolve, 0))
      sliceStart = performance.now()
    }
  }
}

function openStream() {
  if (streaming) return
  streaming = true
  const loop = async () => {
    while (true) {
      try {
        await readStream()
      } catch (err) {
        console.warn('event stream:', err && err.message ? err.message : err)
      }
      // Events emitted while the stream was down are lost, as for any page
      // that was not listening; partial text from the old stream is dropped.
      chunks.length = 0
      chunkHead = 0
      decoder.decode() // forget a partial character of the old stream
      text = ''
      offset = 0
      await new Promise((resolve) => setTimeout(resolve, RECONNECT_MS))
    }
  }
  loop()
}

// Events with no subscriber when they arrive are dropped, as the backend expects.
export function on(name, callback) {
  openStream()
  let callbacks = listeners.get(name)
  if (!callbacks) {
    callbacks = new Set()
    listeners.set(name, callbacks)
  }
  callbacks.add(callback)
  return () => callbacks.delete(callback)
}
