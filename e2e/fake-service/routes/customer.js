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

// The real service's rules for names and passwords, so the fake refuses what it refuses.
const isMobile = (text) => /^1[3-9][0-9]{9}$/.test(text)
const printable = (text) => [...text].every((c) => c.charCodeAt(0) > 0x20 && c.charCodeAt(0) !== 0x7f)
const isEmail = (text) => text.length <= 254 && printable(text) && /^[A-Za-z0-9_-]+@[A-Za-z0-9_-]+.[A-Za-z0-9_-]+/.test(text)
const isAccountName = (text) => isMobile(text) || isEmail(text)
const passwordFollowsRule = (text) => /^[A-Za-z0-9]{6,18}$/.test(text || '') && /[A-Za-z]/.test(text) && /[0-9]/.test(text)

function sendCode(state, kind) {
  return (req, res) => {
    const address = req.body[kind] || ''
    if (kind === 'mobile' && !isMobile(address)) return refuse(res, text(req, 'badMobile'))
    if (kind === 'email' && !isEmail(address)) return refuse(res, text(req, 'badEmail'))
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

  // As the real service answers: whether Google sign-in is set up rides beside the message.
  router.get('/client/customer/in/china', (req, res) =>
    res.json({ state: 0, message: state.switches.inChina, google: state.switches.google }),
  )

  router.get('/client/customer/get/info', signedIn(state), (req, res) => ok(res, publicRecord(req.account)))

  router.post('/client/customer/login', (req, res) => {
    if (!req.body.name || !req.body.password) return refuse(res, text(req, 'nameAndPasswordNeeded'))
    const account = findAccount(state, req.body.name)
    if (!account || account.password !== req.body.password) return refuse(res, text(req, 'wrongPassword'))
    return ok(res, { token: issueToken(state, account) })
  })

  router.post('/client/customer/send/sms/code', sendCode(state, 'mobile'))
  router.post('/client/customer/send/mail/code', sendCode(state, 'email'))

  router.post('/client/customer/signup', (req, res) => {
    const kind = req.body.mobile ? 'mobile' : 'email'
    const address = req.body[kind] || ''
    if (!address) return refuse(res, text(req, 'badName'))
    if (kind === 'mobile' && !isMobile(address)) return refuse(res, text(req, 'badMobile'))
    if (kind === 'email' && !isEmail(address)) return refuse(res, text(req, 'badEmail'))
    if (!passwordFollowsRule(req.body.password)) return refuse(res, text(req, 'passwordRule'))
    if (req.body.terms !== 'true') return refuse(res, text(req, 'acceptTerms'))
    // The code first, as the real service does: a taken name is told only to whoever holds its code.
    if (!codeMatches(state, address, req.body.code, req.body.cid)) return refuse(res, text(req, 'wrongCode'))
    if (findAccount(state, address)) return refuse(res, text(req, 'nameTaken'))
    const account = addAccount(state, { name: address, [kind]: address, password: req.body.password })
    state.codes.delete(address)
    return ok(res, { token: issueToken(state, account) })
  })

  router.post('/client/customer/reset/password', (req, res) => {
    const address = req.body.name || ''
    if (!isAccountName(address)) return refuse(res, text(req, 'badName'))
    if (!passwordFollowsRule(req.body.password)) return refuse(res, text(req, 'passwordRule'))
    const account = findAccount(state, address)
    // A name without an account is answered as a wrong code, so names cannot be tried out.
    if (!account) return refuse(res, text(req, 'wrongCode'))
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
