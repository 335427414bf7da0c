// Opens Socket.IO connections the way the page does (reconnecting on its own)
// and reports each connect and disconnect as a JSON line, so a test sees
// whether a connection the service ended comes back.
//
// Usage: node notify_goodbye.js '<plan JSON>'
//   plan.url      "http://127.0.0.1:<port>"
//   plan.tokens   one entry per connection: a token or null
//   plan.watchMs  how long to watch after the last connection first joined
//
// Lines written: {"client": i, "event": "connect" | "disconnect", "reason": ...};
// {"ready": true} once each has joined once; {"done": true} at the end.
'use strict';
const path = require('path');

const plan = JSON.parse(process.argv[2]);
const io = require(path.join(process.env.KELVO_SOURCE_DIR, 'frontend/node_modules/socket.io-client'));

let joined = 0;
const sockets = plan.tokens.map((token, client) => {
  // The page's own options (frontend/src/services/socket.js).
  const options = {
    path: '/socket.go',
    transports: ['websocket'],
    forceNew: true,
    reconnection: true,
    reconnectionAttempts: Infinity,
    reconnectionDelay: 1000,
    reconnectionDelayMax: 5000,
    randomizationFactor: 0.5,
    timeout: 20000,
  };
  if (token !== null) options.query = { token };
  const socket = io(plan.url, options);
  let first = true;
  socket.on('connect', () => {
    console.log(JSON.stringify({ client, event: 'connect' }));
    if (first) {
      first = false;
      joined += 1;
      if (joined === plan.tokens.length) {
        console.log(JSON.stringify({ ready: true }));
        setTimeout(() => {
          console.log(JSON.stringify({ done: true }));
          for (const s of sockets) s.close();
          process.exit(0);
        }, plan.watchMs);
      }
    }
  });
  socket.on('disconnect', (reason) => console.log(JSON.stringify({ client, event: 'disconnect', reason })));
  return socket;
});
