// Reads an UPDATE_EVENT payload: the new version and the share downloaded,
// shown with two decimals. Null when the payload does not parse.
export function readUpdate(payload) {
  try {
    const update = JSON.parse(payload)
    const percent = Number(update.data)
    if (!Number.isFinite(percent)) throw new Error(`no percentage in ${payload}`)
    return { version: String(update.version ?? ''), percent: percent.toFixed(2) }
  } catch (err) {
    console.error('update event payload unreadable:', payload, err)
    return null
  }
}
