import { defineConfig } from 'vite'
import { readFileSync } from 'node:fs'
import vue from '@vitejs/plugin-vue'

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

export default defineConfig({
  plugins: [vue(), devSettings()],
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
