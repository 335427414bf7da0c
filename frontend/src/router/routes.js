import HomeView from '../views/HomeView.vue'
import HistoryView from '../views/HistoryView.vue'
import ConvertView from '../views/ConvertView.vue'
import SettingView from '../views/SettingView.vue'
import LoginView from '../views/LoginView.vue'
import RegisterView from '../views/RegisterView.vue'
import ForgotView from '../views/ForgotView.vue'
import GoogleView from '../views/GoogleView.vue'
import ErrorView from '../views/ErrorView.vue'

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
