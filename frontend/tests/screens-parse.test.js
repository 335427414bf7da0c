import { describe, expect, it } from 'vitest'
import {
  audioAddress, buildParseResult, hasLink, probeRecord, qualityTable, resolutionBadge, subtitleRows, youtubeCandidate,
} from '../src/lib/parseResult.js'
import { decodeMergeRecord, entryKind, percentText, playLink, showsBar } from '../src/lib/links.js'
import { remoteMergeAddress } from '../src/api/paths.js'

const mp4 = (note, url = `https://cdn/${note}.mp4`) => ({ video_ext: 'mp4', protocol: 'https', format_note: note, url })
const webm = (note, url = `https://cdn/${note}.webm`) => ({ video_ext: 'webm', protocol: 'https', format_note: note, url })
const b64 = (text) => Buffer.from(text, 'utf8').toString('base64')

describe('which way a pasted text is parsed', () => {
  it.each([
    ['look https://www.youtube.com/watch?v=abc here', 'https://www.youtube.com/watch?v=abc'],
    ['https://youtu.be/abc', 'https://youtu.be/abc'],
    ['https://example.com/r?to=youtube.com/x', 'https://example.com/r?to=youtube.com/x'],
    ['https://www.youtube.com', null],
    ['https://www.youtube.com/', null],
    ['https://vimeo.com/123', null],
    ['no link at all', null],
  ])('%s -> %s', (text, candidate) => {
    expect(youtubeCandidate(text)).toBe(candidate)
  })

  it.each([
    ['see http://a.b/c', true],
    ['https://x.y', true],
    ['ftp://a.b/c', false],
    ['', false],
  ])('"%s" holds a link: %s', (text, expected) => {
    expect(hasLink(text)).toBe(expected)
  })
})

describe('building the parse result from the probe output', () => {
  it('cuts the object out of tool messages and drops line breaks', () => {
    expect(probeRecord('[youtube] x: Downloading\n{"a":\r\n"b"}\n[done]')).toEqual({ a: 'b' })
  })

  it.each([['no braces'], ['{ half'], ['} backwards {'], ['{"a": }']])('%s fails', (text) => {
    expect(() => probeRecord(text)).toThrow()
  })

  it('takes the last m4a audio and null without one', () => {
    expect(audioAddress([{ audio_ext: 'm4a', url: 'a1' }, { audio_ext: 'webm', url: 'w' }, { audio_ext: 'm4a', url: 'a2' }])).toBe('a2')
    expect(audioAddress([{ audio_ext: 'webm', url: 'w' }])).toBeNull()
  })

  it('keeps the first place of a repeated MP4 note with the later stream', () => {
    const table = qualityTable([mp4('720p', 'first'), mp4('360p'), mp4('720p', 'second')])
    expect([...table.keys()]).toEqual(['720p', '360p'])
    expect(table.get('720p').url).toBe('second')
  })

  it('adds WebM notes after the MP4 keys unless a key already taken is part of them', () => {
    const table = qualityTable([webm('1440p'), mp4('1080p'), webm('1080p60'), webm('1080p'), webm('1440p', 'later'), webm('480p')])
    expect([...table.keys()]).toEqual(['1080p', '1440p', '480p'])
    expect(table.get('1440p').url).toBe('https://cdn/1440p.webm')
  })

  it('leaves out formats that are not https or have no note', () => {
    const table = qualityTable([{ ...mp4('720p'), protocol: 'm3u8_native' }, { ...mp4('x'), format_note: undefined }, { ...webm(''), format_note: '' }])
    expect(table.size).toBe(0)
  })

  it('fills every entry and the cover address through the image proxy', () => {
    const output = JSON.stringify({
      id: 'vid',
      title: 'Tïtle',
      duration: 61,
      thumbnail: 'https://i.ytimg.com/vi/vid/hq.jpg?x=1',
      formats: [mp4('360p'), { audio_ext: 'm4a', url: 'aud' }],
    })
    const result = buildParseResult(`noise\n${output}\n`, 'https://img.test')
    expect(Object.keys(result)).toEqual(['title', 'cover', 'duration', 'subtitles', 'video', 'play_url'])
    expect(result.cover).toBe(`https://img.test/dimg?url=${b64('https://i.ytimg.com/vi/vid/hq.jpg?x=1')}`)
    expect(result.video['360p']).toEqual({
      source: 'vid_360p',
      video_url: 'https://cdn/360p.mp4',
      audio_url: 'aud',
      vendor: 'youtube',
      ext: 'mp4',
      header: { Referer: 'https://www.youtube.com/' },
    })
    expect(result).toMatchObject({ title: 'Tïtle', duration: 61, subtitles: {}, play_url: '' })
  })
})

describe('rows', () => {
  it.each([['1440p', '2K'], ['2160p60', '4K'], ['4320P', '8K'], ['1080p', ''], ['audio', '']])('%s badge "%s"', (key, badge) => {
    expect(resolutionBadge(key)).toBe(badge)
  })

  it('lists only vtt subtitles, group by group', () => {
    const rows = subtitleRows({
      en: [{ ext: 'vtt', name: 'A' }, { ext: 'srt', name: 'B' }],
      fr: [{ ext: 'vtt', name: 'C' }],
    })
    expect(rows.map((row) => row.name)).toEqual(['A', 'C'])
    expect(subtitleRows(undefined)).toEqual([])
  })

  it.each([
    [undefined, false], [{ percent: 0 }, false], [{}, false], [{ percent: 1 }, true], [{ percent: '0.00' }, true], [{ percent: '37.50' }, true],
  ])('record %j shows a bar: %s', (record, shown) => {
    expect(showsBar(record)).toBe(shown)
  })

  it('writes percentages with two decimals', () => {
    expect(percentText(37.5)).toBe('37.50')
    expect(percentText('12.345678')).toBe('12.35')
  })
})

describe('download links', () => {
  const record = { video_url: 'https://v/a.mp4', audio_url: 'https://v/a.m4a', header: { Referer: 'https://v/' }, note: 'ü??>>' }
  const params = b64(JSON.stringify(record))
  const merge = `https://svc/api/v1/video_merge?vid=1&params=${params}`

  it.each([
    [{ video_url: 'x' }, 'streams'],
    [merge, 'merge'],
    ['https://cdn/file.mp4', 'link'],
  ])('%j is a %s entry', (entry, kind) => {
    expect(entryKind(entry)).toBe(kind)
  })

  it('decodes the merge record from the last params value', () => {
    expect(decodeMergeRecord(merge)).toEqual(record)
    expect(() => decodeMergeRecord('https://svc/video_merge?params=%%%')).toThrow()
  })

  it('asks the service with the params percent-encoded and the job fields as they are', () => {
    expect(params).toMatch(/[+/=]/)
    expect(remoteMergeAddress(merge, '012345678901234567', '720p')).toBe(
      `https://svc/api/v1/video_merge?vid=1&params=${encodeURIComponent(params)}&mode=WEBSOCKET&jobId=012345678901234567&quality=720p`,
    )
  })

  it('names a saved file by the base64 of its UTF-8 path', () => {
    expect(playLink('/home/u/Downloads/视频_720p.mp4')).toBe(`/${b64('/home/u/Downloads/视频_720p.mp4')}.file`)
  })
})
