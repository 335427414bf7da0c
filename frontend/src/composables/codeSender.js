import { ref } from 'vue'
import { t } from '../i18n/index.js'
import { useCountdown } from './countdown.js'

export const CODE_COUNTDOWN_SECONDS = 60

// Sending a verification code to a phone (with the 60-second wait between
// requests) or to a mailbox (no wait). A reply-less request keeps spinning.
export function useCodeSender(sdk) {
  const sending = ref(false)
  const countdown = useCountdown(CODE_COUNTDOWN_SECONDS)

  function send(mode, address, cid) {
    const phone = mode === 'phone'
    if (phone) {
      if (!countdown.complete.value) return
      countdown.start()
    }
    sending.value = true
    const path = phone ? '/client/customer/send/sms/code' : '/client/customer/send/mail/code'
    const fields = phone ? { mobile: address, cid } : { email: address, cid }
    sdk.http.post(path, fields).then((reply) => {
      sending.value = false
      if (reply && Number(reply.state) === 0) sdk.toast.success(t(phone ? 'forgot.sendPhoneCode' : 'forgot.sendMailCode'))
      else sdk.toast.warning(reply && typeof reply === 'object' ? reply.message : reply)
    }, () => {})
  }

  return { sending, countdown, send }
}
