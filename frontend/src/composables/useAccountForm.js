import { computed, ref } from 'vue'
import { succeeded } from '../api/http.js'
import { guid } from '../services/helpers.js'
import { signIn, signedIn } from '../services/auth.js'
import { toast } from './useToast.js'
import { requestFailed } from '../services/requestFailed.js'
import { rules } from '../validation.js'
import { useCodeSender } from './useCodeSender.js'

const ENTER_DELAY_MS = 200

// What the Register and Forgot screens share: the signed-in shortcut, the client
// id, the phone/e-mail mode, code sending, the submit button's busy state and
// the ending of a form.
export function useAccountForm(api, router) {
  const mode = ref('email')
  const phone = computed(() => mode.value === 'phone')
  const busy = ref(false)
  const cid = guid()
  const codes = useCodeSender(api)

  if (signedIn()) {
    router.push('/')
  } else {
    api.isInChina((answer) => {
      if (answer === true) mode.value = 'phone'
    })
  }

  function switchMode() {
    mode.value = phone.value ? 'email' : 'phone'
  }

  function addressPasses(value) {
    return rules.required(value) && (phone.value ? rules.mobile(value) : rules.email(value))
  }

  function finish(reply) {
    busy.value = false
    if (succeeded(reply)) {
      signIn(reply.message.token)
      setTimeout(() => router.push('/'), ENTER_DELAY_MS)
    } else {
      toast.warning(reply && typeof reply === 'object' ? reply.message : reply)
    }
  }

  // One request at a time; the button comes back whatever the outcome.
  function submitWith(request) {
    if (busy.value) return
    busy.value = true
    request().then(finish, (err) => {
      busy.value = false
      requestFailed(err)
    })
  }

  return { mode, phone, busy, cid, codes, switchMode, addressPasses, submitWith }
}
