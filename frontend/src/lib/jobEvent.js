// Reading the payload of a job's event (DOWNLOAD_EVENT, CONVERT_EVENT) and the
// text of a service frame: the parsed message, or null after logging an
// unreadable one.
export function parseJobEvent(payload) {
  let message
  try {
    message = JSON.parse(payload)
  } catch (err) {
    console.error('job event unreadable:', payload, err)
    return null
  }
  return message !== null && typeof message === 'object' ? message : null
}

// The message when it belongs to the job `jobId`, otherwise null: events of
// other or earlier jobs are ignored.
export function readJobEvent(payload, jobId) {
  if (jobId === null) return null
  const message = parseJobEvent(payload)
  return message && String(message.jobId) === String(jobId) ? message : null
}

// The row an event or frame belongs to: its own key, else the last merge the
// user started for that job.
export function rowOf(message, currentKey) {
  return message.key ? String(message.key) : currentKey
}
