// Notices at the top centre of the window. Text only: whatever markup a caller
// hands in is reduced to its plain text and set as text, never parsed into the page.
import { plainText } from './helpers.js'

export const TOAST_MS = 3000
export const TOAST_COLOURS = Object.freeze({ warning: '#f76707', success: '#2fb344', error: '#d63939', info: '#4299e1' })

function container() {
  let box = document.getElementById('toast-stack')
  if (!box) {
    box = document.createElement('div')
    box.id = 'toast-stack'
    box.className = 'toast-stack'
    document.body.appendChild(box)
  }
  return box
}

function show(level, text, autoClose = true) {
  const item = document.createElement('div')
  item.className = `toast-note toast-note-${level}`
  item.setAttribute('role', level === 'success' ? 'status' : 'alert')
  item.style.background = TOAST_COLOURS[level]
  const body = document.createElement('div')
  body.className = 'toast-note-text'
  body.textContent = plainText(text)
  const close = document.createElement('button')
  close.type = 'button'
  close.className = 'toast-note-close'
  close.setAttribute('aria-label', 'close')
  close.textContent = '×'
  item.append(body, close)

  let timer = null
  let remaining = TOAST_MS
  let startedAt = 0
  const remove = () => {
    clearTimeout(timer)
    item.remove()
  }
  const start = () => {
    startedAt = Date.now()
    timer = setTimeout(remove, remaining)
  }
  close.addEventListener('click', remove)
  if (autoClose !== false) {
    item.addEventListener('mouseenter', () => {
      clearTimeout(timer)
      remaining -= Date.now() - startedAt
    })
    item.addEventListener('mouseleave', start)
    start()
  }
  container().appendChild(item)
  return item
}

export const toast = Object.freeze({
  warning: (text, autoClose) => show('warning', text, autoClose),
  success: (text, autoClose) => show('success', text, autoClose),
  error: (text, autoClose) => show('error', text, autoClose),
  info: (text, autoClose) => show('info', text, autoClose),
})
