// The service client every screen builds for itself. Instances keep nothing of
// their own: they read the page globals and local storage each time.
import dayjs from 'dayjs'
import { settings, apiBaseOf } from '../settings.js'
import { currentLanguage, t } from '../i18n/index.js'
import { createSession } from './session.js'
import { createHttp, isSignInLost } from './http.js'
import { createRemote } from './remote.js'
import { toast } from './toast.js'
import { confirm } from './confirm.js'
import { SocketIO, renewNotificationChannel } from './socket.js'
import { guid, formatTime, encodeBase64 } from './helpers.js'

export const TOKEN_KEY = 'XTOKEN'
export const CUSTOMER_KEY = 'CUSTOMER'

// Set once at start-up; instances made before it see no router.
let pageRouter = null
export function setPageRouter(router) {
  pageRouter = router
}

// The forced re-sign-in ends the page; kept apart so it is the one place that reloads.
export const page = {
  reload: () => globalThis.location.reload(),
}

const apiBase = () => globalThis.API || apiBaseOf(settings)
const appId = () => globalThis.APPID || settings.appId

export default class Sdk {
  constructor() {
    this.API = apiBase()
    this.router = pageRouter
    this.session = createSession()
    this.toast = toast
    this.SocketIO = SocketIO
    this.dayjs = dayjs
    this.http = createHttp({
      api: apiBase,
      appId,
      lang: currentLanguage,
      token: () => this.isLogin(),
      clearLoginStatus: () => this.clearLoginStatus(),
      onSignInLost: () => {
        page.reload()
        toast.warning(t('relogin.tip'))
      },
    })
    this.remote = createRemote(this.http)
  }

  // A request that got no usable answer: the screen has put its buttons back and
  // the user is told, except when the sign-in was lost, since the page reloads then.
  requestFailed(err) {
    if (isSignInLost(err)) return
    console.error('service request failed:', err)
    toast.warning(t('global.requestFailed'))
  }

  guid() {
    return guid()
  }

  isLogin() {
    return this.session.get(TOKEN_KEY)
  }

  // The one way a sign-in is kept: the token is stored and the notification
  // channel opened again with it.
  signIn(token) {
    this.session.set(TOKEN_KEY, token)
    renewNotificationChannel(this.isLogin())
  }

  isInChina(callback) {
    this.remote.inChina().then(
      (reply) => {
        callback(reply && typeof reply === 'object' ? reply.message : reply, reply)
      },
      () => {},
    )
  }

  clearLoginStatus() {
    globalThis.localStorage.clear()
  }

  formatTime(seconds) {
    return formatTime(seconds)
  }

  confirm(title, message, onYes) {
    return confirm(title, message, onYes)
  }

  encodeBase64(text) {
    return encodeBase64(text)
  }
}
