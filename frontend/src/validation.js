// The four named rules the forms use. They only say pass or fail; the screens
// show their own texts.
import { defineRule } from 'vee-validate'

export function required(value) {
  if (value === undefined || value === null || value === '' || value === false || value === 0) return false
  if (Array.isArray(value)) return value.length > 0
  return true
}

export function mobile(value) {
  return /^1[3-9]\d{9}$/.test(String(value ?? ''))
}

// Only the beginning is checked: name, "@", one or more name characters, any
// character but a line break, one more name character.
export function email(value) {
  return /^[A-Za-z0-9_-]+@[A-Za-z0-9_-]+.[A-Za-z0-9_-]/.test(String(value ?? ''))
}

export function password(value) {
  const text = String(value ?? '')
  return /^[A-Za-z0-9]{6,18}$/.test(text) && !/^[A-Za-z]+$/.test(text) && !/^\d+$/.test(text)
}

export const rules = Object.freeze({ required, mobile, email, password })

export function registerRules() {
  for (const [name, rule] of Object.entries(rules)) defineRule(name, rule)
}
