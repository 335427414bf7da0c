import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { confirm } from '../src/composables/useConfirm.js'
import { createCatalogue } from '../src/i18n/index.js'

describe('yes/no dialog', () => {
  beforeEach(() => createCatalogue({ stored: 'en' }))
  afterEach(() => {
    vi.useRealTimers()
    document.body.innerHTML = ''
  })

  it('shows the title and message as markup with the catalogue buttons', () => {
    confirm('<em>Exiting</em>', 'Are you <b>sure</b>?', () => {})
    const dialog = document.getElementById('modal-confirm')
    expect(dialog.querySelector('.confirm-title em').textContent).toBe('Exiting')
    expect(dialog.querySelector('.confirm-message').textContent).toBe('Are you sure?')
    expect(dialog.querySelector('#btn-no').textContent).toBe('Cancel')
    expect(dialog.querySelector('#btn-yes').textContent).toBe('Confirm')
  })

  it('a second dialog replaces the first', () => {
    confirm('one', 'first', () => {})
    confirm('two', 'second', () => {})
    expect(document.querySelectorAll('#model-popup')).toHaveLength(1)
    expect(document.querySelectorAll('#modal-confirm')).toHaveLength(1)
    expect(document.querySelector('.confirm-title').textContent).toBe('two')
  })

  it('yes calls back 300 ms later and removes the dialog; no never calls back', () => {
    vi.useFakeTimers()
    const answers = []
    confirm('t', 'm', () => answers.push('yes'))
    document.getElementById('btn-no').click()
    vi.advanceTimersByTime(1000)
    expect(answers).toEqual([])

    confirm('t', 'm', () => answers.push('yes'))
    document.getElementById('btn-yes').click()
    vi.advanceTimersByTime(299)
    expect(answers).toEqual([])
    vi.advanceTimersByTime(1)
    expect(answers).toEqual(['yes'])
    expect(document.getElementById('model-popup')).toBeNull()
  })
})
