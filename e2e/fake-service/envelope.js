'use strict'
// The reply envelope and the checks every operation shares.
const { text } = require('./texts')

const ok = (res, message) => res.json({ state: 0, message })
const refuse = (res, message, state = 1) => res.json({ state, message })

// A failure switched on for this operation: a status with no envelope, or
// "drop", which closes the connection without any answer.
function switchedFailure(state, req, res) {
  const failure = (state.switches.failures || {})[req.path]
  if (failure === undefined) return false
  if (failure === 'drop') req.socket.destroy()
  else res.status(Number(failure)).end()
  return true
}

// A failure or refusal switched on for this operation answers before the operation runs.
function switchedRefusal(state) {
  return (req, res, next) => {
    if (switchedFailure(state, req, res)) return
    const message = state.switches.refusals[req.path]
    if (message !== undefined) {
      refuse(res, message)
      return
    }
    next()
  }
}

function bearer(req) {
  const header = req.headers.authorization || ''
  return header.startsWith('Bearer ') ? header.slice('Bearer '.length) : ''
}

// Operations of a signed-in user: the re-sign-in switch wins, then the token.
function signedIn(state) {
  return (req, res, next) => {
    if (state.switches.signInState !== null) {
      res.json({ state: state.switches.signInState, message: 'sign in again' })
      return
    }
    const name = state.tokens.get(bearer(req))
    const account = name && state.accounts.get(name)
    // A missing token and one the service never gave are answered alike.
    if (!account) {
      refuse(res, text(req, 'signInFirst'), 10002)
      return
    }
    req.account = account
    next()
  }
}

module.exports = { ok, refuse, switchedRefusal, signedIn, bearer }
