'use strict'
// Accounts: in-China answer, customer record, sign-in, codes, sign-up, reset,
// and the two sign-in return frames.
const express = require('express')
const { ok, refuse, signedIn } = require('../envelope')
const { addAccount, issueToken, findAccount } = require('../state')
const { text } = require('../texts')

function publicRecord(account) {
  return { id: account.id, name: account.name, nickname: account.nickname, thumb: account.thumb }
}

function sendCode(state, kind) {
  return (req, res) => {
    const address = req.body[kind] || ''
    if (!address) return refuse(res, text(req, 'badAddress'))
    const code = String(100000 + Math.floor(Math.random() * 900000))
    state.codes.set(address, { code, cid: req.body.cid || '', kind })
    return ok(res, null)
  }
}

function codeMatches(state, address, code, cid) {
  const sent = state.codes.get(address)
  return Boolean(sent && sent.code === code && sent.cid === cid)
}

function customerRoutes(state) {
  const router = express.Router()

  router.get('/client/customer/in/china', (req, res) => ok(res, state.switches.inChina))

  router.get('/client/customer/get/info', signedIn(state), (req, res) => ok(res, publicRecord(req.account)))

  router.post('/client/customer/login', (req, res) => {
    const account = findAccount(state, req.body.name || '')
    if (!account || account.password !== req.body.password) return refuse(res, text(req, 'wrongPassword'))
    return ok(res, { token: issueToken(state, account) })
  })

  router.post('/client/customer/send/sms/code', sendCode(state, 'mobile'))
  router.post('/client/customer/send/mail/code', sendCode(state, 'email'))

  router.post('/client/customer/signup', (req, res) => {
    const kind = req.body.mobile ? 'mobile' : 'email'
    const address = req.body[kind] || ''
    if (!address) return refuse(res, text(req, 'badAddress'))
    if (!codeMatches(state, address, req.body.code, req.body.cid)) return refuse(res, text(req, 'wrongCode'))
    if (findAccount(state, address)) return refuse(res, text(req, 'accountExists'))
    const account = addAccount(state, { name: address, [kind]: address, password: req.body.password })
    state.codes.delete(address)
    return ok(res, { token: issueToken(state, account) })
  })

  router.post('/client/customer/reset/password', (req, res) => {
    const address = req.body.name || ''
    const account = findAccount(state, address)
    if (!account) return refuse(res, text(req, 'unknownAccount'))
    if (!codeMatches(state, address, req.body.code, req.body.cid)) return refuse(res, text(req, 'wrongCode'))
    account.password = req.body.password
    state.codes.delete(address)
    return ok(res, { token: issueToken(state, account) })
  })

  // WeChat's redirect lands in the widget's frame; the frame hands the envelope
  // to the page. ?account= names the account the fake signs in (default: the first).
  // WeChat's return: its `code` (here simply the account's name) stands for the scan.
  router.get('/client/customer/login/weixin/iframe', (req, res) => {
    const account = findAccount(state, req.query.code || req.query.account || '') || state.accounts.values().next().value
    const envelope = account ? { state: 0, message: issueToken(state, account) } : { state: 1, message: 'no account' }
    res
      .type('html')
      .send(`<!DOCTYPE html><script>window.parent.postMessage(${JSON.stringify(JSON.stringify(envelope))}, '*')</script>`)
  })

  // Google's redirect: `state` is the page's origin; the web view goes back there.
  router.get('/client/customer/google/login/iframe', (req, res) => {
    const account = findAccount(state, req.query.account || '') || state.accounts.values().next().value
    const origin = String(req.query.state || '')
    if (!account || !/^https?:\/\//.test(origin)) return refuse(res, 'bad google return')
    return res.redirect(302, `${origin}/google?token=${encodeURIComponent(issueToken(state, account))}`)
  })

  return router
}

module.exports = { customerRoutes, publicRecord }
