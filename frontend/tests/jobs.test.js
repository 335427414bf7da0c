import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick, ref } from 'vue'
import { createCatalogue, setLanguage } from '../src/i18n/index.js'

// The backend as the page sees it: every call recorded and answered at once;
// event subscriptions recorded, so the test hands events to them itself.
const calls = []
const subscriptions = []
let networkMode = 'online'
vi.mock('../src/services/backend.js', () => {
  const record = (name) => (...args) => {
    calls.push([name, ...args])
    return Promise.resolve(undefined)
  }
  return {
    CancelJob: record('CancelJob'),
    DownloadFile: record('DownloadFile'),
    DownloadVideo: record('DownloadVideo'),
    MergeVideo: record('MergeVideo'),
    MergeStreams: record('MergeStreams'),
    NotifyJobDone: record('NotifyJobDone'),
    SetServiceJobs: record('SetServiceJobs'),
    GetConfig: () => Promise.resolve(JSON.stringify({ network: networkMode })),
    OpenFileBrowser: record('OpenFileBrowser'),
  }
})
vi.mock('../src/services/bridge.js', () => ({
  on: (name, callback) => {
    subscriptions.push([name, callback])
    return () => {}
  },
}))

const { useDownloadFlow, fetchWithDownloadFile, fetchWithDownloadVideo } = await import('../src/composables/useDownloadFlow.js')
const { forwardFrame } = await import('../src/services/socket.js')
const {
  conversion,
  beginConversion,
  beginRow,
  cancelConversion,
  endRow,
  runningCount,
  serviceJoinCount,
  subscribeOnce,
  UNANSWERED_CANCEL_MS,
} = await import('../src/services/jobStore.js')
const { secondsLeft } = await import('../src/lib/timeLeft.js')
const { byteText, nextSpeed } = await import('../src/lib/byteSize.js')
const Header = (await import('../src/components/Header.vue')).default
const { createMemoryHistory, createRouter } = await import('vue-router')
const { API_KEY } = await import('../src/api/index.js')
const QualityRow = (await import('../src/components/home/QualityRow.vue')).default

const b64 = (text) => Buffer.from(text, 'utf8').toString('base64')
const MERGE = `http://svc/video_merge?x=1&params=${b64(JSON.stringify({ video_url: 'v', audio_url: 'a', header: { Referer: 'r' } }))}`

function fakeApi(mergeReply = 'SUCCESS') {
  return {
    requestMerge: vi.fn(() => Promise.resolve(mergeReply)),
    cancelMerge: vi.fn(() => Promise.resolve({ state: 0, message: 'success' })),
  }
}

// Hands an event to every subscription of that name, as the bridge would.
function emit(name, message) {
  for (const [subscribed, callback] of subscriptions) if (subscribed === name) callback(JSON.stringify(message))
}
const frame = (message) => forwardFrame(JSON.stringify(message))
// Progress is drawn once per animation frame.
const drawn = () => new Promise((resolve) => setTimeout(resolve, 40))

let jobCounter = 0
const newJob = () => `1000000000${String(++jobCounter).padStart(8, '0')}`

beforeAll(() => createCatalogue({ stored: 'en' }))
beforeEach(() => {
  calls.length = 0
})

describe('the page-wide job store', () => {
  it('subscribes once however many screens are shown', () => {
    for (let i = 0; i < 4; i++) useDownloadFlow({ api: fakeApi(), fetchFinished: fetchWithDownloadFile })
    expect(subscriptions.map(([name]) => name).sort()).toEqual(['CONVERT_EVENT', 'DOWNLOAD_EVENT', 'DOWNLOAD_SIZE_EVENT'])
    // A page loaded again tells the program it waits for no join, whatever the page before it said.
    expect(calls.filter(([name]) => name === 'SetServiceJobs')).toEqual([['SetServiceJobs', '0']])
  })

  it('gives each event one notice however many screens show the job', () => {
    const api = fakeApi()
    const flows = [0, 1, 2].map(() => useDownloadFlow({ api, fetchFinished: fetchWithDownloadVideo }))
    const id = newJob()
    for (const flow of flows) flow.startJob(id)
    flows[0].download('http://cdn/plain.mp4', '360p')
    const before = document.querySelectorAll('.toast-note-success').length
    emit('DOWNLOAD_EVENT', { jobId: id, key: '360p', method: 'success', data: '/d/a.mp4' })
    expect(document.querySelectorAll('.toast-note-success').length).toBe(before + 1)
    for (const flow of flows) expect(flow.state.playList['360p']).toBe(`/${b64('/d/a.mp4')}.file`)
  })

  it('keeps rows apart by job id and quality key', async () => {
    const api = fakeApi()
    const flow = useDownloadFlow({ api, fetchFinished: fetchWithDownloadFile })
    const earlier = newJob()
    flow.startJob(earlier)
    flow.download('http://cdn/plain.mp4', '360p')
    const id = newJob()
    flow.startJob(id)
    flow.download('http://cdn/plain.mp4', '360p')
    flow.download('http://cdn/plain.mp4', '720p')
    emit('DOWNLOAD_EVENT', { jobId: id, key: '720p', method: 'progress', data: 40 })
    emit('DOWNLOAD_EVENT', { jobId: earlier, key: '360p', method: 'progress', data: 90 })
    await drawn()
    expect(flow.state.progress).toEqual({ '720p': { percent: '40.00' } })
  })

  it('a progress event after the row ended does not bring its bar back', async () => {
    const flow = useDownloadFlow({ api: fakeApi(), fetchFinished: fetchWithDownloadFile })
    const id = newJob()
    flow.startJob(id)
    flow.download('http://cdn/plain.mp4', '360p')
    emit('DOWNLOAD_EVENT', { jobId: id, key: '360p', method: 'progress', data: 50 })
    emit('DOWNLOAD_EVENT', { jobId: id, key: '360p', method: 'fail', data: 'gone' })
    emit('DOWNLOAD_EVENT', { jobId: id, key: '360p', method: 'progress', data: 60 })
    await drawn()
    expect(flow.state.progress['360p']).toEqual({ percent: 0 })
  })

  it.each([
    ['a plain link', 'http://cdn/plain.mp4', 'DownloadVideo'],
    ['streams', { video_url: 'v', audio_url: 'a', header: { Referer: 'r' } }, 'MergeVideo'],
  ])('a press on a row still waiting for its final event starts %s again', (_, entry, method) => {
    const flow = useDownloadFlow({ api: fakeApi(), fetchFinished: fetchWithDownloadFile })
    flow.startJob(newJob())
    flow.download(entry, 'q')
    flow.download(entry, 'q')
    expect(calls.filter(([name]) => name === method)).toHaveLength(2)
    expect(flow.isRunning('q')).toBe(true)
  })

  it.each([
    ['a download that ends well', 'success', '/d/a.mp4', [['NotifyJobDone', 'Downloading finished!', 'A walk']]],
    ['a download that fails by itself', 'fail', 'exit status 1', [['NotifyJobDone', 'Download failed. Please check if your network connection is normal.', 'A walk']]],
  ])('tells the desktop of %s, with the title of the video', (_, method, data, told) => {
    const flow = useDownloadFlow({ api: fakeApi(), fetchFinished: fetchWithDownloadFile, title: () => 'A walk' })
    const id = newJob()
    flow.startJob(id)
    flow.download('http://cdn/plain.mp4', '360p')
    emit('DOWNLOAD_EVENT', { jobId: id, key: '360p', method, data })
    expect(calls.filter(([name]) => name === 'NotifyJobDone')).toEqual(told)
  })

  it('does not tell the desktop of a download the person cancelled', () => {
    const flow = useDownloadFlow({ api: fakeApi(), fetchFinished: fetchWithDownloadFile, title: () => 'A walk' })
    const id = newJob()
    flow.startJob(id)
    flow.download('http://cdn/plain.mp4', '360p')
    flow.cancel('360p')
    emit('DOWNLOAD_EVENT', { jobId: id, key: '360p', method: 'fail', data: 'Cancelled' })
    expect(calls.filter(([name]) => name === 'NotifyJobDone')).toEqual([])
  })

  it('joins a merge link on the machine in local mode, naming the rendition a manifest row chose', async () => {
    networkMode = 'local'
    try {
      const api = fakeApi()
      const flow = useDownloadFlow({ api, fetchFinished: fetchWithDownloadFile })
      flow.loadNetworkMode()
      await new Promise((resolve) => setTimeout(resolve, 0))
      const id = newJob()
      flow.startJob(id)
      const rendition = { video_url: 'http://cdn/m.mpd', audio_url: '', header: { Referer: '' }, video_stream: 1, audio_stream: 2 }
      flow.download(`http://svc/video_merge?params=${b64(JSON.stringify(rendition))}`, '120p')
      flow.download(MERGE, '720p')
      expect(calls).toEqual([
        ['MergeStreams', id, '120p', 'http://cdn/m.mpd', '', '', '1', '2'],
        ['MergeVideo', id, '720p', 'v', 'a', 'r'],
      ])
      expect(api.requestMerge).not.toHaveBeenCalled()
    } finally {
      networkMode = 'online'
    }
  })

  it('a press on a service merge whose frames never came asks the service again', async () => {
    const api = fakeApi()
    const flow = useDownloadFlow({ api, fetchFinished: fetchWithDownloadFile })
    await new Promise((resolve) => setTimeout(resolve, 0)) // the network mode is read
    flow.startJob(newJob())
    flow.download(MERGE, '720p')
    flow.download(MERGE, '720p')
    expect(api.requestMerge).toHaveBeenCalledTimes(2)
  })

  it('fetches the finished file of a service merge once although both hosts deliver each frame', async () => {
    const api = fakeApi()
    const flow = useDownloadFlow({ api, fetchFinished: fetchWithDownloadFile })
    await new Promise((resolve) => setTimeout(resolve, 0))
    const id = newJob()
    flow.startJob(id)
    flow.download(MERGE, '720p')
    const done = { method: 'PREPARE_DOWNLOAD_SUCCESS', jobId: id, key: '720p', result: JSON.stringify({ data: 'http://svc/f.mp4' }) }
    frame(done)
    frame(done)
    frame({ method: 'PREPARE_DOWNLOAD_PROGRESS', jobId: id, key: '720p', result: 99 })
    await drawn()
    expect(calls.filter(([name]) => name === 'DownloadFile')).toEqual([['DownloadFile', id, 'http://svc/f.mp4', '720p']])
    expect(flow.state.progress['720p']).toEqual({ percent: 0 })
  })

  it('a merge the user started goes on after its screen is left and shown again', async () => {
    const api = fakeApi()
    const first = useDownloadFlow({ api, fetchFinished: fetchWithDownloadVideo })
    await new Promise((resolve) => setTimeout(resolve, 0))
    const id = newJob()
    first.startJob(id)
    first.download(MERGE, 'merge')
    // Shown again, the same job opened: the display starts empty, the merge still waits.
    const again = useDownloadFlow({ api, fetchFinished: fetchWithDownloadVideo })
    again.startJob(id)
    expect(again.state.progress).toEqual({})
    frame({ method: 'PREPARE_DOWNLOAD_SUCCESS', jobId: id, key: 'merge', result: JSON.stringify({ data: 'http://svc/m.mp4' }) })
    expect(calls.filter(([name]) => name === 'DownloadVideo')).toEqual([['DownloadVideo', id, 'merge', 'http://svc/m.mp4']])
  })
})

describe("a quality row's buttons", () => {
  // The row as a screen draws it, with the flow of a real download flow.
  function row(flow, entry, key) {
    const i18n = createCatalogue({ stored: 'en' })
    return mount(QualityRow, { props: { qualityKey: key, entry, flow }, global: { plugins: [i18n] } })
  }
  const buttons = (wrapper) => wrapper.findAll('.action-cell button').map((b) => b.classes().find((c) => c.startsWith('row-')))

  it.each([
    ['a plain link', 'http://cdn/plain.mp4', 'DownloadVideo'],
    ['streams', { video_url: 'v', audio_url: 'a', header: { Referer: 'r' } }, 'MergeVideo'],
  ])('%s: Download, Cancel while it runs, Retry once cancelled, which starts the same quality under the same job', async (_, entry, method) => {
    const flow = useDownloadFlow({ api: fakeApi(), fetchFinished: fetchWithDownloadFile })
    const id = newJob()
    flow.startJob(id)
    const wrapper = row(flow, entry, '720p')
    expect(buttons(wrapper)).toEqual(['row-download', 'row-folder'])

    await wrapper.find('.row-download').trigger('click')
    expect(buttons(wrapper)).toEqual(['row-cancel', 'row-folder'])
    expect(wrapper.find('.row-cancel').text()).toBe('Cancel')

    await wrapper.find('.row-cancel').trigger('click')
    expect(calls.filter(([name]) => name === 'CancelJob')).toEqual([['CancelJob', id, '720p', 'en']])
    // No confirmation, and the row waits for the job's own final event.
    expect(buttons(wrapper)).toEqual(['row-cancel', 'row-folder'])
    const before = document.querySelectorAll('.toast-note-error').length
    emit('DOWNLOAD_EVENT', { jobId: id, key: '720p', method: 'fail', data: 'Cancelled' })
    await nextTick()
    expect(document.querySelectorAll('.toast-note-error').length).toBe(before)
    expect(buttons(wrapper)).toEqual(['row-retry', 'row-folder'])
    expect(wrapper.find('.row-retry').text()).toBe('Retry')

    await wrapper.find('.row-retry').trigger('click')
    const starts = calls.filter(([name]) => name === method)
    expect(starts).toHaveLength(2)
    expect(starts[1]).toEqual(starts[0])
    expect(starts[1][1]).toBe(id)
    expect(buttons(wrapper)).toEqual(['row-cancel', 'row-folder'])
    emit('DOWNLOAD_EVENT', { jobId: id, key: '720p', method: 'success', data: '/d/a.mp4' })
    await nextTick()
    expect(buttons(wrapper)).toEqual(['row-download', 'row-play', 'row-folder'])
    wrapper.unmount()
  })

  it('a row whose job failed by itself offers Retry after the fail notice', async () => {
    const flow = useDownloadFlow({ api: fakeApi(), fetchFinished: fetchWithDownloadFile })
    const id = newJob()
    flow.startJob(id)
    const wrapper = row(flow, 'http://cdn/plain.mp4', '360p')
    await wrapper.find('.row-download').trigger('click')
    const before = document.querySelectorAll('.toast-note-error').length
    emit('DOWNLOAD_EVENT', { jobId: id, key: '360p', method: 'fail', data: 'exit status 1' })
    await nextTick()
    expect(document.querySelectorAll('.toast-note-error').length).toBe(before + 1)
    expect(buttons(wrapper)).toEqual(['row-retry', 'row-folder'])
    wrapper.unmount()
  })

  it('the cancel is asked in the language the page shows', async () => {
    const flow = useDownloadFlow({ api: fakeApi(), fetchFinished: fetchWithDownloadFile })
    const id = newJob()
    flow.startJob(id)
    flow.download('http://cdn/plain.mp4', '360p')
    setLanguage('cn')
    try {
      flow.cancel('360p')
    } finally {
      setLanguage('en')
    }
    expect(calls.filter(([name]) => name === 'CancelJob')).toEqual([['CancelJob', id, '360p', 'cn']])
  })

  it('a cancel the backend had no job for ends the row after a while, unless the final event comes first', async () => {
    vi.useFakeTimers()
    try {
      const flow = useDownloadFlow({ api: fakeApi(), fetchFinished: fetchWithDownloadFile })
      const id = newJob()
      flow.startJob(id)
      flow.download('http://cdn/plain.mp4', 'lost')
      flow.download('http://cdn/plain.mp4', 'late')
      // The recorded backend answers every call with nothing: no such running job.
      flow.cancel('lost')
      flow.cancel('late')
      await vi.advanceTimersByTimeAsync(UNANSWERED_CANCEL_MS / 2)
      expect(flow.rowState('lost')).toBe('running')
      emit('DOWNLOAD_EVENT', { jobId: id, key: 'late', method: 'success', data: '/d/late.mp4' })
      await vi.advanceTimersByTimeAsync(UNANSWERED_CANCEL_MS)
      expect(flow.rowState('lost')).toBe('failed')
      expect(flow.rowState('late')).toBe('done')
      expect(flow.state.playList.late).toBe(`/${b64('/d/late.mp4')}.file`)
    } finally {
      vi.useRealTimers()
    }
  })

  it('a join on the service offers Cancel while it prepares, which asks the service; its error frame ends the row as cancelled and Retry asks for the join again', async () => {
    const api = fakeApi()
    const flow = useDownloadFlow({ api, fetchFinished: fetchWithDownloadFile })
    await new Promise((resolve) => setTimeout(resolve, 0)) // the network mode is read
    const id = newJob()
    flow.startJob(id)
    const wrapper = row(flow, MERGE, '1080p')
    await wrapper.find('.row-download').trigger('click')
    expect(buttons(wrapper)).toEqual(['row-cancel', 'row-folder'])
    await wrapper.find('.row-cancel').trigger('click')
    expect(api.cancelMerge).toHaveBeenCalledWith(id, '1080p')
    expect(calls.filter(([name]) => name === 'CancelJob')).toEqual([])
    const errors = document.querySelectorAll('.toast-note-error').length
    frame({ method: 'PREPARE_DOWNLOAD_ERROR', jobId: id, key: '1080p' })
    await nextTick()
    expect(document.querySelectorAll('.toast-note-error').length).toBe(errors)
    expect(buttons(wrapper)).toEqual(['row-retry', 'row-folder'])
    expect(calls.filter(([name]) => name === 'NotifyJobDone')).toEqual([])
    await wrapper.find('.row-retry').trigger('click')
    expect(api.requestMerge).toHaveBeenCalledTimes(2)
    wrapper.unmount()
  })

  it.each([
    ['the service no longer holds', () => Promise.resolve({ state: 1, message: 'No such merge.' })],
    ['the cancel of which never reached the service', () => Promise.reject(new Error('network down'))],
  ])('a join on the service %s ends the row by itself after a while', async (_, answer) => {
    vi.useFakeTimers()
    try {
      const api = fakeApi()
      api.cancelMerge = vi.fn(answer)
      const flow = useDownloadFlow({ api, fetchFinished: fetchWithDownloadFile })
      await vi.advanceTimersByTimeAsync(0) // the network mode is read
      const id = newJob()
      flow.startJob(id)
      flow.download(MERGE, '1080p')
      flow.cancel('1080p')
      await vi.advanceTimersByTimeAsync(UNANSWERED_CANCEL_MS - 1)
      expect(flow.rowState('1080p')).toBe('preparing')
      await vi.advanceTimersByTimeAsync(1)
      expect(flow.rowState('1080p')).toBe('failed')
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('the latest conversion', () => {
  const notes = (level) => [...document.querySelectorAll(`.toast-note-${level}`)].map((note) => note.textContent)
  const convertEvent = (jobId, method, data) => emit('CONVERT_EVENT', { jobId, method, data })

  it('takes no event before any conversion began', async () => {
    subscribeOnce()
    const before = { success: notes('success'), error: notes('error') }
    for (const jobId of [newJob(), null, '']) {
      convertEvent(jobId, 'progress', 40)
      convertEvent(jobId, 'success', '/d/c.mp4')
      convertEvent(jobId, 'fail', 'no input')
    }
    await drawn()
    expect({ ...conversion }).toEqual({ jobId: null, percent: 0, playLink: undefined, running: false })
    expect({ success: notes('success'), error: notes('error') }).toEqual(before)
  })

  it('a failed conversion ends with the fail notice and nothing to play', async () => {
    const id = newJob()
    beginConversion(id)
    convertEvent(id, 'progress', 30)
    await drawn()
    expect(conversion.percent).toBe('30.00')
    const failures = notes('error').length
    convertEvent(id, 'fail', 'Invalid data found when processing input')
    expect(notes('error')).toHaveLength(failures + 1)
    expect(notes('error').at(-1)).toContain('Conversion Failed')
    expect({ ...conversion }).toEqual({ jobId: id, percent: 0, playLink: undefined, running: false })
  })

  it('a cancelled conversion ends with the cancel notice, not the fail notice', () => {
    const id = newJob()
    beginConversion(id)
    expect(conversion.running).toBe(true)
    const cancelJob = vi.fn(() => Promise.resolve('success'))
    cancelConversion(cancelJob)
    expect(cancelJob).toHaveBeenCalledWith(id)
    const failures = notes('error').length
    convertEvent(id, 'fail', 'Cancelled')
    expect(notes('error')).toHaveLength(failures)
    expect(notes('info').at(-1)).toContain('Conversion cancelled.')
    expect(conversion.running).toBe(false)
    cancelConversion(cancelJob)
    expect(cancelJob).toHaveBeenCalledTimes(1)
  })

  it("a second conversion takes the first one's play link away, and the first one's late events change nothing", async () => {
    const first = newJob()
    beginConversion(first)
    convertEvent(first, 'success', '/d/first_convert.mp4')
    expect(conversion.playLink).toBe(`/${b64('/d/first_convert.mp4')}.file`)
    const second = newJob()
    beginConversion(second)
    expect(conversion.playLink).toBeUndefined()
    const shown = { success: notes('success'), error: notes('error') }
    convertEvent(first, 'progress', 80)
    convertEvent(first, 'success', '/d/first_convert.mp4')
    convertEvent(first, 'fail', 'late')
    await drawn()
    expect({ ...conversion }).toEqual({ jobId: second, percent: 0, playLink: undefined, running: true })
    expect({ success: notes('success'), error: notes('error') }).toEqual(shown)
    convertEvent(second, 'progress', 10)
    await drawn()
    expect(conversion.percent).toBe('10.00')
  })
})

describe('rows that outlive their screen', () => {
  const mountRow = (flow, key) =>
    mount(QualityRow, {
      props: { qualityKey: key, entry: 'http://cdn/plain.mp4', flow },
      global: { plugins: [createCatalogue({ stored: 'en' })] },
    })

  it.each([
    ['no movement yet', { at: 0, percent: 10 }, { at: 0, percent: 10 }, null],
    ['10 % in 2 s, 70 % to go', { at: 1000, percent: 20 }, { at: 3000, percent: 30 }, 14],
    ['from zero', { at: 0, percent: 0 }, { at: 5000, percent: 50 }, 5],
    ['at the end', { at: 0, percent: 10 }, { at: 9000, percent: 100 }, null],
    ['past the end', { at: 0, percent: 10 }, { at: 9000, percent: 104 }, null],
    ['going back', { at: 0, percent: 40 }, { at: 9000, percent: 30 }, null],
  ])('time left, %s', (_, first, latest, seconds) => {
    expect(secondsLeft(first, latest)).toBe(seconds)
  })

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [5 * 1024 * 1024, '5.0 MB'],
    [1.25 * 1024 ** 3, '1.3 GB'],
    [-1, ''],
    [Number.NaN, ''],
    [undefined, ''],
  ])('size %s reads %s', (bytes, text) => {
    expect(byteText(bytes)).toBe(text)
  })

  it.each([
    ['first figure', { at: 0, done: 0 }, { at: 1000, done: 2048 }, null, 2048],
    ['smoothed with the one before', { at: 0, done: 0 }, { at: 500, done: 1000 }, 1000, 0.6 * 1000 + 0.4 * 2000],
    ['no time passed', { at: 500, done: 0 }, { at: 500, done: 1000 }, 300, 300],
    ['bytes going back count as none', { at: 0, done: 5000 }, { at: 1000, done: 10 }, null, 0],
  ])('speed, %s', (_, previous, sample, before, speed) => {
    expect(nextSpeed(previous, sample, before)).toBe(speed)
  })

  it("a running row shows its size and speed, in the page's language, and loses them when it ends", async () => {
    vi.useFakeTimers()
    try {
      const jobId = ref(null)
      const flow = useDownloadFlow({ api: fakeApi(), fetchFinished: fetchWithDownloadFile, jobId })
      flow.startJob(newJob())
      const id = jobId.value
      const other = mountRow(flow, 'idle')
      const i18n = createCatalogue({ stored: 'en' })
      const row = mount(QualityRow, { props: { qualityKey: 'sized', entry: 'http://cdn/a.mp4', flow }, global: { plugins: [i18n] } })
      flow.download('http://cdn/a.mp4', 'sized')
      const size = (done, total) => emit('DOWNLOAD_SIZE_EVENT', { jobId: id, key: 'sized', method: 'progress', data: { done, total } })
      size(1024 * 1024, 4 * 1024 * 1024)
      await nextTick()
      expect(row.find('.row-size').text()).toBe('1.0 MB of 4.0 MB')
      expect(row.find('.row-speed').exists()).toBe(false)
      await vi.advanceTimersByTimeAsync(2000)
      size(2 * 1024 * 1024, 4 * 1024 * 1024)
      await nextTick()
      expect(row.find('.row-speed').text()).toBe('512.0 KB/s')
      // A size for a row that is not running changes nothing.
      emit('DOWNLOAD_SIZE_EVENT', { jobId: id, key: 'idle', method: 'progress', data: { done: 5 } })
      await nextTick()
      expect(other.find('.row-size').exists()).toBe(false)

      i18n.global.locale.value = 'cn'
      await nextTick()
      expect(row.find('.row-size').text()).toBe('2.0 MB / 4.0 MB')
      expect(row.find('.row-speed').text()).toBe('512.0 KB/秒')
      i18n.global.locale.value = 'en'
      await nextTick()

      emit('DOWNLOAD_EVENT', { jobId: id, key: 'sized', method: 'success', data: '/d/a.mp4' })
      await nextTick()
      expect(row.find('.row-size').exists()).toBe(false)
      expect(row.find('.row-speed').exists()).toBe(false)
      // A source that never said its length: the bytes alone.
      flow.download('http://cdn/a.mp4', 'sized')
      emit('DOWNLOAD_SIZE_EVENT', { jobId: id, key: 'sized', method: 'progress', data: { done: 1536 } })
      await nextTick()
      expect(row.find('.row-size').text()).toBe('1.5 KB')
      row.unmount()
      other.unmount()
    } finally {
      vi.useRealTimers()
    }
  })

  it('the program is told how many joins run on the service, as they begin and end', async () => {
    useDownloadFlow({ api: fakeApi(), fetchFinished: fetchWithDownloadFile })
    const told = () => calls.filter(([name]) => name === 'SetServiceJobs').map(([, count]) => count)
    const before = serviceJoinCount.value
    const id = newJob()
    beginRow(id, 'far', { fetchFinished: () => {} })
    beginRow(id, 'near')
    await nextTick()
    expect(told().at(-1)).toBe(String(before + 1))
    endRow(id, 'far', { failedRow: true })
    endRow(id, 'near')
    await nextTick()
    expect(told().at(-1)).toBe(String(before))
  })

  it('counts the running jobs of every screen, a job ending by success or failure leaving the count', () => {
    const before = runningCount.value
    const flow = useDownloadFlow({ api: fakeApi(), fetchFinished: fetchWithDownloadFile })
    const id = newJob()
    flow.startJob(id)
    flow.download('http://cdn/a.mp4', 'a')
    flow.download({ video_url: 'v', audio_url: 'a', header: { Referer: 'r' } }, 'b')
    // Started twice, still one job.
    flow.download('http://cdn/a.mp4', 'a')
    expect(runningCount.value).toBe(before + 2)
    emit('DOWNLOAD_EVENT', { jobId: id, key: 'a', method: 'success', data: '/d/a.mp4' })
    expect(runningCount.value).toBe(before + 1)
    emit('DOWNLOAD_EVENT', { jobId: id, key: 'b', method: 'fail', data: 'exit status 1' })
    expect(runningCount.value).toBe(before)
  })

  it('the side bar shows the count beside the Downloader entry only while jobs run', async () => {
    const router = createRouter({
      history: createMemoryHistory(),
      routes: ['/', '/history', '/convert', '/setting'].map((path) => ({ path, component: { template: '<div />' } })),
    })
    await router.push('/history')
    const api = { customerInfo: () => new Promise(() => {}) }
    const header = mount(Header, { global: { plugins: [router, createCatalogue({ stored: 'en' })], provide: { [API_KEY]: api } } })
    const counts = () =>
      header.findAll('.side-bar-entry').map((entry) => entry.find('.side-bar-running').exists() && entry.find('.side-bar-running').text())
    const flow = useDownloadFlow({ api: fakeApi(), fetchFinished: fetchWithDownloadFile })
    const id = newJob()
    flow.startJob(id)
    // Rows that earlier cases left running count as well.
    const earlier = runningCount.value
    expect(counts()).toEqual([earlier > 0 && String(earlier), false, false, false])
    flow.download('http://cdn/a.mp4', 'side')
    await nextTick()
    expect(counts()).toEqual([String(earlier + 1), false, false, false])
    emit('DOWNLOAD_EVENT', { jobId: id, key: 'side', method: 'success', data: '/d/a.mp4' })
    await nextTick()
    expect(counts()).toEqual([earlier > 0 && String(earlier), false, false, false])
    header.unmount()
  })

  it('a screen shown again with the same job ref shows the rows as they stand and their end', async () => {
    vi.useFakeTimers()
    try {
      const api = fakeApi()
      const jobId = ref(null)
      const first = useDownloadFlow({ api, fetchFinished: fetchWithDownloadFile, jobId })
      first.startJob(newJob())
      const id = jobId.value
      first.download('http://cdn/a.mp4', 'ok')
      first.download('http://cdn/b.mp4', 'bad')
      const gone = mountRow(first, 'ok')
      gone.unmount()

      const again = useDownloadFlow({ api, fetchFinished: fetchWithDownloadFile, jobId })
      const ok = mountRow(again, 'ok')
      const bad = mountRow(again, 'bad')
      emit('DOWNLOAD_EVENT', { jobId: id, key: 'ok', method: 'progress', data: 10 })
      await vi.advanceTimersByTimeAsync(4000)
      emit('DOWNLOAD_EVENT', { jobId: id, key: 'ok', method: 'progress', data: 30 })
      await vi.advanceTimersByTimeAsync(40)
      expect(ok.find('.row-percent').text()).toBe('30.00%')
      // 20 % in 4 s: 70 % more take 14 s.
      expect(ok.find('.row-left').text()).toBe('00:00:14 left')
      expect(ok.find('.row-cancel').exists()).toBe(true)

      emit('DOWNLOAD_EVENT', { jobId: id, key: 'ok', method: 'success', data: '/d/a.mp4' })
      emit('DOWNLOAD_EVENT', { jobId: id, key: 'bad', method: 'fail', data: 'exit status 1' })
      await nextTick()
      expect(again.rowState('ok')).toBe('done')
      expect(ok.find('.row-done').text()).toBe('Done')
      expect(ok.find('.row-percent').exists()).toBe(false)
      expect(ok.find('.row-download').exists()).toBe(true)
      expect(bad.find('.row-failed').text()).toBe('Failed')
      expect(bad.find('.row-retry').exists()).toBe(true)

      // Started again, the row runs afresh: no end state, no time left from the run before.
      await bad.find('.row-retry').trigger('click')
      expect(bad.find('.row-failed').exists()).toBe(false)
      emit('DOWNLOAD_EVENT', { jobId: id, key: 'bad', method: 'progress', data: 5 })
      await vi.advanceTimersByTimeAsync(40)
      expect(bad.find('.row-percent').text()).toBe('5.00%')
      expect(bad.find('.row-left').exists()).toBe(false)
      ok.unmount()
      bad.unmount()
    } finally {
      vi.useRealTimers()
    }
  })
})
