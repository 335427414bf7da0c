// Every path and address of the remote service the page uses, in one place.
import { encodeBase64 } from '../services/helpers.js'

const API_PATH = '/api/v1'

// The setting names the service's origin; the API lives under /api/v1 there.
// A base that already ends in /api/v1 is taken as it is.
export function apiBaseOf(settings) {
  const base = settings.apiBase.replace(/\/+$/, '')
  return base.endsWith(API_PATH) ? base : base + API_PATH
}

export const PATHS = Object.freeze({
  inChina: '/client/customer/in/china',
  customerInfo: '/client/customer/get/info',
  login: '/client/customer/login',
  signUp: '/client/customer/signup',
  resetPassword: '/client/customer/reset/password',
  smsCode: '/client/customer/send/sms/code',
  mailCode: '/client/customer/send/mail/code',
  parseVideo: '/client/parse/video',
  nativeParse: '/client/parse/video/native/sync',
  jobPage: '/client/customer/job/page',
  jobRecord: '/client/customer/job/get',
  jobDelete: '/client/customer/job/delete',
  mergeCancel: '/client/merge/cancel',
  // Where WeChat's and Google's sign-ins send their frame back, under the API base.
  wechatReturn: '/client/customer/login/weixin/iframe',
  googleReturn: '/client/customer/google/login/iframe',
})

// The notification channel: Socket.IO's path on each notification host and the event of a frame.
export const NOTIFY_PATH = '/socket.go'
export const NOTIFY_EVENT = '/inform'

// A subtitle is fetched from the subtitle host by the base64 of its own address.
export function subtitleAddress(subtitleBase, url) {
  return `${subtitleBase}/video_parse/download/vtt?url=${encodeBase64(url)}`
}

// A cover of a video probed on this machine comes through the image proxy.
export function coverAddress(imageProxyBase, thumbnail) {
  return `${imageProxyBase}/dimg?url=${encodeBase64(thumbnail ?? '')}`
}

// A file of the service (an avatar, a job's cover) named by a path lives one
// level above the API path; an address of its own is taken as it is.
export function serviceFileAddress(api, path) {
  return `${api}/..${path}`
}

// A merge link is an address of the service's merge path with the `params`
// value last: base64 of a JSON record naming the streams.
const MERGE_MARK = '/video_merge?'
const PARAMS = 'params='

export function isMergeLink(entry) {
  return typeof entry === 'string' && entry.includes(MERGE_MARK)
}

export function mergeParams(link) {
  const at = link.lastIndexOf(PARAMS)
  if (at < 0) throw new Error('merge link without params')
  return link.slice(at + PARAMS.length)
}

// The merge link itself with its params percent-encoded, then the mode, the job
// id and the quality as they are.
export function remoteMergeAddress(link, jobId, key) {
  const params = mergeParams(link)
  const head = link.slice(0, link.length - params.length)
  return `${head}${encodeURIComponent(params)}&mode=WEBSOCKET&jobId=${jobId}&quality=${key}`
}
