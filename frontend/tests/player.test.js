import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'

// A stand-in for the player widget that, unlike a fresh <video>, reports ready
// while muted: only the view's own unmute can make it speak.
const widgets = []
vi.mock('video.js', () => ({
  default: (element, options) => {
    const widget = {
      element,
      options,
      isMuted: true,
      whenReady: [],
      disposed: false,
      muted(value) {
        if (value === undefined) return this.isMuted
        this.isMuted = value
        return undefined
      },
      ready(callback) {
        this.whenReady.push(callback)
      },
      dispose() {
        this.disposed = true
      },
    }
    widgets.push(widget)
    return widget
  },
}))
vi.mock('video.js/dist/video-js.css', () => ({}))

const { default: VideoPlayer } = await import('../src/components/VideoPlayer.vue')

function reportReady(widget) {
  for (const callback of widget.whenReady) callback.call(widget)
}

describe('the video player view', () => {
  afterEach(() => {
    widgets.length = 0
    vi.useRealTimers()
  })

  it('asks the widget for its controls and passes the flags through', () => {
    const view = mount(VideoPlayer, { props: { url: '/abc.file', loop: true }, attachTo: document.body })
    const [widget] = widgets
    expect(widget.options).toEqual({ controls: true, fullscreen: false, loop: true, muted: false, autoplay: false })
    expect(widget.element.getAttribute('src')).toBe('/abc.file')
    expect(widget.element.id).toMatch(/^player_\d{18}$/)
    view.unmount()
    expect(widget.disposed).toBe(true)
  })

  it('unmutes a widget that reports ready while muted, 100 ms later', () => {
    vi.useFakeTimers()
    const view = mount(VideoPlayer, { props: { url: '/abc.file' }, attachTo: document.body })
    const [widget] = widgets
    reportReady(widget)
    vi.advanceTimersByTime(99)
    expect(widget.muted()).toBe(true)
    vi.advanceTimersByTime(1)
    expect(widget.muted()).toBe(false)
    view.unmount()
  })

  it('leaves a player asked to be muted muted', () => {
    vi.useFakeTimers()
    const view = mount(VideoPlayer, { props: { url: '/abc.file', muted: true }, attachTo: document.body })
    const [widget] = widgets
    reportReady(widget)
    vi.advanceTimersByTime(1000)
    expect(widget.muted()).toBe(true)
    view.unmount()
  })

  it('unmutes nothing once the view is gone', () => {
    vi.useFakeTimers()
    const view = mount(VideoPlayer, { props: { url: '/abc.file' }, attachTo: document.body })
    const [widget] = widgets
    reportReady(widget)
    view.unmount()
    vi.advanceTimersByTime(1000)
    expect(widget.muted()).toBe(true)
  })
})
