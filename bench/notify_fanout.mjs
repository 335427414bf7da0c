// Frame fan-out of the notification hub: 1,000 clients (the page's own
// socket.io-client) of 100 customers on one hub, frames delivered per second
// and the delay from emit to receipt (median and p99), for a burst and for a
// paced stream. All clients live in this one process. Usage: node bench/notify_fanout.mjs SERVER_BINARY
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(import.meta.url);
const io = require(path.join(root, 'frontend/node_modules/socket.io-client'));

const customers = 100;
const perCustomer = 10;
const server = spawn(process.argv[2], [String(customers)], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = createInterface({ input: server.stdout });
const nextLine = () => new Promise((resolve) => lines.once('line', resolve));

const port = Number(await nextLine());
const url = `http://127.0.0.1:${port}`;

let received = 0;
let delays = [];
let lastReceipt = 0;
let expected = 0;
let onAll = null;

const sockets = [];
await new Promise((resolve) => {
  let connected = 0;
  for (let c = 1; c <= customers; c += 1) {
    for (let i = 0; i < perCustomer; i += 1) {
      const socket = io(url, { path: '/socket.go', transports: ['websocket'], forceNew: true, query: { token: `c${c}` } });
      socket.once('connect', () => { connected += 1; if (connected === customers * perCustomer) resolve(); });
      socket.on('/inform', (payload) => {
        const nowMicros = (performance.timeOrigin + performance.now()) * 1000;
        delays.push(nowMicros - JSON.parse(payload).t);
        received += 1;
        lastReceipt = performance.now();
        if (received === expected && onAll) onAll();
      });
      sockets.push(socket);
    }
  }
});

function percentile(sorted, p) { return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))]; }

async function run(label, command, rounds) {
  received = 0; delays = []; expected = rounds * customers * perCustomer;
  const done = new Promise((resolve) => { onAll = resolve; });
  const started = performance.now();
  server.stdin.write(`${command}\n`);
  const serverLine = await nextLine();
  await done;
  const seconds = (lastReceipt - started) / 1000;
  delays.sort((a, b) => a - b);
  console.log(`${label}: ${expected} frames to ${customers * perCustomer} clients of ${customers} customers in ${seconds.toFixed(3)} s` +
    ` = ${Math.round(expected / seconds)} frames/s; delay median ${(percentile(delays, 50) / 1000).toFixed(2)} ms,` +
    ` p99 ${(percentile(delays, 99) / 1000).toFixed(2)} ms (publish side: ${serverLine})`);
}

// A burst measures throughput (the delay is then mostly queueing in this one
// Node process, which parses every frame of all 1,000 clients); the paced
// stream offers 10,000 frames/s, a load the clients keep up with.
await run('burst', 'burst 50', 50);
await run('paced', 'paced 30 100', 30);
for (const socket of sockets) socket.close();
server.stdin.end();
await new Promise((resolve) => server.on('exit', resolve));
