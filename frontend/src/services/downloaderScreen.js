// What the Downloader screen shows outlives the screen: coming back to it shows
// the last link, its result and the rows of its job as they stand now, and a
// parse still under way lands here even when the screen was left meanwhile.
import { ref, shallowRef } from 'vue'

export const downloaderScreen = {
  url: ref(''),
  // 0: no result, the introduction is shown. Kept shallow: the rows follow the
  // job store, not the result.
  result: shallowRef(0),
  jobId: ref(null),
  parsing: ref(false),
}
