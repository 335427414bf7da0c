// The download side of a parse result, shared by the link parse screen and the
// history screen: starting the job that fits each quality entry, matching the
// backend's DOWNLOAD_EVENT payloads and the service's frames to rows, and the
// player dialog.
import { reactive } from 'vue'
import { on } from '../services/bridge.js'
import { FRAME_EVENT } from '../services/socket.js'
import { DownloadFile, DownloadVideo, GetConfig, MergeVideo, OpenFileBrowser } from '../services/backend.js'
import { t } from '../i18n/index.js'
import { latestPerRow } from './latestPerRow.js'
import { readJobEvent } from './jobEvent.js'
import { decodeMergeRecord, entryKind, percentText, playLink, refererOf, remoteMergeAddress } from './links.js'

export const DOWNLOAD_EVENT = 'DOWNLOAD_EVENT'
const MERGE_ACCEPTED = 'SUCCESS'

// options.sdk: the screen's service client; options.fetchFinished(jobId, key, address):
// how the finished file of a remote merge is fetched.
export function useDownloadFlow({ sdk, fetchFinished }) {
  const state = reactive({
    progress: {},
    currentKey: '',
    playList: {},
    playKey: '',
    playing: false,
    network: undefined,
  })
  let jobId = null
  // Rows whose job runs: a second start would write the same file at once.
  const running = new Set()
  // Rows waiting for the service's merge: both notification hosts may deliver
  // the same frame, and the finished file must be fetched once.
  const preparing = new Set()
  const progressBuffer = latestPerRow((row, percent) => {
    if (running.has(row) || preparing.has(row)) state.progress[row] = { percent }
  })

  function setPercent(row, percent) {
    progressBuffer.drop(row)
    state.progress[row] = { percent }
  }

  function finish(row) {
    running.delete(row)
    preparing.delete(row)
    setPercent(row, 0)
  }

  function startJob(id) {
    jobId = id
    running.clear()
    preparing.clear()
    progressBuffer.clear()
    state.progress = {}
    state.playList = {}
  }

  const online = () => state.network === undefined || state.network === null || state.network === 'online'

  function requestRemoteMerge(link, key, id) {
    preparing.add(key)
    const failed = (notice) => {
      if (jobId !== id || !preparing.has(key)) return
      finish(key)
      notice()
    }
    sdk.http.get(remoteMergeAddress(link, id, key)).then(
      (reply) => {
        if (reply === MERGE_ACCEPTED) return
        // Refused: the service's text is all the user gets, and the row may be started again.
        failed(() => sdk.toast.error(typeof reply === 'string' ? reply : reply?.message ?? JSON.stringify(reply)))
      },
      () => failed(() => sdk.toast.error(t('download.downloadFail'))),
    )
  }

  function download(entry, key) {
    if (jobId === null || running.has(key)) return
    const id = jobId
    const kind = entryKind(entry)
    if (kind === 'link') {
      running.add(key)
      DownloadVideo(id, key, entry).catch((err) => bridgeFailed(key, err))
      return
    }
    let streams = entry
    if (kind === 'merge') {
      try {
        streams = decodeMergeRecord(entry)
      } catch (err) {
        console.error('merge link unreadable:', entry, err)
        sdk.toast.error(t('download.downloadFail'))
        return
      }
    }
    running.add(key)
    setPercent(key, 1)
    state.currentKey = key
    if (kind === 'merge' && online()) {
      requestRemoteMerge(entry, key, id)
      return
    }
    MergeVideo(id, key, streams.video_url ?? '', streams.audio_url ?? '', refererOf(streams) ?? '').catch((err) =>
      bridgeFailed(key, err),
    )
  }

  // The call never reached the backend, so no event will ever end the row.
  function bridgeFailed(key, err) {
    console.error('backend call failed:', err)
    if (!running.has(key)) return
    finish(key)
    sdk.toast.error(t('download.downloadFail'))
  }

  function rowOf(message) {
    return message.key ? message.key : state.currentKey
  }

  function onDownloadEvent(payload) {
    const message = readJobEvent(payload, jobId)
    if (!message) return
    const row = rowOf(message)
    if (message.method === 'progress') {
      running.add(row)
      progressBuffer.put(row, percentText(message.data))
    } else if (message.method === 'success') {
      finish(row)
      sdk.toast.success(t('download.downloadOk'))
      state.playList[row] = playLink(message.data)
    } else if (message.method === 'fail') {
      finish(row)
      sdk.toast.error(t('download.downloadFail'))
    }
  }

  function onFrame(event) {
    let frame
    try {
      frame = JSON.parse(event.detail)
    } catch (err) {
      console.error('frame unreadable:', event.detail, err)
      return
    }
    if (!frame || jobId === null || String(frame.jobId) !== String(jobId)) return
    const row = rowOf(frame)
    if (!preparing.has(row)) return
    if (frame.method === 'PREPARE_DOWNLOAD_PROGRESS') {
      progressBuffer.put(row, percentText(frame.result))
    } else if (frame.method === 'PREPARE_DOWNLOAD_SUCCESS') {
      preparing.delete(row)
      setPercent(row, 0)
      let address
      try {
        address = JSON.parse(frame.result).data
      } catch (err) {
        console.error('merge result unreadable:', frame.result, err)
        finish(row)
        sdk.toast.error(t('download.downloadErrorAt', { quality: frame.key }))
        return
      }
      fetchFinished(jobId, frame.key, address).catch((err) => bridgeFailed(row, err))
    } else if (frame.method === 'PREPARE_DOWNLOAD_ERROR') {
      finish(row)
      sdk.toast.error(t('download.downloadErrorAt', { quality: frame.key }))
    }
  }

  // Made at every showing and kept when the screen is left: a merge the service
  // finishes later still gets its file fetched, and this showing's job id keeps
  // it from touching any other showing.
  function subscribe() {
    on(DOWNLOAD_EVENT, onDownloadEvent)
    document.addEventListener(FRAME_EVENT, onFrame)
  }

  // The network mode decides how merge links are joined; it is read at every showing.
  function loadNetworkMode() {
    GetConfig().then(
      (text) => {
        try {
          state.network = JSON.parse(text).network
        } catch (err) {
          console.error('settings unreadable:', text, err)
        }
      },
      (err) => console.error('backend call failed:', err),
    )
  }

  function play(key) {
    state.playKey = key
    state.playing = true
  }

  function closePlayer() {
    state.playing = false
  }

  function openFolder() {
    OpenFileBrowser().catch((err) => console.error('backend call failed:', err))
  }

  return {
    state,
    startJob,
    currentJob: () => jobId,
    download,
    onDownloadEvent,
    onFrame,
    subscribe,
    loadNetworkMode,
    play,
    closePlayer,
    openFolder,
    isRunning: (key) => running.has(key),
  }
}

export const fetchWithDownloadFile = (jobId, key, address) => DownloadFile(jobId, address, key)
export const fetchWithDownloadVideo = (jobId, key, address) => DownloadVideo(jobId, key, address)
