// What the convert screen offers the file dialog, and when it counts as busy.
// prettier-ignore
export const VIDEO_EXTENSIONS = [
  'mp4', 'wmv', 'mov', 'mkv', 'flv', 'avi', 'webm', 'f4v', 'm4v', '3gp', 'rm', 'rmvb', 'asf', 'mpg', 'mpeg', 'mpe',
]
export const VIDEO_PATTERN = VIDEO_EXTENSIONS.map((ext) => `*.${ext}`).join(';')

// "12.50" counts as its number; 0, "0.00" and no record do not.
export function converting(progress) {
  return Boolean(progress) && Number(progress.percent) > 0
}
