// Closing the window while jobs run: the program asks the page (which knows the
// person's language) instead of closing, and the page closes it through the
// program once the person goes on, which first cancels the jobs cleanly. Joins
// on the service are the page's to stop: it tells the service first.
import { on } from './bridge.js'
import { CloseWindow } from './backend.js'
import { cancelServiceJoins, serviceJoinCount } from './jobStore.js'
import { confirm } from '../composables/useConfirm.js'
import { currentLanguage, t } from '../i18n/index.js'

export const CLOSE_REQUESTED = 'CLOSE_REQUESTED'
// A service that does not answer keeps the window no longer than this.
export const SERVICE_CANCEL_WAIT_MS = 3000

function close() {
  CloseWindow(currentLanguage()).catch((err) => console.error('backend call failed:', err))
}

// cancelMerge(jobId, key): the service's cancel, or null without a service.
export function askBeforeClose(running, cancelMerge = null) {
  confirm(t('global.closeTitle'), t('global.closeMessage', { count: Number(running) || 1 }), () => {
    if (!cancelMerge || serviceJoinCount.value === 0) {
      close()
      return
    }
    const waited = new Promise((resolve) => setTimeout(resolve, SERVICE_CANCEL_WAIT_MS))
    Promise.race([cancelServiceJoins(cancelMerge), waited]).then(close)
  })
}

// api: the service client, whose joins are cancelled before the window closes.
export function guardClose(listen = on, api = null) {
  const cancelMerge = api ? (jobId, key) => api.cancelMerge(jobId, key) : null
  return listen(CLOSE_REQUESTED, (running) => askBeforeClose(running, cancelMerge))
}
