// The events of a job carry only its percentage, so the time a row still needs
// is read from how fast that percentage has moved since the row's first event.
// first, latest: { at: milliseconds, percent }. Seconds, or null while nothing
// can be told yet (no movement, or the job already at or past its end).
export function secondsLeft(first, latest) {
  if (!first || !latest) return null
  const moved = latest.percent - first.percent
  const spent = latest.at - first.at
  if (!(moved > 0) || !(spent > 0) || !(latest.percent < 100)) return null
  return ((100 - latest.percent) * spent) / moved / 1000
}
