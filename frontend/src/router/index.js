import { createRouter, createWebHistory } from 'vue-router'
import { signedIn } from '../services/auth.js'
import { routes, OPEN_ROUTES } from './routes.js'

export function signInGuard(to) {
  if (OPEN_ROUTES.has(to.name)) return true
  if (signedIn()) return true
  return { name: 'Login' }
}

// Every showing of a screen starts afresh, so it starts at the top too: a
// position carried over from the last screen would hide its header or its
// first field, and one saved for going back would point into a screen that
// is no longer there. At once: the page's smooth scrolling would otherwise
// glide up through the new screen.
export function scrollToTop() {
  return { top: 0, behavior: 'instant' }
}

export function createPageRouter(history = createWebHistory('/')) {
  const router = createRouter({ history, routes, scrollBehavior: scrollToTop })
  router.beforeEach(signInGuard)
  return router
}
