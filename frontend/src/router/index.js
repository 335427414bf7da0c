import { createRouter, createWebHistory } from 'vue-router'
import Sdk from '../services/sdk.js'
import { routes, OPEN_ROUTES } from './routes.js'

export function signInGuard(to) {
  if (OPEN_ROUTES.has(to.name)) return true
  if (new Sdk().isLogin()) return true
  return { name: 'Login' }
}

export function createPageRouter(history = createWebHistory('/')) {
  const router = createRouter({ history, routes })
  router.beforeEach(signInGuard)
  return router
}
