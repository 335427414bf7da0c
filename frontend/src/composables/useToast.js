// Notices at the top centre of the window, each a ToastNote drawn into one stack
// at the end of the document. Drawn at once, so the notice is on the page when
// the call returns; plain functions, so the page-wide stores can tell as well.
import { h, render } from 'vue'
import ToastNote from '../components/ToastNote.vue'

export const TOAST_MS = 3000
export const TOAST_COLOURS = Object.freeze({ warning: '#f76707', success: '#2fb344', error: '#d63939', info: '#4299e1' })

function stack() {
  let box = document.getElementById('toast-stack')
  if (!box) {
    box = document.createElement('div')
    box.id = 'toast-stack'
    box.className = 'toast-stack'
    document.body.appendChild(box)
  }
  return box
}

// Returns the notice's element.
function show(level, text, autoClose = true) {
  // Drawn apart, then moved into the stack: the notice stands in the stack itself.
  const host = document.createDocumentFragment()
  const ms = autoClose === false ? 0 : TOAST_MS
  const note = h(ToastNote, { level, colour: TOAST_COLOURS[level], text, ms, onClose: () => render(null, host) })
  render(note, host)
  stack().appendChild(note.el)
  return note.el
}

export const toast = Object.freeze({
  warning: (text, autoClose) => show('warning', text, autoClose),
  success: (text, autoClose) => show('success', text, autoClose),
  error: (text, autoClose) => show('error', text, autoClose),
  info: (text, autoClose) => show('info', text, autoClose),
})

export function useToast() {
  return toast
}
