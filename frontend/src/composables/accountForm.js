import { computed, ref } from 'vue'
import { TOKEN_KEY } from '../services/sdk.js'
import { rules } from '../validation.js'
import { useCodeSender } from './codeSender.js'

const ENTER_DELAY_MS = 200

// What the Register and Forgot screens share: the signed-in shortcut, the client
// id, the phone/e-mail mode, code sending and the ending of a successful form.
export function useAccountForm(sdk, router) {
  const mode = ref('email')
  const phone = computed(() => mode.value === 'phone')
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
    if (reply && Number(reply.state) === 0) {
      sdk.session.set(TOKEN_KEY, reply.message.token)
      setTimeout(() => router.push('/'), ENTER_DELAY_MS)
    } else {
      sdk.toast.warning(reply && typeof reply === 'object' ? reply.message : reply)
    }
  }

  return { mode, phone, cid, codes, switchMode, addressPasses, finish }
}
