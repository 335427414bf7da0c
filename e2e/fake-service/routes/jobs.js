'use strict'
// The user's job history: pages of records, one record, deletion.
const express = require('express')
const { ok, refuse, signedIn } = require('../envelope')
const { newId } = require('../state')
const { text } = require('../texts')

const pad = (n) => String(n).padStart(2, '0')
function localTime(date) {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`
}

// A job record as the history screen lists it. `result` holds the parse result
// as JSON text, the way the service stores it.
function addJob(state, fields) {
  const id = fields.id ?? newId(state)
  const record = {
    id,
    uid: fields.uid ?? String(id).padStart(18, '0'),
    title: fields.title ?? `Job ${id}`,
    thumb: fields.thumb ?? '',
    url: fields.url ?? '',
    status: fields.status ?? 2,
    serviceCode: fields.serviceCode ?? 'VIDEO_DOWNLOAD',
    createTime: fields.createTime ?? new Date().toISOString(),
    updateTime: fields.updateTime ?? new Date().toISOString(),
    result: { result: JSON.stringify(fields.parseResult ?? {}) },
    owner: fields.owner,
    // As the history screen reads them: the parsed link and the end, in local time.
    name: fields.name ?? fields.url ?? '',
    endTime: fields.endTime ?? localTime(new Date()),
  }
  state.jobs.set(String(id), record)
  return record
}

function jobRoutes(state) {
  const router = express.Router()

  router.post('/client/customer/job/page', signedIn(state), (req, res) => {
    const pageNo = Math.max(1, Number(req.body.pageNo) || 1)
    const pageSize = Math.max(1, Number(req.body.pageSize) || 20)
    const matching = [...state.jobs.values()].filter(
      (job) =>
        (job.owner === undefined || job.owner === req.account.name) &&
        (!req.body.status || String(job.status) === String(req.body.status)) &&
        (!req.body.serviceCode || job.serviceCode === req.body.serviceCode),
    )
    const list = matching.slice((pageNo - 1) * pageSize, pageNo * pageSize)
    return ok(res, { list, count: matching.length })
  })

  router.get('/client/customer/job/get', signedIn(state), (req, res) => {
    const job = state.jobs.get(String(req.query.id))
    if (!job) return refuse(res, text(req, 'noSuchJob'))
    return ok(res, job)
  })

  router.get('/client/customer/job/delete', signedIn(state), (req, res) => {
    state.jobs.delete(String(req.query.id))
    return ok(res, null)
  })

  return router
}

module.exports = { jobRoutes, addJob, localTime }
