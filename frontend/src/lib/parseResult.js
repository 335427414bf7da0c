// Turning a pasted text and yt-dlp's output into the screen's parse result.
import { coverAddress } from '../api/paths.js'

// Anywhere in the text, all matches: a link the service may be able to parse.
const LINK = /(https?|http):\/\/[-A-Za-z0-9+&@#/%?=~_|!:,.;]+[-A-Za-z0-9+&@#/%=~_|]/g
// A link with at least one path segment after the host.
const CANDIDATE = /https?:\/\/[^\s/$.?#].[^\s]*\/[^\s/]+/
const YOUTUBE_MARKS = ['youtube.com', 'youtu.']
export const YOUTUBE_REFERER = 'https://www.youtube.com/'

export function hasLink(text) {
  return (String(text).match(LINK) || []).length > 0
}

// The link to probe on this machine, or null when the service should parse the text.
export function youtubeCandidate(text) {
  const match = CANDIDATE.exec(String(text))
  if (!match) return null
  const candidate = match[0]
  return YOUTUBE_MARKS.some((mark) => candidate.includes(mark)) ? candidate : null
}

// The JSON object inside the tool's output, without line breaks; throws when
// there is none or it does not parse.
export function probeRecord(output) {
  const text = String(output ?? '')
  const first = text.indexOf('{')
  const last = text.lastIndexOf('}')
  if (first < 0 || last < first) throw new Error('no JSON object in the probe output')
  return JSON.parse(text.slice(first, last + 1).replace(/[\r\n]/g, ''))
}

// A format without a note has no quality name to show or to save under.
const named = (format) => typeof format.format_note === 'string' && format.format_note !== ''

// Quality key -> chosen format. MP4 first (a later note replaces the stream but
// keeps the place), then WebM formats whose note holds no key already taken.
export function qualityTable(formats) {
  const table = new Map()
  for (const format of formats) {
    if (format.video_ext === 'mp4' && format.protocol === 'https' && named(format)) table.set(format.format_note, format)
  }
  for (const format of formats) {
    if (format.video_ext !== 'webm' || format.protocol !== 'https' || !named(format)) continue
    const note = format.format_note
    if ([...table.keys()].some((key) => note.includes(key))) continue
    table.set(note, format)
  }
  return table
}

export function audioAddress(formats) {
  let address = null
  for (const format of formats) if (format.audio_ext === 'm4a') address = format.url
  return address
}

export function buildParseResult(output, imageProxyBase) {
  const record = probeRecord(output)
  const formats = Array.isArray(record.formats) ? record.formats : []
  const audio = audioAddress(formats)
  const video = {}
  for (const [key, format] of qualityTable(formats)) {
    video[key] = {
      source: `${record.id}_${key}`,
      video_url: format.url,
      audio_url: audio,
      vendor: 'youtube',
      ext: format.video_ext,
      header: { Referer: YOUTUBE_REFERER },
    }
  }
  return {
    title: record.title,
    cover: coverAddress(imageProxyBase, record.thumbnail),
    duration: record.duration,
    subtitles: {},
    video,
    play_url: '',
  }
}

export function resolutionBadge(key) {
  const upper = String(key).toUpperCase()
  if (upper.includes('1440P')) return '2K'
  if (upper.includes('2160P')) return '4K'
  if (upper.includes('4320P')) return '8K'
  return ''
}

// Subtitle rows: every "vtt" entry, group by group, each list in order.
export function subtitleRows(subtitles) {
  const rows = []
  for (const list of Object.values(subtitles || {})) {
    for (const entry of Array.isArray(list) ? list : []) if (entry && entry.ext === 'vtt') rows.push(entry)
  }
  return rows
}
