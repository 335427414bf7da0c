'use strict'
// The tests' handle on the fake: read the request record, flip switches, seed
// accounts, jobs and parse results, read sent codes, push frames.
const express = require('express')
const { addAccount, issueToken, findAccount } = require('./state')
const { addJob } = require('./routes/jobs')
const { publishUpdate } = require('./routes/update')

function controlRoutes(state, notify) {
  const router = express.Router()
  router.use(express.json({ limit: '5mb' }))

  router.get('/requests', (req, res) => res.json(state.requests))
  router.delete('/requests', (req, res) => {
    state.requests.length = 0
    res.json({ ok: true })
  })

  // Body: any of { inChina, google, refusals: { path: message }, signInState }.
  router.post('/switches', (req, res) => {
    const { inChina, google, refusals, failures, signInState } = req.body || {}
    if (inChina !== undefined) state.switches.inChina = Boolean(inChina)
    if (google !== undefined) state.switches.google = Boolean(google)
    if (refusals !== undefined) state.switches.refusals = { ...refusals }
    if (failures !== undefined) state.switches.failures = { ...failures }
    if (signInState !== undefined) state.switches.signInState = signInState
    res.json(state.switches)
  })

  router.post('/accounts', (req, res) => {
    const account = addAccount(state, req.body || {})
    res.json({ ...account, token: issueToken(state, account) })
  })

  // A token for an existing account, as a sign-in would hand out.
  router.post('/tokens', (req, res) => {
    const account = findAccount(state, (req.body || {}).name || '')
    if (!account) return res.status(404).json({ error: 'no such account' })
    return res.json({ token: issueToken(state, account) })
  })

  router.get('/codes/:address', (req, res) => {
    const sent = state.codes.get(req.params.address)
    if (!sent) return res.status(404).json({ error: 'no code sent' })
    return res.json(sent)
  })

  router.post('/jobs', (req, res) => res.json(addJob(state, req.body || {})))

  router.post('/parse-results', (req, res) => {
    const { url, result } = req.body || {}
    state.parseResults.set(url, result)
    res.json({ ok: true })
  })

  // Body: { payload, owner } pushed as is (a text, or any JSON value) on "/inform"
  // to the connections of the account named `owner` (every signed-in one without it).
  router.post('/frames', (req, res) => {
    const { payload, owner } = req.body || {}
    res.json({ sockets: notify(payload, owner ?? undefined) })
  })

  // Body: { version, size }: the update server offers that version from now on.
  router.post('/update', (req, res) => {
    const { version, size } = req.body || {}
    publishUpdate(state, version, size)
    res.json({ ok: true })
  })

  router.get('/sockets', (req, res) => res.json({ count: notify.count(), signedIn: notify.countOf() }))

  return router
}

module.exports = { controlRoutes }
