// Paging rules of the list view.
export const PAGE_SIZE = 20
const WINDOW = 5

// Numbers 0 and "0" count; empty texts, false, missing values and objects do not.
export function requestFields(form, pageNo) {
  const fields = {}
  for (const [name, value] of Object.entries(form || {})) {
    if (value !== null && typeof value === 'object') continue
    if (value || value === 0 || value === '0') fields[name] = value
  }
  fields.pageNo = pageNo
  fields.pageSize = PAGE_SIZE
  return fields
}

export function pageCount(count) {
  return Math.ceil((Number(count) || 0) / PAGE_SIZE)
}

export function pageWindow(current, total) {
  const items = []
  const first = Math.max(1, current - WINDOW)
  const last = Math.min(total, current + WINDOW)
  for (let n = first; n <= last; n++) items.push(n)
  return items
}
