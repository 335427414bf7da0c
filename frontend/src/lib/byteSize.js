// Sizes and speeds as a row shows them: 1024-based units with one decimal,
// written the same in every language.
const UNITS = ['B', 'KB', 'MB', 'GB', 'TB']

export function byteText(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return ''
  let value = bytes
  let unit = 0
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024
    unit += 1
  }
  return unit === 0 ? `${Math.round(value)} B` : `${value.toFixed(1)} ${UNITS[unit]}`
}

// Bytes a second between two samples ({ at: milliseconds, done: bytes }),
// smoothed with the speed shown before (null: none yet), so one slow moment
// does not make the figure jump. The speed before when no time has passed.
export function nextSpeed(previous, sample, speed) {
  const spent = sample.at - previous.at
  if (!(spent > 0)) return speed
  const now = (Math.max(0, sample.done - previous.done) * 1000) / spent
  return speed === null ? now : 0.6 * speed + 0.4 * now
}
