import '@tabler/core/dist/css/tabler.min.css'
import '@tabler/core/dist/js/tabler.esm.js'
import './styles.css'

import { createApp, defineAsyncComponent } from 'vue'
import { Field, Form } from 'vee-validate'
import App from './App.vue'
import Header from './components/Header.vue'
import Footer from './components/Footer.vue'
import DataTable from './components/DataTable.vue'
import { settings } from './settings.js'
import { createCatalogue } from './i18n/index.js'
import { registerRules } from './validation.js'
import { createPageRouter } from './router/index.js'
import { API_KEY, createApi } from './api/index.js'
import { signedIn } from './services/auth.js'
import { openNotificationChannel } from './services/socket.js'
import { guardClose } from './services/closeGuard.js'
import { on } from './services/bridge.js'

const i18n = createCatalogue()
registerRules()
const router = createPageRouter()
openNotificationChannel(settings.notifyHosts, signedIn())
const api = createApi()
guardClose(on, api)

const app = createApp(App)
app.component('Header', Header)
app.component('Footer', Footer)
// The player library is most of the page's script: it loads when a video is first played.
app.component(
  'VideoPlayer',
  defineAsyncComponent(() => import('./components/VideoPlayer.vue')),
)
app.component('Field', Field)
app.component('Form', Form)
app.component('DataTable', DataTable)
app.provide(API_KEY, api)
app.use(router)
app.use(i18n)
app.mount('#app')
