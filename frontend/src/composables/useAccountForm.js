import { computed, ref } from 'vue'
import { succeeded } from '../services/http.js'
import { rules } from '../validation.js'
import { useCodeSender } from './useCodeSender.js'

const ENTER_DELAY_MS = 200

// What the Register and Forgot screens share: the signed-in shortcut, the client
// id, the phone/e-mail mode, code sending, the submit button's busy state and
// the ending of a form.
export function useAccountForm(sdk, router) {
  const mode = ref('email')
  const phone = computed(() => mode.value === 'phone')
  const busy = ref(false)
  const cid = sdk.guid()
  const codes = useCodeSender(sdk)

  if (sdk.isLogin()) {
    router.push('/')
  } else {
    sdk.isInChina((answer) => {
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
      sdk.signIn(reply.message.token)
      setTimeout(() => router.push('/'), ENTER_DELAY_MS)
    } else {
      sdk.toast.warning(reply && typeof reply === 'object' ? reply.message : reply)
    }
  }

  // One request at a time; the button comes back whatever the outcome.
  function submitWith(request) {
    if (busy.value) return
    busy.value = true
    request().then(finish, (err) => {
      busy.value = false
      sdk.requestFailed(err)
    })
  }

  return { mode, phone, busy, cid, codes, switchMode, addressPasses, submitWith }
}
