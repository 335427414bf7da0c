import LoginView from '../views/LoginView.vue'
import RegisterView from '../views/RegisterView.vue'
import ForgotView from '../views/ForgotView.vue'
import GoogleView from '../views/GoogleView.vue'
import ErrorView from '../views/ErrorView.vue'

// The screens behind the sign-in load when first shown, so the sign-in screen
// carries only its own code.
const HomeView = () => import('../views/HomeView.vue')
const HistoryView = () => import('../views/HistoryView.vue')
const ConvertView = () => import('../views/ConvertView.vue')
const SettingView = () => import('../views/SettingView.vue')

export const routes = [
  { path: '/', name: 'Home', component: HomeView },
  { path: '/:pathMatch(.*)', name: 'ErrorPage', component: ErrorView },
  { path: '/login', name: 'Login', component: LoginView },
  { path: '/register', name: 'Register', component: RegisterView },
  { path: '/forgot', name: 'Forgot', component: ForgotView },
  { path: '/google', name: 'Google', component: GoogleView },
  { path: '/setting', component: SettingView },
  { path: '/history', component: HistoryView },
  { path: '/convert', component: ConvertView },
]

// Routes open without a sign-in; every other route, named or not, needs one.
export const OPEN_ROUTES = new Set(['Login', 'Register', 'Forgot', 'Google', 'ErrorPage'])
