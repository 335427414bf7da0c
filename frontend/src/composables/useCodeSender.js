import { ref } from 'vue'
import { t } from '../i18n/index.js'
import { succeeded } from '../api/http.js'
import { toast } from './useToast.js'
import { requestFailed } from '../services/requestFailed.js'
import { useCountdown } from './useCountdown.js'

export const CODE_COUNTDOWN_SECONDS = 60

// The code itself, when the service's reply carries it (digits only, so it
// can be shown as it is); otherwise nothing.
export function shownCode(reply) {
  const code = reply && typeof reply.message === 'object' && reply.message ? reply.message.code : undefined
  return typeof code === 'string' && /^\d{4,8}$/.test(code) ? code : null
}

// Sending a verification code to a phone (with the 60-second wait between
// requests) or to a mailbox (no wait). The wait starts only once the service has
// taken the request: a refused or failed one may be tried again at once.
export function useCodeSender(api) {
  const sending = ref(false)
  const countdown = useCountdown(CODE_COUNTDOWN_SECONDS)

  function send(mode, address, cid) {
    const phone = mode === 'phone'
    if (sending.value || (phone && !countdown.complete.value)) return
    sending.value = true
    api.sendCode(phone, address, cid).then(
      (reply) => {
        sending.value = false
        if (succeeded(reply)) {
          if (phone) countdown.start()
          const shown = shownCode(reply)
          // The service inside the program hands the code to its one person
          // here, where it sends no mail or text message: the notice stays until closed.
          if (shown) toast.success(t('forgot.codeShown', { code: shown }), false)
          else toast.success(t(phone ? 'forgot.sendPhoneCode' : 'forgot.sendMailCode'))
        } else {
          toast.warning(reply && typeof reply === 'object' ? reply.message : reply)
        }
      },
      (err) => {
        sending.value = false
        requestFailed(err)
      },
    )
  }

  return { sending, countdown, send }
}
