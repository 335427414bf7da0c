import '@tabler/core/dist/css/tabler.min.css'
import '@tabler/core/dist/js/tabler.esm.js'
import './styles.css'

import { createApp, defineAsyncComponent } from 'vue'
import { Field, Form } from 'vee-validate'
import App from './App.vue'
import Header from './components/Header.vue'
import Footer from './components/Footer.vue'
import DataTable from './components/DataTable.vue'
import { settings, apiBaseOf } from './settings.js'
import { createCatalogue } from './i18n/index.js'
import { registerRules } from './validation.js'
import { createPageRouter } from './router/index.js'
import Sdk, { setPageRouter } from './services/sdk.js'
import { openNotificationChannel } from './services/socket.js'
import { guardClose } from './services/closeGuard.js'

const i18n = createCatalogue()
window.API = apiBaseOf(settings)
registerRules()
const router = createPageRouter()
setPageRouter(router)
window.t = i18n.global.t
window.APPID = settings.appId
openNotificationChannel(settings.notifyHosts, new Sdk().isLogin())
guardClose()

const app = createApp(App)
app.component('Header', Header)
app.component('Footer', Footer)
// The player library is most of the page's script: it loads when a video is first played.
app.component('VideoPlayer', defineAsyncComponent(() => import('./components/VideoPlayer.vue')))
app.component('Field', Field)
app.component('Form', Form)
app.component('DataTable', DataTable)
app.provide('sdk', Sdk)
app.use(router)
app.use(i18n)
app.mount('#app')
