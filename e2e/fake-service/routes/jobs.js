'use strict'
// The user's job history: pages of records, one record, deletion.
const express = require('express')
const { ok, refuse, signedIn } = require('../envelope')
const { newId } = require('../state')
const { text } = require('../texts')

// A moment as the service writes it: UTC, to the second ("2026-07-26T08:30:00Z").
function serviceTime(date) {
  return date.toISOString().replace(/\.\d{3}Z$/, 'Z')
}

// A job record. `result` holds the parse result as JSON text, the way the
// service stores it; `owner` (an account name) keeps it to that account.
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
    createTime: fields.createTime ?? serviceTime(new Date()),
    result: { result: JSON.stringify(fields.parseResult ?? {}) },
    owner: fields.owner,
    // As the history screen reads them: the parsed link and the end.
    name: fields.name ?? fields.url ?? '',
    endTime: fields.endTime ?? serviceTime(new Date()),
  }
  state.jobs.set(String(id), record)
  return record
}

// A record as the service lists it, and as it answers for one record (with its result).
function listed(job) {
  const { id, uid, name, url, title, thumb, status, serviceCode, createTime, endTime } = job
  return { id, uid, name, url, title, thumb, status, serviceCode, createTime, endTime }
}
const withResult = (job) => ({ ...listed(job), result: job.result })

// A whole number written in digits, or null.
function number(text) {
  return /^-?\d+$/.test(String(text)) ? Number(text) : null
}

// The service's paging rules: status a number when given, pageNo from 1, pageSize 1 to 100.
function paging(body) {
  const status = body.status ? number(body.status) : undefined
  const pageNo = body.pageNo ? (number(body.pageNo) ?? 0) : 1
  const pageSize = body.pageSize ? (number(body.pageSize) ?? 0) : 20
  if (status === null || pageNo < 1 || pageNo > 1000000 || pageSize < 1 || pageSize > 100) return null
  return { status, pageNo, pageSize }
}

function jobRoutes(state) {
  const router = express.Router()

  router.post('/client/customer/job/page', signedIn(state), (req, res) => {
    const asked = paging(req.body)
    if (!asked) return refuse(res, text(req, 'badPaging'))
    const { status, pageNo, pageSize } = asked
    const matching = [...state.jobs.values()].filter(
      (job) =>
        (job.owner === undefined || job.owner === req.account.name) &&
        (status === undefined || job.status === status) &&
        (!req.body.serviceCode || job.serviceCode === req.body.serviceCode),
    )
    const list = matching.slice((pageNo - 1) * pageSize, pageNo * pageSize).map(listed)
    return ok(res, { list, count: matching.length })
  })

  // The signed-in account's job that the query's id names, or why there is none.
  const find = (req) => {
    const id = number(req.query.id)
    if (id === null) return { refusal: 'badJobId' }
    const job = state.jobs.get(String(id))
    if (!job || (job.owner !== undefined && job.owner !== req.account.name)) return { refusal: 'noSuchJob' }
    return { job }
  }

  router.get('/client/customer/job/get', signedIn(state), (req, res) => {
    const { job, refusal } = find(req)
    return job ? ok(res, withResult(job)) : refuse(res, text(req, refusal))
  })

  router.get('/client/customer/job/delete', signedIn(state), (req, res) => {
    const { job, refusal } = find(req)
    if (!job) return refuse(res, text(req, refusal))
    state.jobs.delete(String(job.id))
    return ok(res, null)
  })

  return router
}

module.exports = { jobRoutes, addJob, serviceTime }
