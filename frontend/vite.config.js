import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

const SETTING_VARIABLES = {
  apiBase: 'KELVO_API_BASE',
  notifyHosts: 'KELVO_NOTIFY_HOSTS',
  appId: 'KELVO_APP_ID',
  wechatAppId: 'KELVO_WECHAT_APP_ID',
  googleClientId: 'KELVO_GOOGLE_CLIENT_ID',
  imageProxyBase: 'KELVO_IMAGE_PROXY_BASE',
  mediaHost: 'KELVO_MEDIA_HOST',
  subtitleBase: 'KELVO_SUBTITLE_BASE',
  placeholderImage: 'KELVO_PLACEHOLDER_IMAGE',
}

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
