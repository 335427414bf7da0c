// Addresses and options of the outside sign-ins (WeChat QR, Google OAuth).
import { settings } from '../settings.js'
import { PATHS } from '../api/paths.js'

const WECHAT_SCRIPT = 'https://res.wx.qq.com/connect/zh_CN/htmledition/js/wxLogin.js'
const GOOGLE_AUTH = 'https://accounts.google.com/o/oauth2/v2/auth'
const GOOGLE_SCOPES = ['https://www.googleapis.com/auth/userinfo.email', 'https://www.googleapis.com/auth/userinfo.profile']

export function wechatOptions(api, appId, wechatAppId = settings.wechatAppId) {
  return {
    self_redirect: true,
    id: 'login_container',
    appid: wechatAppId,
    scope: 'snsapi_login',
    redirect_uri: encodeURI(`${api}${PATHS.wechatReturn}`),
    state: appId,
    style: 'white',
    fast_login: true,
    stylelite: 1,
  }
}

export function pageOrigin(location = globalThis.location) {
  return `${location.protocol}//${location.hostname}${location.port ? ':' + location.port : ''}`
}

export function googleSignInAddress(api, origin, clientId = settings.googleClientId) {
  return (
    `${GOOGLE_AUTH}?scope=${encodeURIComponent(GOOGLE_SCOPES.join(' '))}` +
    '&access_type=offline&include_granted_scopes=true&response_type=code' +
    `&state=${origin}` +
    `&redirect_uri=${encodeURIComponent(`${api}${PATHS.googleReturn}`)}` +
    `&client_id=${clientId}`
  )
}

// The window messages that count: only from the remote service's own origin.
export function serviceOrigin(api) {
  return new URL(api).origin
}

// WeChat's script comes from the internet, so it is fetched only when the Login
// screen needs it and never holds up the page; a failed load is tried again on
// the next showing.
let loading = null
export function loadWechatScript(src = WECHAT_SCRIPT) {
  if (globalThis.WxLogin) return Promise.resolve(globalThis.WxLogin)
  if (!loading) {
    loading = new Promise((resolve, reject) => {
      const script = document.createElement('script')
      script.src = src
      script.async = true
      script.onload = () => (globalThis.WxLogin ? resolve(globalThis.WxLogin) : reject(new Error('WxLogin missing')))
      script.onerror = () => reject(new Error('WeChat script unavailable'))
      document.head.appendChild(script)
    }).catch((err) => {
      loading = null
      throw err
    })
  }
  return loading
}
