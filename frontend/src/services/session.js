// Local-storage entries that expire: each holds its value and the time it was stored.
export const SESSION_HOURS = 24 * 6

export function createSession(storage = globalThis.localStorage, now = () => Date.now()) {
  return {
    hours: SESSION_HOURS,
    get(key) {
      const text = storage.getItem(key)
      if (text == null) return undefined
      let entry
      try {
        entry = JSON.parse(text)
      } catch {
        storage.removeItem(key)
        return undefined
      }
      if (!entry || typeof entry.timestamp !== 'number' || now() - entry.timestamp >= this.hours * 3600 * 1000) {
        storage.removeItem(key)
        return undefined
      }
      return entry.value
    },
    set(key, value) {
      storage.setItem(key, JSON.stringify({ value, timestamp: now() }))
    },
  }
}
