// The history screen's rules for a job record.
import dayjs from 'dayjs'
import { serviceFileAddress } from '../api/paths.js'

const RECENT_MINUTES = 10

// Whole minutes since the job ended, rounded toward zero, at most ten.
export function isRecent(endTime, now = dayjs(), date = dayjs) {
  if (!endTime) return false
  const ended = date(endTime)
  if (!ended.isValid()) return false
  return now.diff(ended, 'minute') <= RECENT_MINUTES
}

export function thumbAddress(thumb, api, placeholder) {
  if (!thumb) return placeholder
  if (thumb.includes('://')) return thumb
  return serviceFileAddress(api, thumb)
}
