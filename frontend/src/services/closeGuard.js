// Closing the window while jobs run: the program asks the page (which knows the
// person's language) instead of closing, and the page closes it through the
// program once the person goes on, which first cancels the jobs cleanly.
import { on } from './bridge.js'
import { CloseWindow } from './backend.js'
import { confirm } from '../composables/useConfirm.js'
import { currentLanguage, t } from '../i18n/index.js'

export const CLOSE_REQUESTED = 'CLOSE_REQUESTED'

export function askBeforeClose(running) {
  confirm(t('global.closeTitle'), t('global.closeMessage', { count: Number(running) || 1 }), () =>
    CloseWindow(currentLanguage()).catch((err) => console.error('backend call failed:', err)),
  )
}

export function guardClose(listen = on) {
  return listen(CLOSE_REQUESTED, askBeforeClose)
}
