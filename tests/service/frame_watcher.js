// One Socket.IO connection as the page opens it, with the page's own
// socket.io-client, printing every frame it receives as a JSON line.
//
// Usage: node frame_watcher.js '{"url": "http://127.0.0.1:<port>", "token": "<sign-in token>"}'
// Lines: {"ready": true} once connected, then {"frame": <the frame's JSON>}
// for each "/inform" event, and {"error": "..."} for a connection problem.
'use strict';
const path = require('path');

const plan = JSON.parse(process.argv[2]);
const io = require(path.join(process.env.KELVO_SOURCE_DIR, 'frontend/node_modules/socket.io-client'));

const socket = io(plan.url, {
  path: '/socket.go',
  transports: ['websocket'],
  forceNew: true,
  reconnection: false,
  query: { token: plan.token },
});
socket.on('connect', () => console.log(JSON.stringify({ ready: true })));
socket.on('/inform', (payload) => {
  let frame = payload;
  try {
    frame = JSON.parse(payload);
  } catch (error) {
    // printed as the text it was
  }
  console.log(JSON.stringify({ frame }));
});
socket.on('connect_error', (error) => console.log(JSON.stringify({ error: 'connect_error: ' + String(error) })));
socket.on('disconnect', (reason) => console.log(JSON.stringify({ error: 'disconnect: ' + reason })));
