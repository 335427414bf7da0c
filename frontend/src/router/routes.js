import Login from '../views/Login.vue'
import Register from '../views/Register.vue'
import Forgot from '../views/Forgot.vue'
import Google from '../views/Google.vue'
import ErrorPage from '../views/ErrorPage.vue'

// The screens behind the sign-in load when first shown, so the sign-in screen
// carries only its own code.
const Home = () => import('../views/Home.vue')
const HistoryView = () => import('../views/HistoryView.vue')
const ConvertView = () => import('../views/ConvertView.vue')
const Setting = () => import('../views/Setting.vue')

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
