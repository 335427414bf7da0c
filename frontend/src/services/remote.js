// Every operation of the remote service the page uses, in one place. Each takes
// plain values and returns the service client's promise: the reply envelope (or
// the raw text where the service answers text), rejected when no usable answer
// came. What a reply means for the screen stays with the screen.
import { settings } from '../settings.js'
import { encodeBase64 } from './helpers.js'
import { remoteMergeAddress } from '../lib/links.js'

const SUBTITLE_PATH = '/video_parse/download/vtt?url='
export const JOB_PAGE_PATH = '/client/customer/job/page'

export function createRemote(http) {
  return Object.freeze({
    inChina: () => http.get('/client/customer/in/china'),
    customerInfo: () => http.get('/client/customer/get/info'),
    login: (name, password) => http.post('/client/customer/login', { name, password }),
    // The service reads the first "lang"; the client adds the page's own after it.
    signUp: (field, address, code, password, terms, cid) =>
      http.post('/client/customer/signup', { [field]: address, code, password, terms, cid, lang: 'cn' }),
    resetPassword: (name, code, password, cid) => http.post('/client/customer/reset/password', { name, code, password, cid }),
    sendCode: (phone, address, cid) =>
      phone
        ? http.post('/client/customer/send/sms/code', { mobile: address, cid })
        : http.post('/client/customer/send/mail/code', { email: address, cid }),
    parseVideo: (url, jobId) => http.post('/client/parse/video', { url, jobId }),
    syncNativeParse: (jobId, url, result) =>
      http.post('/client/parse/video/native/sync', { jobId, url, data: JSON.stringify(result) }),
    listPage: (path, fields) => http.post(path, fields),
    jobRecord: (id) => http.get(`/client/customer/job/get?id=${id}`),
    deleteJob: (id) => http.get(`/client/customer/job/delete?id=${id}`),
    subtitle: (url) => http.get(`${settings.subtitleBase}${SUBTITLE_PATH}${encodeBase64(url)}`),
    requestMerge: (link, jobId, key) => http.get(remoteMergeAddress(link, jobId, key)),
  })
}
