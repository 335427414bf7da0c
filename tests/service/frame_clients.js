// Opens Socket.IO connections with the page's own socket.io-client, each to
// the service instance and with the sign-in token its plan entry names, and
// reports every frame each connection receives.
//
// Usage: node frame_clients.js '<plan JSON>'
//   plan.clients   [{"name": "alice@b", "url": "http://127.0.0.1:<port>", "token": "..."}, ...]
//
// Lines written on standard output, one JSON object each:
//   {"ready": true}                       once every connection has joined
//   {"client": "<name>", "frame": "..."}  for each frame, as received
//   {"client": "<name>", "error": "..."}  for a connection that fails or drops
'use strict';
const path = require('path');

const plan = JSON.parse(process.argv[2]);
const io = require(path.join(process.env.KELVO_SOURCE_DIR, 'frontend/node_modules/socket.io-client'));

let joined = 0;
let announced = false;
for (const client of plan.clients) {
  const socket = io(client.url, {
    path: '/socket.go',
    transports: ['websocket'],
    forceNew: true,
    reconnection: false, // a dropped connection must show, not heal
    query: { token: client.token },
  });
  let connected = false;
  socket.on('connect', () => {
    if (connected) return;
    connected = true;
    joined += 1;
    if (!announced && joined === plan.clients.length) {
      announced = true;
      console.log(JSON.stringify({ ready: true }));
    }
  });
  socket.on('/inform', (payload) => console.log(JSON.stringify({ client: client.name, frame: payload })));
  socket.on('disconnect', (reason) => console.log(JSON.stringify({ client: client.name, error: 'disconnect: ' + reason })));
  socket.on('connect_error', (error) => console.log(JSON.stringify({ client: client.name, error: String(error) })));
}
