// The two ways of parsing a pasted text: probed on this machine for YouTube,
// parsed by the remote service otherwise. Resolves with the parse result, or
// with null after telling the user why there is none.
import { ParseYoutuVideo } from './backend.js'
import { isSignInLost, succeeded } from '../api/http.js'
import { toast } from '../composables/useToast.js'
import { settings } from '../settings.js'
import { t } from '../i18n/index.js'
import { buildParseResult } from '../lib/parseResult.js'

function refusal(reply) {
  toast.warning(reply && typeof reply === 'object' ? reply.message : String(reply))
  return null
}

// A request that got no usable answer (no network, a status other than 200).
// A lost sign-in reloads the page, which says so itself.
function unanswered(err) {
  console.error('parse request failed:', err)
  if (!isSignInLost(err)) toast.warning(t('convert.networkErr'))
  return null
}

export async function parseOnService(api, text, jobId) {
  let reply
  try {
    reply = await api.parseVideo(text, jobId)
  } catch (err) {
    return unanswered(err)
  }
  if (succeeded(reply)) return reply.message
  return refusal(reply)
}

export async function parseOnMachine(api, text, link, jobId) {
  let result
  try {
    result = buildParseResult(await ParseYoutuVideo(link), settings.imageProxyBase)
  } catch (err) {
    console.error('probe output unusable:', err)
    toast.warning(t('convert.networkErr'))
    return null
  }
  let reply
  try {
    reply = await api.syncNativeParse(jobId, text, result)
  } catch (err) {
    return unanswered(err)
  }
  if (succeeded(reply)) return result
  return refusal(reply)
}
