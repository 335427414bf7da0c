// Opens many Socket.IO connections with the page's own socket.io-client and
// reports, as JSON lines on standard output, what each of them received.
//
// Usage: node notify_clients.js '<plan JSON>'
//   plan.url       "http://127.0.0.1:<port>"
//   plan.clients   [{"token": "t1" | null, "count": 2}, ...]
//   plan.control   the token of one extra connection that receives the sync frames
//   plan.pongs     pongs every connection must see after a sync before it reports
//
// Lines written: {"ready": true} once every connection has joined; then, for
// each frame {"sync": n} the control connection receives, {"report": n,
// "clients": [...]} once every connection has seen `pongs` more pongs. A pong
// answers a ping sent after the sync arrived, and the service writes each
// connection's packets in order, so every frame published before the sync has
// arrived by then. A frame {"exit": true} ends the program.
'use strict';
const path = require('path');

const plan = JSON.parse(process.argv[2]);
const io = require(path.join(process.env.KELVO_SOURCE_DIR, 'frontend/node_modules/socket.io-client'));

function open(token) {
  const record = { token, frames: [], pongs: 0, connects: 0, disconnects: 0, errors: [], sessionIds: [] };
  const options = {
    path: '/socket.go',
    transports: ['websocket'],
    forceNew: true,
    reconnection: false, // a dropped connection must show, not heal
  };
  if (token !== null) options.query = { token };
  const socket = io(plan.url, options);
  socket.on('connect', () => {
    record.connects += 1;
    record.sessionIds.push(socket.io.engine.id);
    maybeReady();
  });
  socket.on('disconnect', (reason) => { record.disconnects += 1; record.errors.push('disconnect: ' + reason); });
  socket.on('connect_error', (error) => record.errors.push('connect_error: ' + String(error)));
  socket.on('pong', () => { record.pongs += 1; checkWaiters(); });
  socket.on('/inform', (payload) => record.frames.push(payload));
  return { socket, record };
}

const connections = [];
for (const group of plan.clients) {
  for (let i = 0; i < group.count; i += 1) connections.push(open(group.token));
}
const control = open(plan.control);
let announced = false;

function maybeReady() {
  if (announced) return;
  if (control.record.connects === 0 || connections.some((c) => c.record.connects === 0)) return;
  announced = true;
  console.log(JSON.stringify({ ready: true }));
}

let waiting = null; // { sync, targets: pong counts to reach }

function checkWaiters() {
  if (!waiting) return;
  if (connections.some((c, i) => c.record.pongs < waiting.targets[i])) return;
  const sync = waiting.sync;
  waiting = null;
  console.log(JSON.stringify({ report: sync, clients: connections.map((c) => c.record) }));
}

control.socket.on('/inform', (payload) => {
  const message = JSON.parse(payload);
  if (message.exit) {
    for (const c of connections) c.socket.close();
    control.socket.close();
    process.exit(0);
  }
  waiting = { sync: message.sync, targets: connections.map((c) => c.record.pongs + plan.pongs) };
  checkWaiters();
});
