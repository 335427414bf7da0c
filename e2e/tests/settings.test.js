'use strict'
// The settings screen against the real configuration store: defaults on a first
// start, the folder dialog seam, saving in order, the language switch, sign-out.
const { test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const fs = require('fs')
const os = require('os')
const path = require('path')
const { setup } = require('../harness')
const { prepareHome, signIn, show, until, fakeOpener, dialogsAsked } = require('../screens-helpers')

let env
let answersDir
let chosen
let opener

async function formValues(page) {
  return {
    dir: await page.inputValue('.directory-input'),
    network: await page.locator('input[name=network]:checked').getAttribute('value'),
    threads: await page.inputValue('.threads-select'),
    vcodec: await page.locator('input[name=vcodec]:checked').getAttribute('value'),
    lang: await page.inputValue('.language-select'),
  }
}

async function showSettings(lang) {
  await show(env, '/setting', lang)
  await env.page.waitForFunction(() => document.querySelector('.directory-input')?.value)
}

function configText() {
  return fs.readFileSync(path.join(env.workDir, 'config.yaml'), 'utf8')
}

before(async () => {
  answersDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-answers-'))
  chosen = path.join(answersDir, 'Videos here')
  fs.mkdirSync(chosen)
  fs.writeFileSync(path.join(answersDir, 'answers.txt'), `${chosen}\n`)
  opener = fakeOpener(answersDir)
  env = await setup({
    prepare: prepareHome,
    env: { KELVO_DIALOG_ANSWERS: path.join(answersDir, 'answers.txt'), ...opener.env },
  })
  await env.open()
  await signIn(env, 'en')
})

after(async () => {
  if (env) await env.close()
  if (answersDir) fs.rmSync(answersDir, { recursive: true, force: true })
})

test('a first start shows the defaults', async () => {
  await showSettings('en')
  assert.deepEqual(await formValues(env.page), {
    dir: path.join(env.workDir, 'Downloads'),
    network: 'online',
    threads: '3',
    vcodec: 'copy',
    lang: 'en',
  })
  const names = await env.page.locator('.language-select option').allTextContents()
  assert.deepEqual(names, ['Chinese', 'English'])
  await env.screenshot('setting', 'en')
})

test('a chosen folder, five threads and H.264 are saved and read back', async () => {
  const page = env.page
  await page.click('.choose-button')
  await page.waitForFunction((dir) => document.querySelector('.directory-input').value === dir, chosen)
  await page.selectOption('.threads-select', '5')
  await page.locator('.codec-choice label').nth(1).click()
  await page.locator('.network-choice label').nth(1).click()
  assert.equal(await page.isChecked('.notify-switch'), true)
  await page.locator('.notify-choice').click()
  await page.click('.save-button')
  await page.locator('.toast-note-success', { hasText: 'Save successfully.' }).waitFor()
  await until(() => fs.existsSync(path.join(env.workDir, 'config.yaml')) && configText().includes('h264'), 'the saved settings')
  const config = configText()
  assert.ok(config.includes(`download_dir: ${chosen}`), config)
  assert.match(config, /download_threads: "5"/)
  assert.match(config, /vcodec: h264/)
  assert.match(config, /network: local/)
  assert.match(config, /notify_done: "0"/)

  await page.reload()
  await page.waitForFunction(() => document.querySelector('.directory-input')?.value)
  assert.deepEqual(await formValues(page), { dir: chosen, network: 'local', threads: '5', vcodec: 'h264', lang: 'en' })
  assert.equal(await page.isChecked('.notify-switch'), false)
  assert.deepEqual(dialogsAsked(path.join(answersDir, 'answers.txt')), ['folder'])
})

test('with the download folder elsewhere, the folder button still shows the home Downloads folder', async () => {
  const page = env.page
  await page.locator('.side-bar-entry[href="/convert"]').click()
  await page.locator('.convert-card').waitFor()
  await page.click('.convert-folder')
  await until(() => opener.opened().length > 0, 'the opener asked')
  assert.deepEqual(opener.opened(), [path.join(env.workDir, 'Downloads')])
})

test('with no language ever chosen, the form starts at the one shown and saving keeps it', async () => {
  const page = env.page
  await page.evaluate(() => localStorage.removeItem('LANG'))
  // The browser prefers English, so the page shows English.
  await showSettings()
  assert.equal((await page.locator('.setting-title').textContent()).trim(), 'Setting')
  assert.equal(await page.inputValue('.language-select'), 'en')
  await page.click('.save-button')
  await page.locator('.toast-note-success', { hasText: 'Save successfully.' }).waitFor()
  assert.equal((await page.locator('.setting-title').textContent()).trim(), 'Setting')
  assert.equal(await page.evaluate(() => localStorage.getItem('LANG')), 'en')
})

test('the language changes only on save, at once, and survives a reload', async () => {
  const page = env.page
  await page.selectOption('.language-select', 'cn')
  // Looked at right after choosing: nothing has changed yet.
  assert.equal((await page.locator('.setting-title').textContent()).trim(), 'Setting')
  assert.equal((await page.locator('.save-button').textContent()).trim(), 'Save')
  assert.equal(await page.evaluate(() => localStorage.getItem('LANG')), 'en')
  // Leaving without saving keeps English too.
  await show(env, '/setting')
  await page.waitForFunction(() => document.querySelector('.directory-input')?.value)
  assert.equal((await page.locator('.setting-title').textContent()).trim(), 'Setting')

  await page.selectOption('.language-select', 'cn')
  await page.click('.save-button')
  await page.locator('.setting-title', { hasText: '设置中心' }).waitFor()
  assert.equal((await page.locator('.save-button').textContent()).trim(), '保存')
  assert.deepEqual(await page.locator('.language-select option').allTextContents(), ['中文', '英文'])
  await page.reload()
  await page.locator('.setting-title', { hasText: '设置中心' }).waitFor()
  assert.equal(await page.evaluate(() => localStorage.getItem('LANG')), 'cn')
  await page.waitForFunction(() => document.querySelector('.directory-input')?.value)
  await env.screenshot('setting', 'cn')
})

test('signing out keeps the language', async () => {
  const page = env.page
  await page.click('.exit-button')
  await page.click('#btn-yes')
  await page.waitForURL(env.url('/login'))
  assert.equal(await page.evaluate(() => localStorage.getItem('LANG')), 'cn')
  assert.equal(await page.evaluate(() => localStorage.getItem('XTOKEN')), null)
})
