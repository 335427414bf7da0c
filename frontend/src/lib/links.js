// The kinds of quality entry and the addresses a download needs.
import { encodeBase64 } from '../services/helpers.js'
import { isMergeLink, mergeParams } from '../api/paths.js'

export function entryKind(entry) {
  if (entry && typeof entry === 'object') return 'streams'
  if (isMergeLink(entry)) return 'merge'
  return 'link'
}

export function decodeMergeRecord(link) {
  const binary = atob(mergeParams(link))
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0))
  const record = JSON.parse(new TextDecoder().decode(bytes))
  if (!record || typeof record !== 'object') throw new Error('merge params are not a record')
  return record
}

export function refererOf(record) {
  return record && record.header ? record.header.Referer : undefined
}

// The streams a merge record names (`video_stream`, `audio_stream`: places in
// FFmpeg's list of a manifest's streams) as the texts MergeStreams takes, "" for
// one not named; null when the record names none.
export function streamChoiceOf(record) {
  const named = (value) => (value === undefined || value === null ? '' : String(value))
  if (!record || (record.video_stream === undefined && record.audio_stream === undefined)) return null
  return { video: named(record.video_stream), audio: named(record.audio_stream) }
}

// A saved file as the local media server names it, on the page's own origin.
export function playLink(path) {
  return `/${encodeBase64(path)}.file`
}

// Two decimals, as the rows show it.
export function percentText(value) {
  return Number(value).toFixed(2)
}

// A row shows its bar while its percent is neither 0 nor missing ("0.00" still shows).
export function showsBar(record) {
  return Boolean(record) && record.percent !== 0 && record.percent !== undefined && record.percent !== null
}
