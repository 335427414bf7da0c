// Progress arrives far faster than a screen can draw. Each row keeps only its
// latest value and the rows are written once per animation frame.
const nextFrame = (run) =>
  typeof globalThis.requestAnimationFrame === 'function' ? globalThis.requestAnimationFrame(run) : setTimeout(run, 16)

export function latestPerRow(apply) {
  const pending = new Map()
  let scheduled = false
  const flush = () => {
    scheduled = false
    const rows = [...pending]
    pending.clear()
    for (const [row, value] of rows) apply(row, value)
  }
  return {
    put(row, value) {
      pending.set(row, value)
      if (!scheduled) {
        scheduled = true
        nextFrame(flush)
      }
    },
    // A final state wins over progress still waiting to be drawn.
    drop(row) {
      pending.delete(row)
    },
    clear() {
      pending.clear()
    },
  }
}
