// Transport to the backend on the page's own origin: calls go as one POST each,
// events arrive on one shared server-sent event stream, read by a worker
// (eventStream.worker.js) so that a flood of progress events never stalls the
// page. Events are handed to subscribers in short slices for the same reason.

const CALL_PATH = '/bridge/call'
const SLICE_MS = 8
// The backend's cookie reaches it from any page on 127.0.0.1, so calls and the
// event stream also carry this key, which /app-settings.js gives our page only.
const KEY_HEADER = 'X-Kelvo-Bridge-Key'
const bridgeKey = () => globalThis.KELVO_BRIDGE_KEY || ''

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
      headers: { 'Content-Type': 'application/json', [KEY_HEADER]: bridgeKey() },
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
let stream = null
// Batches of [name, data] from the worker, in order; it sends only a few ahead.
const batches = []
let eventIndex = 0 // the next event of batches[0]
let dispatchScheduled = false
const wake = new MessageChannel()

// Takes the next event off the received batches, or null.
function nextEvent() {
  while (batches.length > 0) {
    if (eventIndex < batches[0].length) return batches[0][eventIndex++]
    batches.shift()
    eventIndex = 0
    stream.postMessage(null) // ready for another batch
  }
  return null
}

// Hands events to their subscribers until the slice is used up, then yields to
// the page and goes on.
function dispatchPending() {
  dispatchScheduled = false
  const until = performance.now() + SLICE_MS
  let event
  while ((event = nextEvent()) !== null) {
    dispatchEvent(event[0], event[1])
    if (performance.now() > until) {
      scheduleDispatch()
      return
    }
  }
}

function dispatchEvent(name, data) {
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

function openStream() {
  if (stream) return
  stream = new Worker(new URL('./eventStream.worker.js', import.meta.url))
  stream.postMessage({ keyHeader: KEY_HEADER, key: bridgeKey() }) // the worker starts reading on this
  stream.onmessage = (message) => {
    batches.push(message.data)
    scheduleDispatch()
  }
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
