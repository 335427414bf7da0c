// Requests to the remote service: identification on every request, the bearer
// token while signed in, multipart bodies, and the reply envelope.

export const NETWORK_ERROR = 'Network Error'
const RESIGN_STATES = new Set([10002, 10005])
const RESIGN_DELAY_MS = 300
// A request the service never answers must still end, so that the screen that
// waits on it gets its buttons back.
export const REQUEST_TIMEOUT_MS = 60000

// Rejections of a forced re-sign-in: the page reloads, so screens show nothing for them.
const signInLosses = new WeakSet()
export function isSignInLost(err) {
  return err !== null && typeof err === 'object' && signInLosses.has(err)
}

// Only the text "0" is success: a missing, empty or false state is not.
export function succeeded(reply) {
  return reply !== null && typeof reply === 'object' && String(reply.state) === '0'
}

export function isAbsolute(path) {
  return /^https?:\/\//.test(path)
}

export function withIdentification(address, appId, lang) {
  return `${address}${address.includes('?') ? '&' : '?'}app=${appId}&lang=${lang}`
}

export function formFields(fields, lang, appId) {
  const form = new FormData()
  for (const [name, value] of Object.entries(fields || {})) {
    if (value === undefined || value === null || value === 'null') form.append(name, '')
    else if (typeof Blob !== 'undefined' && value instanceof Blob) form.append(name, value)
    else form.append(name, String(value))
  }
  form.append('lang', lang)
  form.append('app', appId)
  return form
}

export function asksForSignIn(reply) {
  return reply !== null && typeof reply === 'object' && RESIGN_STATES.has(Number(reply.state))
}

// context: { token(), clearLoginStatus(), onSignInLost() }
function send(xhr, body, context, resolve, reject) {
  xhr.onload = () => {
    if (xhr.status !== 200) {
      reject(xhr)
      return
    }
    let reply
    try {
      reply = JSON.parse(xhr.responseText)
    } catch {
      resolve(xhr.responseText)
      return
    }
    if (asksForSignIn(reply)) {
      context.clearLoginStatus()
      setTimeout(context.onSignInLost, RESIGN_DELAY_MS)
      signInLosses.add(xhr)
      reject(xhr)
      return
    }
    resolve(reply)
  }
  xhr.timeout = REQUEST_TIMEOUT_MS
  xhr.ontimeout = () => reject(NETWORK_ERROR)
  const token = context.token()
  if (token) xhr.setRequestHeader('authorization', `Bearer ${token}`)
  xhr.send(body)
}

export function createHttp(context) {
  return {
    get(path) {
      return new Promise((resolve, reject) => {
        const xhr = new XMLHttpRequest()
        const address = withIdentification(isAbsolute(path) ? path : context.api() + path, context.appId(), context.lang())
        xhr.open('GET', address, true)
        xhr.onerror = () => {
          console.error(xhr)
          reject(NETWORK_ERROR)
        }
        send(xhr, null, context, resolve, reject)
      })
    },
    post(path, fields, onUploadProgress) {
      return new Promise((resolve, reject) => {
        const xhr = new XMLHttpRequest()
        xhr.open('POST', isAbsolute(path) ? path : context.api() + path, true)
        xhr.onerror = () => reject(NETWORK_ERROR)
        if (typeof onUploadProgress === 'function') xhr.upload.onprogress = onUploadProgress
        send(xhr, formFields(fields, context.lang(), context.appId()), context, resolve, reject)
      })
    },
  }
}
