'use strict'
const { test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const { setup } = require('../harness')
const { publishUpdate, releaseUpdate } = require('../fake-service/routes/update')

let env
before(async () => {
  // The update server offers a newer version from the start; its package never
  // verifies, so the program downloads it, reports progress and stays. The package
  // stops a third of the way until the test has tried to close the dialog.
  const size = 3 * 1024 * 1024
  env = await setup({ copyProgram: true, before: (fake) => publishUpdate(fake.state, '9.9.9', size, { holdAt: size / 3 }) })
})
after(() => env && env.close())

test('update progress opens one dialog that shows the version and two decimals and cannot be closed', async () => {
  await env.page.addInitScript(() => {
    window.shownPercents = []
    new MutationObserver(() => {
      const shown = document.querySelector('.update-percent')
      if (shown && shown.textContent !== window.shownPercents.at(-1)) window.shownPercents.push(shown.textContent)
    }).observe(document, { subtree: true, childList: true, characterData: true })
  })
  await env.open()
  const dialog = env.page.locator('#modal-updater')
  await dialog.waitFor({ state: 'visible' })
  await env.screenshot('update', 'en')
  assert.equal((await dialog.locator('.update-version').textContent()).trim(), '9.9.9')
  assert.match(await dialog.innerText(), /Program Update/)
  assert.equal(await env.page.locator('.modal-backdrop').count(), 0)
  assert.equal(await dialog.locator('.btn-close').count(), 0)
  // While the package is held back, Escape in the dialog changes nothing (a dialog
  // that closes drops its "show" at the key press itself).
  await dialog.locator('.modal-content').click()
  await env.page.keyboard.press('Escape')
  assert.equal(await dialog.evaluate((element) => element.classList.contains('show')), true)
  assert.equal(await dialog.isVisible(), true)
  releaseUpdate(env.fake.state)

  // The package never verifies: the program reports the failed run, and the
  // dialog that the user cannot close is closed for them, with a notice.
  await env.page.locator('.toast, [role="alert"]', { hasText: 'The update could not be installed' }).first().waitFor()
  await dialog.waitFor({ state: 'hidden' })
  const shown = await env.page.evaluate(() => window.shownPercents)
  assert.ok(shown.length > 1, `several progress steps shown: ${shown}`)
  for (const text of shown) assert.match(text, /^\d{1,3}\.\d{2}%$/)
  // The last progress event and the failure can land in one render, so the
  // final figure the DOM showed may stop short of 100%; it must only rise.
  const figures = shown.map((text) => Number.parseFloat(text))
  for (let i = 1; i < figures.length; i++) assert.ok(figures[i] >= figures[i - 1], `progress rises: ${shown}`)
  assert.ok(figures.at(-1) <= 100, `progress stays within 100%: ${shown}`)
})
