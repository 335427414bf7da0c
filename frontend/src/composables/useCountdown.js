import { computed, getCurrentInstance, onBeforeUnmount, ref } from 'vue'

// A count of whole seconds down to zero; complete when it is not running.
export function useCountdown(total) {
  const remaining = ref(0)
  let timer = null
  const stop = () => {
    clearInterval(timer)
    timer = null
  }
  const start = () => {
    stop()
    remaining.value = total
    timer = setInterval(() => {
      remaining.value -= 1
      if (remaining.value <= 0) {
        remaining.value = 0
        stop()
      }
    }, 1000)
  }
  if (getCurrentInstance()) onBeforeUnmount(stop)
  return { remaining, complete: computed(() => remaining.value === 0), start, stop }
}
