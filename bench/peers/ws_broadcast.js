// bench/peers/ws_broadcast.js - the Node.js peer: the broadcast server from the `ws`
// library's documentation, every message to every other open client.
//
//   node ws_broadcast.js PORT [CERT.pem]   (with a certificate: WebSocket over TLS)
//
// One addition a careful user makes: while any client has more than 4 MiB waiting, the
// sender is paused, so a fast sender cannot grow the server's memory without bound.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer, WebSocket } = require('ws');

const port = Number(process.argv[2] || 8081);
const pem = process.argv[3];
const HIGH_WATER = 4 << 20;

const server = pem
  ? https.createServer({ cert: fs.readFileSync(pem), key: fs.readFileSync(pem) })
  : http.createServer();
const wss = new WebSocketServer({ server, perMessageDeflate: false, maxPayload: 1 << 24 });
const paused = new Set();

function resumeAll() {
  for (const client of wss.clients)
    if (client.bufferedAmount > HIGH_WATER) return;
  for (const ws of paused) ws.resume();
  paused.clear();
}

wss.on('connection', (ws) => {
  ws.on('error', () => {});
  ws.on('message', (data, isBinary) => {
    let full = false;
    wss.clients.forEach((client) => {
      if (client !== ws && client.readyState === WebSocket.OPEN) {
        client.send(data, { binary: isBinary }, () => {
          if (paused.size && client.bufferedAmount <= HIGH_WATER) resumeAll();
        });
        if (client.bufferedAmount > HIGH_WATER) full = true;
      }
    });
    if (full && !paused.has(ws)) {
      paused.add(ws);
      ws.pause();
    }
  });
  ws.on('close', () => {
    paused.delete(ws);
    resumeAll();
  });
});

server.listen(port, '127.0.0.1', () => {
  console.log(`ws_broadcast listening on 127.0.0.1:${port}${pem ? ' (TLS)' : ''}`);
});
