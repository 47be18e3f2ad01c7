// Node's ws client against the relay, exchanging text and binary messages with a raw TCP
// client and with a Python websockets client.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import WebSocket from 'ws';
import { Relay, rawClient, waitFor } from './harness.mjs';

const PACKET = 4096;  // the relay's default packet length: one read is at most PACKET - 1 bytes
const PYTHON = process.env.POLYRELAY_PYTHON || '/usr/bin/python3';
let relay;

before(async () => {
  relay = await new Relay().start();
});

after(async () => {
  await relay.stop();
});

function pattern(n, seed = 0) {
  return Buffer.from(Array.from({ length: n }, (_, i) => (i * 31 + seed) & 0xff));
}

async function nodeClient() {
  const ws = new WebSocket(`ws://127.0.0.1:${relay.port}/`);
  ws.messages = [];
  ws.on('message', (data, isBinary) => ws.messages.push({ data: Buffer.from(data), isBinary }));
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  return ws;
}

// A Python websockets client run as a child process, talking hex over stdin/stdout.
async function pythonClient() {
  const script = path.join(import.meta.dirname, 'py_ws_peer.py');
  const proc = spawn(PYTHON, [script, `ws://127.0.0.1:${relay.port}/`]);
  const peer = { proc, messages: [], buffered: '' };
  proc.stdout.on('data', (chunk) => {
    peer.buffered += chunk;
    let nl;
    while ((nl = peer.buffered.indexOf('\n')) >= 0) {
      const line = peer.buffered.slice(0, nl);
      peer.buffered = peer.buffered.slice(nl + 1);
      if (line === 'open') peer.open = true;
      const [kind, hex] = line.split(' ');
      if (kind === 'text' || kind === 'binary')
        peer.messages.push({ data: Buffer.from(hex || '', 'hex'), isBinary: kind === 'binary' });
    }
  });
  peer.send = (data, binary) => proc.stdin.write(`${binary ? 'binary' : 'text'} ${data.toString('hex')}\n`);
  peer.close = () => proc.kill('SIGTERM');
  await waitFor(() => peer.open, 'the python client to open');
  return peer;
}

// Everything a WebSocket receiver got, joined: a block relay may deliver one message as
// several frames when it is larger than one read.
function joined(messages) {
  return Buffer.concat(messages.map((m) => m.data));
}

const cases = [
  // what, payload, sent as binary, what the receiver should see as its frame kind
  ['short text', Buffer.from('hello, relay'), false, false],
  ['binary pattern', pattern(256), true, true],
  ['largest message one read holds', pattern(PACKET - 15, 7), true, true],
];

for (const [what, payload, binary, expectBinary] of cases) {
  test(`node ws -> raw and python: ${what}`, async () => {
    const node = await nodeClient();
    const raw = await rawClient(relay.port);
    const py = await pythonClient();
    await new Promise((r) => setTimeout(r, 1200));  // the silent raw client is labelled after two peeks
    node.send(payload, { binary });
    await waitFor(() => raw.received.length >= payload.length, 'the raw client');
    await waitFor(() => joined(py.messages).length >= payload.length, 'the python client');
    assert.deepEqual(raw.received, payload);
    assert.deepEqual(joined(py.messages), payload);
    assert.equal(py.messages[0].isBinary, expectBinary);
    node.close();
    raw.destroy();
    py.close();
  });

  test(`python -> node ws: ${what}`, async () => {
    const node = await nodeClient();
    const py = await pythonClient();
    await new Promise((r) => setTimeout(r, 100));
    py.send(payload, binary);
    await waitFor(() => joined(node.messages).length >= payload.length, 'the node client');
    assert.deepEqual(joined(node.messages), payload);
    assert.equal(node.messages[0].isBinary, expectBinary);
    node.close();
    py.close();
  });
}

const RAW_READ = 65536;  // a relaying raw client is read at most this much at a time
for (const size of [RAW_READ + 1, 2 * RAW_READ + 1000]) {
  test(`raw -> node ws: ${size} bytes arrive whole, as several relayed blocks`, async () => {
    const node = await nodeClient();
    const raw = await rawClient(relay.port);
    const payload = Buffer.from('x'.repeat(size));
    await new Promise((r) => setTimeout(r, 100));
    raw.write(payload);
    await waitFor(() => joined(node.messages).length >= size, 'the node client');
    assert.deepEqual(joined(node.messages), payload);
    assert.ok(node.messages.length >= 2, 'one read holds at most 64 KiB');
    for (const m of node.messages) assert.ok(m.data.length <= RAW_READ);
    node.close();
    raw.destroy();
  });
}
