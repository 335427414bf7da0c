// The page's sign-in: the token kept in local storage (it expires with its
// session entry), signing in and the forced re-sign-in.
import { createSession } from './session.js'
import { renewNotificationChannel } from './socket.js'
import { toast } from '../composables/useToast.js'
import { t } from '../i18n/index.js'

export const TOKEN_KEY = 'XTOKEN'
export const CUSTOMER_KEY = 'CUSTOMER'

export const session = createSession()

// The forced re-sign-in ends the page; kept apart so it is the one place that reloads.
export const page = {
  reload: () => globalThis.location.reload(),
}

// The token while signed in, else undefined.
export function signedIn() {
  return session.get(TOKEN_KEY)
}

// The one way a sign-in is kept: the token is stored and the notification
// channel opened again with it.
export function signIn(token) {
  session.set(TOKEN_KEY, token)
  renewNotificationChannel(signedIn())
}

export function clearSignIn() {
  globalThis.localStorage.clear()
}

// The service no longer knows the token: the page starts again on the sign-in screen.
export function signInLost() {
  page.reload()
  toast.warning(t('relogin.tip'))
}
