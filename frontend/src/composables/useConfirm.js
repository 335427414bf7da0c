// The yes/no dialog: a ConfirmDialog drawn at the end of the document and shown
// by the kit's modal. Only one exists at a time: a new one replaces the old.
import { h, render } from 'vue'
import { Modal } from '@tabler/core/dist/js/tabler.esm.js'
import ConfirmDialog from '../components/ConfirmDialog.vue'
import { t } from '../i18n/index.js'

const WRAPPER_ID = 'model-popup'
const YES_DELAY_MS = 300

function close(wrapper) {
  render(null, wrapper)
  wrapper.remove()
}

// A dialog replaced while open leaves the kit's backdrop and body lock behind.
// The dialog has no fade, so showing it finishes at once and a replacement never
// meets a half-shown one.
function removeEarlier() {
  const earlier = document.getElementById(WRAPPER_ID)
  if (!earlier) return
  const dialog = earlier.querySelector('.modal')
  const wasOpen = dialog && dialog.classList.contains('show')
  Modal.getInstance(dialog)?.dispose()
  close(earlier)
  if (wasOpen) {
    document.querySelectorAll('.modal-backdrop').forEach((node) => node.remove())
    document.body.classList.remove('modal-open')
    document.body.style.removeProperty('overflow')
    document.body.style.removeProperty('padding-right')
  }
}

// onYes runs a moment after the yes, once the dialog has gone; no never calls back.
export function confirm(title, message, onYes) {
  removeEarlier()
  const wrapper = document.createElement('div')
  wrapper.id = WRAPPER_ID
  const answered = () =>
    setTimeout(() => {
      close(wrapper)
      if (typeof onYes === 'function') onYes()
    }, YES_DELAY_MS)
  render(
    h(ConfirmDialog, { title: title ?? '', message: message ?? '', yes: t('btn-yes'), no: t('btn-no'), onYes: answered }),
    wrapper,
  )
  document.body.appendChild(wrapper)
  Modal.getOrCreateInstance(wrapper.querySelector('#modal-confirm')).show()
  return wrapper
}

export function useConfirm() {
  return confirm
}
