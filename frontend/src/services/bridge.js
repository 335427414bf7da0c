// Transport to the backend on the page's own origin: calls go as one POST each,
// events arrive on one shared server-sent event stream.

const CALL_PATH = '/bridge/call'
const EVENTS_PATH = '/bridge/events'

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

let source = null
const listeners = new Map()

function dispatcher(name) {
  return (message) => {
    const callbacks = listeners.get(name)
    if (!callbacks || callbacks.size === 0) return
    const items = JSON.parse(message.data)
    for (const callback of callbacks) callback.apply(null, items)
  }
}

// Events with no subscriber when they arrive are dropped, as the backend expects.
export function on(name, callback) {
  if (!source) source = new EventSource(EVENTS_PATH)
  let callbacks = listeners.get(name)
  if (!callbacks) {
    callbacks = new Set()
    listeners.set(name, callbacks)
    source.addEventListener(name, dispatcher(name))
  }
  callbacks.add(callback)
  return () => callbacks.delete(callback)
}
