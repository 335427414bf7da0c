import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import dayjs from 'dayjs'
import DataTable from '../src/components/DataTable.vue'
import { API_KEY, createApi } from '../src/api/index.js'
import { createCatalogue } from '../src/i18n/index.js'
import { pageCount, pageWindow, requestFields } from '../src/lib/pager.js'
import { isRecent, thumbAddress } from '../src/lib/history.js'
import { latestPerRow } from '../src/lib/latestPerRow.js'
import { startService } from './support/service.js'

describe('paging rules', () => {
  it.each([
    [5, 20, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]],
    [12, 20, [7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17]],
    [18, 20, [13, 14, 15, 16, 17, 18, 19, 20]],
    [3, 3, [1, 2, 3]],
    [1, 0, []],
  ])('page %i of %i shows %j', (current, total, items) => {
    expect(pageWindow(current, total)).toEqual(items)
  })

  it.each([[0, 0], [1, 1], [20, 1], [41, 3]])('%i records make %i pages', (count, pages) => {
    expect(pageCount(count)).toBe(pages)
  })

  it('sends 0 and "0", never empty texts, false, nothing or objects', () => {
    const fields = requestFields({ a: 0, b: '0', c: '', d: false, e: null, f: undefined, g: {}, h: 'x', i: 2 }, 3)
    expect(fields).toEqual({ a: 0, b: '0', h: 'x', i: 2, pageNo: 3, pageSize: 20 })
  })
})

describe('job records', () => {
  const now = dayjs('2026-12-16 10:30:00')
  it.each([
    ['2026-12-16 10:20:00', true],
    ['2026-12-16 10:19:01', true],
    ['2026-12-16 10:19:00', false],
    ['not a date', false],
    ['', false],
  ])('ended %s is recent: %s', (endTime, recent) => {
    expect(isRecent(endTime, now)).toBe(recent)
  })

  it.each([
    ['https://img/x.jpg', 'https://img/x.jpg'],
    ['/x/y.jpg', 'https://svc/api/v1/../x/y.jpg'],
    ['', 'placeholder'],
  ])('thumb %s is loaded from %s', (thumb, address) => {
    expect(thumbAddress(thumb, 'https://svc/api/v1', 'placeholder')).toBe(address)
  })
})

describe('progress coalescing', () => {
  it('writes only the latest value of each row, once per frame', async () => {
    const written = []
    const rows = latestPerRow((row, value) => written.push([row, value]))
    rows.put('a', 1)
    rows.put('a', 2)
    rows.put('b', 5)
    rows.put('c', 7)
    rows.drop('c')
    expect(written).toEqual([])
    await new Promise((resolve) => requestAnimationFrame(resolve))
    expect(written).toEqual([['a', 2], ['b', 5]])
  })
})

describe('the paged list view against a service', () => {
  let service
  beforeAll(async () => {
    service = await startService()
  })
  afterAll(() => service.close())
  beforeEach(() => {
    service.requests.length = 0
    createCatalogue({ stored: 'en' })
  })

  function mountTable() {
    return mount(DataTable, {
      props: { url: '/client/customer/job/page', form: { status: 2, serviceCode: 'VIDEO_DOWNLOAD', empty: '' } },
      slots: { default: `<template #default="{ list }"><i v-for="item in list" :key="item.id" class="item">{{ item.id }}</i></template>` },
      global: { provide: { [API_KEY]: createApi({ base: service.origin + '/api/v1', appId: '7788' }) }, mocks: { $t: (key) => key } },
    })
  }

  // Waits until the table has drawn the service's answer: its records or its empty view.
  async function loaded(table) {
    await vi.waitFor(() => expect(table.find('.item').exists() || table.find('.data-table-empty').exists()).toBe(true), {
      timeout: 30000,
      interval: 10,
    })
  }

  it('loads page 1 after mounting, hands the records to the slot and shows the page window', async () => {
    service.answerWith(() => ({ status: 200, body: JSON.stringify({ state: 0, message: { list: [{ id: 1 }, { id: 2 }], count: 41 } }) }))
    const table = mountTable()
    await loaded(table)
    expect(service.requests[0].fields).toEqual([['status', '2'], ['serviceCode', 'VIDEO_DOWNLOAD'], ['pageNo', '1'], ['pageSize', '20'], ['lang', 'en'], ['app', '7788']])
    expect(table.findAll('.item').map((item) => item.text())).toEqual(['1', '2'])
    expect(table.findAll('.page-number').map((item) => item.text())).toEqual(['1', '2', '3'])
    expect(table.find('.pager-prev').classes()).toContain('disabled')
    table.unmount()
  })

  it('shows the empty view for no records and after a failed request, keeping the last records', async () => {
    service.answerWith(() => ({ status: 200, body: JSON.stringify({ state: 0, message: { list: [], count: 0 } }) }))
    const empty = mountTable()
    await loaded(empty)
    expect(empty.find('.data-table-empty').exists()).toBe(true)
    expect(empty.find('.data-table-pager').exists()).toBe(false)
    empty.unmount()

    service.requests.length = 0
    service.answerWith(() => ({ status: 200, body: JSON.stringify({ state: 0, message: { list: [{ id: 9 }], count: 1 } }) }))
    const table = mountTable()
    await loaded(table)
    service.answerWith(() => ({ status: 500, body: 'down' }))
    await table.vm.reload()
    await flushPromises()
    expect(table.find('.data-table-empty').exists()).toBe(true)
    expect(table.findAll('.item').map((item) => item.text())).toEqual(['9'])
    table.unmount()
  })
})
