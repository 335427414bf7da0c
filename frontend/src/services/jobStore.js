// The page's one record of the jobs it started: downloads keyed by job id and
// quality key, and the latest conversion. It subscribes to the backend's job
// events and the service's frames once for the whole page, so a job outlives the
// screen that started it and each event is read once however often a screen was
// shown; the screens only read the store and start jobs through it.
import { computed, reactive, watch } from 'vue'
import { on } from './bridge.js'
import { NotifyJobDone, SetServiceJobs } from './backend.js'
import { subscribeFrames } from './socket.js'
import { toast } from '../composables/useToast.js'
import { t } from '../i18n/index.js'
import { latestPerRow } from '../lib/latestPerRow.js'
import { parseJobEvent, rowOf } from '../lib/jobEvent.js'
import { percentText, playLink } from '../lib/links.js'
import { secondsLeft } from '../lib/timeLeft.js'
import { nextSpeed } from '../lib/byteSize.js'

export const DOWNLOAD_EVENT = 'DOWNLOAD_EVENT'
export const CONVERT_EVENT = 'CONVERT_EVENT'
// Beside a download's events, the bytes it has moved: { done, total? }.
export const DOWNLOAD_SIZE_EVENT = 'DOWNLOAD_SIZE_EVENT'

// What each job shows: progress, sizes ({ done, total, speed }) and play links
// per quality key, and the key that events without one belong to.
const shown = reactive({})
// Rows whose job has not ended yet: "running" (a backend job) or "preparing" (a
// service merge, until its frames end). A row not here takes no progress.
// Reactive, as the rows' buttons follow it.
const waiting = reactive(new Map())
// Rows whose last job failed or was cancelled, until they are started again.
const failed = reactive(new Set())
// Rows whose last job ended well, until they are started again.
const done = reactive(new Set())
// Each running row's first progress, which its time left is measured from.
const paces = new Map()
// Each running row's last size and speed, which its next speed is measured from.
const sizeSamples = new Map()
// Rows the user asked to cancel whose final event has not come yet.
const cancelling = new Set()
// How often each row was started, so a late check knows whether it is still the same run.
const runs = new Map()
// A cancel the backend found no running job for: the job's final event is on
// its way, or was lost. The row waits this long for it before it ends by itself.
export const UNANSWERED_CANCEL_MS = 3000
// How the finished file of a row's service merge is fetched.
const fetchers = new Map()

const rowId = (jobId, key) => `${jobId}\n${key}`

// A job that ends by itself (not cancelled) is told to the desktop as well; the
// backend shows it only while nobody looks at the window.
function tellDesktop(heading, title) {
  NotifyJobDone(heading, title ?? '').catch((err) => console.error('backend call failed:', err))
}

export function jobShown(jobId) {
  const id = String(jobId)
  if (!shown[id]) shown[id] = { progress: {}, sizes: {}, playList: {}, currentKey: '' }
  return shown[id]
}

// Reads without making a record, so drawing a screen never writes to the store.
export function shownOf(jobId) {
  return shown[String(jobId)]
}

const progressBuffer = latestPerRow((id, percent) => {
  if (!waiting.has(id)) return
  const [jobId, key] = id.split('\n')
  const latest = { at: Date.now(), percent: Number(percent) }
  if (!paces.has(id)) paces.set(id, latest)
  const left = secondsLeft(paces.get(id), latest)
  jobShown(jobId).progress[key] = left === null ? { percent } : { percent, left }
})

// How many jobs of this page are running now, the side bar's count.
export const runningCount = computed(() => waiting.size)
// How many of them are joins on the service. The program cannot see those, so
// it is told, and closing the window asks about them as well.
export const serviceJoinCount = computed(() => [...waiting.values()].filter((w) => w === 'preparing').length)

function setPercent(jobId, key, percent) {
  progressBuffer.drop(rowId(jobId, key))
  jobShown(jobId).progress[key] = { percent }
}

// A new showing of a job starts with nothing on display; its jobs keep running
// and still end with their notices.
export function clearShown(jobId) {
  const job = jobShown(jobId)
  job.progress = {}
  job.sizes = {}
  job.playList = {}
}

// percent: set at the start (merges show 1 at once); current: the row becomes
// the one keyless events belong to; fetchFinished(jobId, key, address): set for
// a service merge, whose row waits for frames first; title: the video's, for
// the word the desktop gets when the job ends.
export function beginRow(jobId, key, { percent, current = false, fetchFinished, title } = {}) {
  const id = rowId(jobId, key)
  if (title !== undefined) jobShown(jobId).title = title
  waiting.set(id, fetchFinished ? 'preparing' : 'running')
  runs.set(id, (runs.get(id) ?? 0) + 1)
  failed.delete(id)
  done.delete(id)
  paces.delete(id)
  forgetSize(jobId, key)
  cancelling.delete(id)
  if (fetchFinished) fetchers.set(id, fetchFinished)
  else fetchers.delete(id)
  if (current) jobShown(jobId).currentKey = key
  if (percent !== undefined) setPercent(jobId, key, percent)
}

// failedRow: the row then offers to start its quality again.
export function endRow(jobId, key, { failedRow = false } = {}) {
  const id = rowId(jobId, key)
  waiting.delete(id)
  fetchers.delete(id)
  cancelling.delete(id)
  paces.delete(id)
  forgetSize(jobId, key)
  if (failedRow) failed.add(id)
  else done.add(id)
  setPercent(jobId, key, 0)
}

function forgetSize(jobId, key) {
  sizeSamples.delete(rowId(jobId, key))
  delete jobShown(jobId).sizes[key]
}

export function isWaiting(jobId, key) {
  return waiting.has(rowId(jobId, key))
}

// What a row's button offers: "running" (a job on this machine, which can be
// cancelled), "preparing" (a join on the service), "failed", "done", or "" (never started).
export function rowState(jobId, key) {
  const id = rowId(jobId, key)
  return waiting.get(id) ?? (failed.has(id) ? 'failed' : done.has(id) ? 'done' : '')
}

// Asks for the row's job to end; the row ends with the job's own final event
// (the backend's fail event, or the service's error frame for a join there).
// cancelJob(jobId, key): the backend call for a job on this machine;
// cancelMerge(jobId, key): the service call for a join there. The answer is
// "success" (or the service's state 0) when a job was running; otherwise (or
// when the call failed) its final event is on its way, or was lost, and the row
// ends by itself after a while.
export function cancelRow(jobId, key, cancelJob, cancelMerge) {
  const id = rowId(jobId, key)
  const waitingFor = waiting.get(id)
  if (waitingFor !== 'running' && !(waitingFor === 'preparing' && cancelMerge)) return
  cancelling.add(id)
  const run = runs.get(id)
  const asked = Promise.resolve(waitingFor === 'running' ? cancelJob(jobId, key) : cancelMerge(jobId, key))
  const endByItself = () =>
    setTimeout(() => {
      if (runs.get(id) !== run || waiting.get(id) !== waitingFor) return
      endRow(jobId, key, { failedRow: true })
      toast.info(t('download.downloadCancelled'))
    }, UNANSWERED_CANCEL_MS)
  asked.then(
    (answer) => {
      if (answer !== 'success' && answer?.state !== 0) endByItself()
    },
    // Unasked is no better than unknown: the person asked for the row to end.
    (err) => {
      console.error('cancel failed:', err)
      endByItself()
    },
  )
  return asked
}

// Asks the service to stop every join this page waits for, as closing the
// window does; settles once each was answered or failed.
export function cancelServiceJoins(cancelMerge) {
  const rows = [...waiting].filter(([, waitingFor]) => waitingFor === 'preparing').map(([id]) => id.split('\n'))
  return Promise.allSettled(rows.map(([jobId, key]) => cancelRow(jobId, key, null, cancelMerge)))
}

// A call that never reached the backend: no event will ever end the row.
export function callFailed(jobId, key, err) {
  console.error('backend call failed:', err)
  if (!isWaiting(jobId, key)) return
  endRow(jobId, key, { failedRow: true })
  toast.error(t('download.downloadFail'))
}

export function onDownloadEvent(payload) {
  const message = parseJobEvent(payload)
  if (!message || !shown[String(message.jobId)]) return
  const jobId = String(message.jobId)
  const key = rowOf(message, shown[jobId].currentKey)
  // A row that has ended takes nothing more: a late progress event would bring
  // its bar back, a repeated final event its notice.
  if (waiting.get(rowId(jobId, key)) !== 'running') return
  if (message.method === 'progress') {
    progressBuffer.put(rowId(jobId, key), percentText(message.data))
  } else if (message.method === 'success') {
    endRow(jobId, key)
    toast.success(t('download.downloadOk'))
    tellDesktop(t('download.downloadOk'), shown[jobId].title)
    jobShown(jobId).playList[key] = playLink(message.data)
  } else if (message.method === 'fail') {
    const cancelled = cancelling.has(rowId(jobId, key))
    endRow(jobId, key, { failedRow: true })
    if (cancelled) {
      toast.info(t('download.downloadCancelled'))
    } else {
      toast.error(t('download.downloadFail'))
      tellDesktop(t('download.downloadFail'), shown[jobId].title)
    }
  }
}

// Sizes come a few times a second at most, so each is drawn as it comes.
export function onDownloadSizeEvent(payload) {
  const message = parseJobEvent(payload)
  if (!message || !shown[String(message.jobId)]) return
  const jobId = String(message.jobId)
  const key = rowOf(message, shown[jobId].currentKey)
  const id = rowId(jobId, key)
  if (waiting.get(id) !== 'running') return
  const done = message.data?.done
  if (typeof done !== 'number' || !(done >= 0)) return
  const total = message.data.total
  const sample = { at: Date.now(), done }
  const before = sizeSamples.get(id)
  const speed = before ? nextSpeed(before.sample, sample, before.speed) : null
  sizeSamples.set(id, { sample, speed })
  jobShown(jobId).sizes[key] = { done, total: typeof total === 'number' && total > 0 ? total : null, speed }
}

// Both notification hosts may deliver the same frame; only a row still
// preparing takes it, so the finished file is fetched once.
export function onFrame(text) {
  const frame = parseJobEvent(text)
  if (!frame || !shown[String(frame.jobId)]) return
  const jobId = String(frame.jobId)
  const key = rowOf(frame, shown[jobId].currentKey)
  const id = rowId(jobId, key)
  if (waiting.get(id) !== 'preparing') return
  if (frame.method === 'PREPARE_DOWNLOAD_PROGRESS') {
    progressBuffer.put(id, percentText(frame.result))
  } else if (frame.method === 'PREPARE_DOWNLOAD_SUCCESS') {
    const fetchFinished = fetchers.get(id)
    let address
    try {
      address = JSON.parse(frame.result).data
    } catch (err) {
      console.error('merge result unreadable:', frame.result, err)
      endRow(jobId, key, { failedRow: true })
      toast.error(t('download.downloadErrorAt', { quality: key }))
      return
    }
    // From here on the row follows the download of the finished file.
    beginRow(jobId, key, { percent: 0 })
    fetchFinished(jobId, key, address).catch((err) => callFailed(jobId, key, err))
  } else if (frame.method === 'PREPARE_DOWNLOAD_ERROR') {
    const cancelled = cancelling.has(id)
    endRow(jobId, key, { failedRow: true })
    if (cancelled) {
      toast.info(t('download.downloadCancelled'))
    } else {
      toast.error(t('download.downloadErrorAt', { quality: key }))
      tellDesktop(t('download.downloadErrorAt', { quality: key }), shown[jobId].title)
    }
  }
}

// The latest conversion: the convert screen shows it whenever it is shown.
// running: from the start until its final event, the time it can be cancelled.
export const conversion = reactive({ jobId: null, percent: 0, playLink: undefined, running: false })
let converting = false
let conversionCancelled = false

const convertBuffer = latestPerRow((jobId, percent) => {
  if (converting && jobId === conversion.jobId) conversion.percent = percent
})

export function beginConversion(jobId) {
  conversion.jobId = jobId
  conversion.playLink = undefined
  conversion.percent = 0
  convertBuffer.clear()
  converting = true
  conversionCancelled = false
  conversion.running = true
}

// Asks the backend to end the latest conversion; it ends with its fail event.
export function cancelConversion(cancelJob) {
  if (!converting) return
  conversionCancelled = true
  cancelJob(conversion.jobId).catch((err) => console.error('backend call failed:', err))
}

function endConversion() {
  converting = false
  conversion.running = false
  convertBuffer.clear()
  conversion.percent = 0
}

// A call that never reached the backend.
export function conversionCallFailed(jobId, err) {
  console.error('backend call failed:', err)
  if (!converting || jobId !== conversion.jobId) return
  endConversion()
  toast.error(t('convert.doFail'))
}

// A conversion has no title: its file's name stands in.
const fileNameOf = (path) => (typeof path === 'string' ? path.slice(path.lastIndexOf('/') + 1) : '')

export function onConvertEvent(payload) {
  const message = parseJobEvent(payload)
  if (!message || !converting || String(message.jobId) !== String(conversion.jobId)) return
  if (message.method === 'progress') {
    convertBuffer.put(conversion.jobId, percentText(message.data))
  } else if (message.method === 'success') {
    endConversion()
    toast.success(t('convert.doSuccess'))
    tellDesktop(t('convert.doSuccess'), fileNameOf(message.data))
    conversion.playLink = playLink(message.data)
  } else if (message.method === 'fail') {
    endConversion()
    if (conversionCancelled) {
      toast.info(t('convert.cancelled'))
    } else {
      toast.error(t('convert.doFail'))
      tellDesktop(t('convert.doFail'), '')
    }
  }
}

let subscribed = false
export function subscribeOnce(listen = on, frames = subscribeFrames) {
  if (subscribed) return
  subscribed = true
  listen(DOWNLOAD_EVENT, onDownloadEvent)
  listen(DOWNLOAD_SIZE_EVENT, onDownloadSizeEvent)
  listen(CONVERT_EVENT, onConvertEvent)
  // Told at once as well: a page loaded again starts with none, whatever the page before it told.
  watch(serviceJoinCount, (count) => SetServiceJobs(String(count)).catch((err) => console.error('backend call failed:', err)), {
    immediate: true,
  })
  frames(onFrame)
}
