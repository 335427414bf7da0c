import { isSignInLost } from '../api/http.js'
import { toast } from '../composables/useToast.js'
import { t } from '../i18n/index.js'

// A request that got no usable answer: the screen has put its buttons back and
// the user is told, except when the sign-in was lost, since the page reloads then.
export function requestFailed(err) {
  if (isSignInLost(err)) return
  console.error('service request failed:', err)
  toast.warning(t('global.requestFailed'))
}
