// Small account helpers shared by the frame and the settings screen.
import { LANG_KEY } from '../i18n/index.js'
import { renewNotificationChannel } from './socket.js'
import { serviceFileAddress } from '../api/paths.js'

export const DEFAULT_AVATAR = '/default-avatar.jpg'
const SIGN_OUT_DELAY_MS = 300

export function avatarAddress(thumb, api) {
  if (!thumb) return DEFAULT_AVATAR
  if (thumb.startsWith('http')) return thumb
  return serviceFileAddress(api, thumb)
}

export function displayName(customer) {
  if (!customer) return ''
  return customer.nickname ? customer.nickname : customer.name
}

// The user's own sign-out keeps the language; everything else goes.
export function signOut(router, storage = globalThis.localStorage) {
  const lang = storage.getItem(LANG_KEY)
  storage.clear()
  if (lang) storage.setItem(LANG_KEY, lang)
  renewNotificationChannel(undefined)
  setTimeout(() => router.push('/login'), SIGN_OUT_DELAY_MS)
}
