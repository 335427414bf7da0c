import Home from '../views/Home.vue'
import HistoryView from '../views/HistoryView.vue'
import ConvertView from '../views/ConvertView.vue'
import Setting from '../views/Setting.vue'
import Login from '../views/Login.vue'
import Register from '../views/Register.vue'
import Forgot from '../views/Forgot.vue'
import Google from '../views/Google.vue'
import ErrorPage from '../views/ErrorPage.vue'

export const routes = [
  { path: '/', name: 'Home', component: Home },
  { path: '/:pathMatch(.*)', name: 'ErrorPage', component: ErrorPage },
  { path: '/login', name: 'Login', component: Login },
  { path: '/register', name: 'Register', component: Register },
  { path: '/forgot', name: 'Forgot', component: Forgot },
  { path: '/google', name: 'Google', component: Google },
  { path: '/setting', component: Setting },
  { path: '/history', component: HistoryView },
  { path: '/convert', component: ConvertView },
]

// Routes open without a sign-in; every other route, named or not, needs one.
export const OPEN_ROUTES = new Set(['Login', 'Register', 'Forgot', 'Google', 'ErrorPage'])
