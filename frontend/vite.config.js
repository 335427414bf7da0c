import { defineConfig } from 'vite'
import { readFileSync } from 'node:fs'
import { sep } from 'node:path'
import { fileURLToPath } from 'node:url'
import vue from '@vitejs/plugin-vue'
import purgeCss from '@fullhuman/postcss-purgecss'

// The page's KELVO_* variables, from the one list of launch settings.
const launchSettings = JSON.parse(readFileSync(new URL('../src/settings/launch_settings.json', import.meta.url), 'utf8'))
const SETTING_VARIABLES = Object.fromEntries(
  launchSettings.settings.filter((entry) => entry.page).map((entry) => [entry.page, entry.variable]),
)

// In the program the backend answers /app-settings.js. The dev server answers it
// itself from the same KELVO_* variables, so `vite dev` can be pointed at the
// fake service; unset variables leave the page's defaults in force.
function devSettings() {
  return {
    name: 'kelvo-dev-settings',
    apply: 'serve',
    configureServer(server) {
      server.middlewares.use('/app-settings.js', (req, res) => {
        const given = {}
        for (const [key, variable] of Object.entries(SETTING_VARIABLES)) {
          const value = process.env[variable]
          if (value) given[key] = key === 'notifyHosts' ? value.split(',').filter(Boolean) : value
        }
        res.setHeader('Content-Type', 'text/javascript; charset=utf-8')
        res.end(`window.KELVO_SETTINGS = ${JSON.stringify(given)};\n`)
      })
    },
  }
}

// The CSS kit ships every component it has, about 690 KB, and the web view parses
// and keeps all of it. Only the kit's sheet is trimmed to the selectors whose
// names appear in the page's sources, or in the kit's own script, which adds its
// state classes (show, fade, modal-open, collapsing ...) while it runs. Our own
// styles are left whole. A class the page would build from pieces at run time
// must be named whole in the sources, or added to the safelist.
function trimKitStyles() {
  const kit = `${sep}node_modules${sep}@tabler${sep}core${sep}`
  const here = (name) => fileURLToPath(new URL(name, import.meta.url))
  const purge = purgeCss({
    content: [
      here('index.html'),
      here('src/**/*.vue'),
      here('src/**/*.js'),
      here('node_modules/@tabler/core/dist/js/tabler.esm.js'),
    ],
    safelist: ['html', 'body'],
  })
  return {
    postcssPlugin: 'kelvo-trim-kit-styles',
    OnceExit(root, helpers) {
      if (!root.source?.input.file?.includes(kit)) return undefined
      return purge.OnceExit(root, helpers)
    },
  }
}

export default defineConfig({
  plugins: [vue(), devSettings()],
  css: {
    postcss: { plugins: [trimKitStyles()] },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.js'],
    environmentOptions: {
      jsdom: { url: 'http://127.0.0.1/' },
    },
  },
})
