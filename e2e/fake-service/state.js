'use strict'
// Everything the fake service knows, in memory. One state per service instance.

function createState() {
  return {
    // name (phone, e-mail or account name) -> { id, name, nickname, thumb, password, mobile, email }
    accounts: new Map(),
    // token -> account name
    tokens: new Map(),
    // address (phone or e-mail) -> { code, cid }
    codes: new Map(),
    // record id -> job record (see routes/jobs.js)
    jobs: new Map(),
    // link -> parse result (see routes/parse.js)
    parseResults: new Map(),
    // every request, in arrival order
    requests: [],
    // every notification connection: the token it carried and the account it was bound to (or null)
    notifyConnections: [],
    switches: {
      inChina: false,
      // whether the service has a Google sign-in set up (its button shows)
      google: true,
      // path (after the API base) -> message: that operation answers a refusal
      refusals: {},
      // path (after the API base) -> a status such as 500 (answered without a body) or "drop" (no answer at all)
      failures: {},
      // 10002 / 10005 / "10002" ...: every operation that needs a token answers it
      signInState: null,
    },
    nextId: 1,
  }
}

function newId(state) {
  return state.nextId++
}

function addAccount(state, fields) {
  const account = {
    id: fields.id ?? newId(state),
    name: fields.name,
    nickname: fields.nickname ?? '',
    thumb: fields.thumb ?? '',
    password: fields.password,
    mobile: fields.mobile ?? '',
    email: fields.email ?? '',
  }
  state.accounts.set(account.name, account)
  return account
}

function issueToken(state, account) {
  const token = `tok-${account.id}-${Math.random().toString(36).slice(2, 12)}`
  state.tokens.set(token, account.name)
  return token
}

function findAccount(state, name) {
  if (state.accounts.has(name)) return state.accounts.get(name)
  for (const account of state.accounts.values()) {
    if (account.mobile === name || account.email === name) return account
  }
  return undefined
}

module.exports = { createState, newId, addAccount, issueToken, findAccount }
