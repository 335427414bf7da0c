// Frame fan-out of the notification hub: 1,000 clients (the page's own
// socket.io-client) of 100 customers on one hub, frames delivered per second
// and the delay from emit to receipt (median and p99), for a burst and for
// paced streams. The clients are spread over several Node processes, so that
// parsing 1,000 clients' frames is not what the figure measures (one process
// saturated before the hub did).
// With native:BINARY the clients are instead the light ones of
// notify_fanout_clients.cpp, in one process.
// Usage: node bench/notify_fanout.mjs SERVER_BINARY [CLIENT_PROCESSES | native:BINARY]
import { fork, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const customers = 100;
const perCustomer = 10;

// One client process: the sockets of customers [first, last], the delays of
// each run sent back to the leader.
async function clientProcess(url, first, last) {
  const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
  const io = createRequire(import.meta.url)(path.join(root, 'frontend/node_modules/socket.io-client'));
  let delays = [];
  let expected = Infinity;
  let lastReceipt = 0;
  const finishIfDone = () => {
    if (delays.length < expected) return;
    process.send({ delays, lastReceipt });
    delays = [];
    expected = Infinity;
  };
  const sockets = [];
  let connected = 0;
  const all = (last - first + 1) * perCustomer;
  for (let c = first; c <= last; c += 1) {
    for (let i = 0; i < perCustomer; i += 1) {
      const socket = io(url, { path: '/socket.go', transports: ['websocket'], forceNew: true, query: { token: `c${c}` } });
      socket.once('connect', () => {
        connected += 1;
        if (connected === all) process.send({ ready: true });
      });
      socket.on('/inform', (payload) => {
        const nowMicros = (performance.timeOrigin + performance.now()) * 1000;
        delays.push(nowMicros - JSON.parse(payload).t);
        lastReceipt = performance.timeOrigin + performance.now();
        finishIfDone();
      });
      sockets.push(socket);
    }
  }
  process.on('message', (message) => {
    if (message.expect !== undefined) {
      expected = message.expect;
      finishIfDone();
    } else if (message.quit) {
      for (const socket of sockets) socket.close();
      process.exit(0);
    }
  });
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// The node clients: forked copies of this script, each with a share of the customers.
function nodeClients(url, processes) {
  const share = Math.ceil(customers / processes);
  const groups = [];
  for (let first = 1; first <= customers; first += share) {
    const last = Math.min(customers, first + share - 1);
    const child = fork(fileURLToPath(import.meta.url), ['client', url, String(first), String(last)]);
    const nextMessage = () => new Promise((resolve) => child.once('message', resolve));
    const frames = (last - first + 1) * perCustomer;
    groups.push({
      ready: nextMessage(),
      expect(rounds) {
        const answer = nextMessage();
        child.send({ expect: rounds * frames });
        return answer;
      },
      quit: () => child.send({ quit: true }),
    });
  }
  return groups;
}

// The light clients: one native process holding every socket.
function nativeClients(binary, port) {
  const child = spawn(binary, [String(port), '1', String(customers), String(perCustomer)], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout });
  const nextLine = () => new Promise((resolve) => lines.once('line', resolve));
  return [
    {
      ready: nextLine(),
      async expect(rounds) {
        const answer = nextLine();
        child.stdin.write(`expect ${rounds * customers * perCustomer}\n`);
        const [, , lastReceipt, ...delays] = (await answer).split(' ').map(Number);
        return { delays, lastReceipt: lastReceipt / 1000 };
      },
      quit: () => child.stdin.end(),
    },
  ];
}

async function leader(serverBinary, clientKind) {
  const server = spawn(serverBinary, [String(customers)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: server.stdout });
  const nextLine = () => new Promise((resolve) => lines.once('line', resolve));
  const port = Number(await nextLine());

  const native = clientKind.startsWith('native:');
  const groups = native
    ? nativeClients(clientKind.slice('native:'.length), port)
    : nodeClients(`http://127.0.0.1:${port}`, Number(clientKind));
  const who = native ? 'one native client process' : `${groups.length} socket.io-client processes`;
  await Promise.all(groups.map((group) => group.ready));

  const run = async (label, command, rounds) => {
    const answers = groups.map((group) => group.expect(rounds));
    const started = performance.timeOrigin + performance.now();
    server.stdin.write(`${command}\n`);
    const serverLine = await nextLine();
    const results = await Promise.all(answers);
    server.stdin.write('received\n');
    const cpu = Number((await nextLine()).split(' ')[1]);
    const delays = results.flatMap((result) => result.delays).sort((a, b) => a - b);
    const seconds = (Math.max(...results.map((result) => result.lastReceipt)) - started) / 1000;
    console.log(
      `${label}: ${delays.length} frames to ${customers * perCustomer} clients of ${customers} customers` +
        ` in ${who} in ${seconds.toFixed(3)} s = ${Math.round(delays.length / seconds)} frames/s;` +
        ` delay median ${(percentile(delays, 50) / 1000).toFixed(2)} ms, p99 ${(percentile(delays, 99) / 1000).toFixed(2)} ms` +
        ` (publish side: ${serverLine}); the hub's process spent ${cpu.toFixed(2)} s of CPU,` +
        ` ${((cpu * 1e6) / delays.length).toFixed(1)} µs a frame`,
    );
  };

  // A burst measures throughput (the delay is then mostly queueing); the
  // paced streams offer 10,000 and 30,000 frames/s (1,000 frames a round).
  await run('burst', 'burst 50', 50);
  await run('paced 10k/s', 'paced 30 100', 30);
  await run('paced 30k/s', 'paced 90 33', 90);
  for (const group of groups) group.quit();
  server.stdin.end();
  await new Promise((resolve) => server.on('exit', resolve));
}

if (process.argv[2] === 'client') {
  await clientProcess(process.argv[3], Number(process.argv[4]), Number(process.argv[5]));
} else {
  await leader(process.argv[2], process.argv[3] ?? '4');
}
