// Reads the payload of a job's event (DOWNLOAD_EVENT, CONVERT_EVENT): the parsed
// message when it belongs to the job `jobId`, otherwise null. Events of other or
// earlier jobs are ignored; an unreadable payload is logged and ignored.
export function readJobEvent(payload, jobId) {
  if (jobId === null) return null
  let message
  try {
    message = JSON.parse(payload)
  } catch (err) {
    console.error('job event unreadable:', payload, err)
    return null
  }
  return message && String(message.jobId) === String(jobId) ? message : null
}
