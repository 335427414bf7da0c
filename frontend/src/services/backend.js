// The page's only way to the backend's methods: one wrapper per method, arguments
// passed unchanged, the method's promise returned.
import { call } from './bridge.js'

export const CancelJob = (jobId, key, language) => call('CancelJob', jobId, key, language)
export const CheckUpdate = () => call('CheckUpdate')
export const CloseWindow = (language) => call('CloseWindow', language)
export const ChooseFile = (patterns) => call('ChooseFile', patterns)
export const ChooseSaveDir = () => call('ChooseSaveDir')
export const DownloadFile = (jobId, url, key) => call('DownloadFile', jobId, url, key)
export const DownloadVideo = (jobId, key, link) => call('DownloadVideo', jobId, key, link)
export const GetConfig = () => call('GetConfig')
export const MergeStreams = (jobId, key, video, audio, referer, videoStream, audioStream) =>
  call('MergeStreams', jobId, key, video, audio, referer, videoStream, audioStream)
export const MergeVideo = (jobId, key, video, audio, referer) => call('MergeVideo', jobId, key, video, audio, referer)
export const NotifyJobDone = (heading, body) => call('NotifyJobDone', heading, body)
export const OpenFileBrowser = () => call('OpenFileBrowser')
export const ParseYoutuVideo = (link) => call('ParseYoutuVideo', link)
export const SetServiceJobs = (count) => call('SetServiceJobs', count)
export const SaveConfig = () => call('SaveConfig')
export const SetConfig = (name, value) => call('SetConfig', name, value)
export const VideoConvert = (jobId, path) => call('VideoConvert', jobId, path)
