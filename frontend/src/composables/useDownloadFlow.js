// The download side of a parse result, shared by the link parse screen and the
// history screen: starting the job that fits each quality entry and the player
// dialog. What the rows show comes from the page-wide job store, read for the
// screen's current job.
import { reactive, ref } from 'vue'
import {
  CancelJob,
  DownloadFile,
  DownloadVideo,
  GetConfig,
  MergeStreams,
  MergeVideo,
  OpenFileBrowser,
} from '../services/backend.js'
import * as jobs from '../services/jobStore.js'
import { currentLanguage, t } from '../i18n/index.js'
import { decodeMergeRecord, entryKind, refererOf, streamChoiceOf } from '../lib/links.js'
import { toast } from './useToast.js'

const MERGE_ACCEPTED = 'SUCCESS'
const NOTHING = Object.freeze({})

// options.api: the service client; options.fetchFinished(jobId, key, address):
// how the finished file of a remote merge is fetched; options.jobId: a ref
// holding the screen's job, for a screen whose job outlives it; options.title():
// the title of the video shown.
export function useDownloadFlow({ api, fetchFinished, jobId = ref(null), title = () => '' }) {
  jobs.subscribeOnce()
  const state = reactive({
    get progress() {
      return jobs.shownOf(jobId.value)?.progress ?? NOTHING
    },
    get sizes() {
      return jobs.shownOf(jobId.value)?.sizes ?? NOTHING
    },
    get playList() {
      return jobs.shownOf(jobId.value)?.playList ?? NOTHING
    },
    get currentKey() {
      return jobs.shownOf(jobId.value)?.currentKey ?? ''
    },
    playKey: '',
    playing: false,
    network: undefined,
  })

  function startJob(id) {
    jobId.value = String(id)
    jobs.clearShown(jobId.value)
  }

  const online = () => state.network === undefined || state.network === null || state.network === 'online'

  function requestRemoteMerge(link, key, id) {
    const failed = (notice) => {
      if (!jobs.isWaiting(id, key)) return
      jobs.endRow(id, key, { failedRow: true })
      notice()
    }
    api.requestMerge(link, id, key).then(
      (reply) => {
        if (reply === MERGE_ACCEPTED) return
        // Refused: the service's text is all the user gets, and the row may be started again.
        failed(() => toast.error(typeof reply === 'string' ? reply : (reply?.message ?? JSON.stringify(reply))))
      },
      () => failed(() => toast.error(t('download.downloadFail'))),
    )
  }

  // Every press starts the row's job, also while an earlier one still seems to
  // run: its final event may have been lost, and a press is the user's way out.
  function download(entry, key) {
    if (jobId.value === null) return
    const id = jobId.value
    const kind = entryKind(entry)
    if (kind === 'link') {
      jobs.beginRow(id, key, { title: title() })
      DownloadVideo(id, key, entry).catch((err) => jobs.callFailed(id, key, err))
      return
    }
    let streams = entry
    if (kind === 'merge') {
      try {
        streams = decodeMergeRecord(entry)
      } catch (err) {
        console.error('merge link unreadable:', entry, err)
        toast.error(t('download.downloadFail'))
        return
      }
    }
    if (kind === 'merge' && online()) {
      jobs.beginRow(id, key, { percent: 1, current: true, fetchFinished, title: title() })
      requestRemoteMerge(entry, key, id)
      return
    }
    jobs.beginRow(id, key, { percent: 1, current: true, title: title() })
    const video = streams.video_url ?? ''
    const audio = streams.audio_url ?? ''
    const referer = refererOf(streams) ?? ''
    // A rendition of a manifest names its streams; other entries leave the choice to FFmpeg.
    const choice = streamChoiceOf(streams)
    const started = choice
      ? MergeStreams(id, key, video, audio, referer, choice.video, choice.audio)
      : MergeVideo(id, key, video, audio, referer)
    started.catch((err) => jobs.callFailed(id, key, err))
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

  // The backend's fail text of a cancelled job is in the page's language.
  function cancel(key) {
    if (jobId.value === null) return
    jobs.cancelRow(
      jobId.value,
      key,
      (id, rowKey) => CancelJob(id, rowKey, currentLanguage()),
      (id, rowKey) => api.cancelMerge(id, rowKey),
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
    currentJob: () => jobId.value,
    download,
    cancel,
    loadNetworkMode,
    play,
    closePlayer,
    openFolder,
    isRunning: (key) => jobId.value !== null && jobs.isWaiting(jobId.value, key),
    rowState: (key) => (jobId.value === null ? '' : jobs.rowState(jobId.value, key)),
  }
}

export const fetchWithDownloadFile = (jobId, key, address) => DownloadFile(jobId, address, key)
export const fetchWithDownloadVideo = (jobId, key, address) => DownloadVideo(jobId, key, address)
