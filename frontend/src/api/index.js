// The page's client of the remote service: every operation the page uses, each
// taking plain values and returning the request's promise (the reply envelope,
// or the raw text where the service answers text; rejected when no usable answer
// came). What a reply means for the screen stays with the screen. One client is
// made at start-up and provided to the screens through Vue.
import { inject } from 'vue'
import { settings } from '../settings.js'
import { currentLanguage } from '../i18n/index.js'
import { clearSignIn, signedIn, signInLost } from '../services/auth.js'
import { createHttp } from './http.js'
import { PATHS, apiBaseOf, remoteMergeAddress, subtitleAddress } from './paths.js'

export const API_KEY = 'api'

// base: the API base address; appId: the identification every request carries.
export function createApi({ base = apiBaseOf(settings), appId = settings.appId, subtitleBase = settings.subtitleBase } = {}) {
  const http = createHttp({
    api: () => base,
    appId: () => appId,
    lang: currentLanguage,
    token: signedIn,
    clearLoginStatus: clearSignIn,
    onSignInLost: signInLost,
  })
  const inChina = () => http.get(PATHS.inChina)
  return Object.freeze({
    base,
    appId,
    http,
    inChina,
    // Calls back with the service's answer (true in China) and the whole reply;
    // a failed request calls nothing, so the screen keeps its first guess.
    isInChina(callback) {
      inChina().then(
        (reply) => callback(reply && typeof reply === 'object' ? reply.message : reply, reply),
        () => {},
      )
    },
    customerInfo: () => http.get(PATHS.customerInfo),
    login: (name, password) => http.post(PATHS.login, { name, password }),
    // The service reads the first "lang"; the client adds the page's own after it.
    signUp: (field, address, code, password, terms, cid) =>
      http.post(PATHS.signUp, { [field]: address, code, password, terms, cid, lang: 'cn' }),
    resetPassword: (name, code, password, cid) => http.post(PATHS.resetPassword, { name, code, password, cid }),
    sendCode: (phone, address, cid) =>
      phone ? http.post(PATHS.smsCode, { mobile: address, cid }) : http.post(PATHS.mailCode, { email: address, cid }),
    parseVideo: (url, jobId) => http.post(PATHS.parseVideo, { url, jobId }),
    syncNativeParse: (jobId, url, result) => http.post(PATHS.nativeParse, { jobId, url, data: JSON.stringify(result) }),
    // A paged list (PATHS.jobPage) with the page's fields.
    listPage: (path, fields) => http.post(path, fields),
    jobRecord: (id) => http.get(`${PATHS.jobRecord}?id=${id}`),
    deleteJob: (id) => http.get(`${PATHS.jobDelete}?id=${id}`),
    subtitle: (url) => http.get(subtitleAddress(subtitleBase, url)),
    requestMerge: (link, jobId, key) => http.get(remoteMergeAddress(link, jobId, key)),
    // The merge ends with its error frame; a refusal means it was not queued or running.
    cancelMerge: (jobId, key) => http.post(PATHS.mergeCancel, { jobId, quality: key }),
  })
}

// The client the page was given at start-up.
export function useApi() {
  return inject(API_KEY)
}
