// The yes/no dialog. Only one exists at a time: a new one replaces the old.
import { Modal } from '@tabler/core/dist/js/tabler.esm.js'
import { t } from '../i18n/index.js'

const WRAPPER_ID = 'model-popup'
const YES_DELAY_MS = 300

// A dialog replaced while open leaves the kit's backdrop and body lock behind.
// The dialog has no fade, so showing it finishes at once and a replacement never
// meets a half-shown one.
function removeEarlier() {
  const earlier = document.getElementById(WRAPPER_ID)
  if (!earlier) return
  const dialog = earlier.querySelector('.modal')
  const wasOpen = dialog && dialog.classList.contains('show')
  Modal.getInstance(dialog)?.dispose()
  earlier.remove()
  if (wasOpen) {
    document.querySelectorAll('.modal-backdrop').forEach((node) => node.remove())
    document.body.classList.remove('modal-open')
    document.body.style.removeProperty('overflow')
    document.body.style.removeProperty('padding-right')
  }
}

export function confirm(title, message, onYes) {
  removeEarlier()
  const wrapper = document.createElement('div')
  wrapper.id = WRAPPER_ID
  // Title and message are the page's own catalogue texts and may carry markup.
  wrapper.innerHTML = `
<div class="modal modal-blur" id="modal-confirm" tabindex="-1" role="dialog" aria-hidden="true">
  <div class="modal-dialog modal-sm modal-dialog-centered" role="document">
    <div class="modal-content">
      <button type="button" class="btn-close" data-bs-dismiss="modal" aria-label="Close"></button>
      <div class="modal-status bg-info"></div>
      <div class="modal-body text-center py-4">
        <svg class="icon mb-2 text-info icon-lg" xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M3 12a9 9 0 1 0 18 0a9 9 0 0 0 -18 0"/><path d="M12 9h.01"/><path d="M11 12h1v4h1"/></svg>
        <h3 class="confirm-title"></h3>
        <div class="text-secondary confirm-message"></div>
      </div>
      <div class="modal-footer">
        <div class="w-100"><div class="row">
          <div class="col"><button type="button" class="btn w-100" id="btn-no" data-bs-dismiss="modal"></button></div>
          <div class="col"><button type="button" class="btn btn-dark w-100" id="btn-yes" data-bs-dismiss="modal"></button></div>
        </div></div>
      </div>
    </div>
  </div>
</div>`
  wrapper.querySelector('.confirm-title').innerHTML = title ?? ''
  wrapper.querySelector('.confirm-message').innerHTML = message ?? ''
  wrapper.querySelector('#btn-no').textContent = t('btn-no')
  wrapper.querySelector('#btn-yes').textContent = t('btn-yes')
  wrapper.querySelector('#btn-yes').addEventListener('click', () => {
    setTimeout(() => {
      wrapper.remove()
      if (typeof onYes === 'function') onYes()
    }, YES_DELAY_MS)
  })
  document.body.appendChild(wrapper)
  Modal.getOrCreateInstance(wrapper.querySelector('#modal-confirm')).show()
  return wrapper
}
