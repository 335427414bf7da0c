#!/usr/bin/env node
'use strict'
// Starts the fake remote service by hand: node e2e/fake-service/server.js --port 4010
const { startFakeService } = require('./app')
const { addAccount } = require('./state')

function option(name, fallback) {
  const at = process.argv.indexOf(name)
  return at >= 0 && process.argv[at + 1] ? process.argv[at + 1] : fallback
}

async function main() {
  const service = await startFakeService({ port: Number(option('--port', 4010)), host: option('--host', '127.0.0.1') })
  // A ready-made account for trying the page by hand.
  addAccount(service.state, { name: 'demo', nickname: 'Demo', password: 'demo123' })
  if (process.argv.includes('--in-china')) service.state.switches.inChina = true
  console.log(`fake service on ${service.origin} (API ${service.apiBase}); account demo / demo123`)
  const stop = () => service.close().then(() => process.exit(0))
  process.on('SIGINT', stop)
  process.on('SIGTERM', stop)
}

main().catch((err) => {
  console.error(err)
  process.exit(1)
})
