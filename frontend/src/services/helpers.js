const DIGITS = '1234567890'
const JOB_ID_LENGTH = 18
const BATCH = 44

// 18 decimal digits from the cryptographic source; nibbles 10..15 are skipped so
// every digit stays uniform.
export function guid(random = (bytes) => globalThis.crypto.getRandomValues(bytes)) {
  let id = ''
  while (id.length < JOB_ID_LENGTH) {
    const bytes = random(new Uint8Array(BATCH))
    for (let i = bytes.length - 1; i >= 0 && id.length < JOB_ID_LENGTH; i--) {
      const index = bytes[i] & 0x0f
      if (index < DIGITS.length) id += DIGITS[index]
    }
  }
  return id
}

const pad = (n) => (n < 10 ? '0' + n : String(n))

export function formatTime(seconds) {
  const hours = Math.floor(seconds / 3600)
  const minutes = Math.floor(seconds / 60) % 60
  const rest = Math.min(Math.ceil(seconds % 60), 59)
  return [hours, minutes, rest].map(pad).join(':')
}

export function encodeBase64(text) {
  const bytes = new TextEncoder().encode(String(text))
  let binary = ''
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000))
  }
  return btoa(binary)
}

// Markup reduced to what a reader sees: tags dropped, character references decoded.
// The parsed document is inert, so nothing in the text runs or loads.
export function plainText(markup) {
  const doc = new DOMParser().parseFromString(String(markup ?? ''), 'text/html')
  return doc.body ? doc.body.textContent || '' : ''
}
