// Demo client for the relay: connects over ws:// or wss://, shows what arrives (text as
// text, binary as hex with its length) and sends text or a binary test pattern.
'use strict';

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
let socket = null;

// Served by the relay itself: connect back to where the page came from, wss:// when it
// came over https://. Opened from a file: the fields keep their defaults.
const served = location.protocol === 'http:' || location.protocol === 'https:';
if (served) {
  const secure = location.protocol === 'https:';
  $('scheme').value = secure ? 'wss' : 'ws';
  $('host').value = location.hostname;
  $('port').value = location.port || (secure ? '443' : '80');
}
for (const key of ['scheme', 'host', 'port']) {
  if (params.has(key)) $(key).value = params.get(key);
}

function stamp() {
  return new Date().toTimeString().slice(0, 8);
}

function log(kind, text, detail) {
  const entry = document.createElement('div');
  entry.className = 'entry ' + kind;
  const time = document.createElement('time');
  time.textContent = stamp();
  entry.append(time);
  if (detail) {
    const label = document.createElement('span');
    label.className = 'kind';
    label.textContent = detail;
    entry.append(label);
  }
  entry.append(document.createTextNode(text));
  const view = $('log');
  view.append(entry);
  view.scrollTop = view.scrollHeight;
}

function hex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(' ');
}

function setStatus(text, state) {
  const status = $('status');
  status.textContent = text;
  status.className = 'status ' + state;
  const open = state === 'open';
  for (const id of ['text', 'send-button', 'binary-button']) $(id).disabled = !open;
  $('connect-button').textContent = open || state === 'connecting' ? 'Disconnect' : 'Connect';
}

function connect() {
  const url = `${$('scheme').value}://${$('host').value.trim()}:${$('port').value.trim()}/`;
  setStatus('connecting to ' + url, 'connecting');
  try {
    socket = new WebSocket(url);
  } catch (err) {
    setStatus('invalid address: ' + err.message, 'error');
    return;
  }
  socket.binaryType = 'arraybuffer';
  socket.onopen = () => {
    setStatus('connected to ' + url, 'open');
    log('info', 'connected to ' + url);
  };
  socket.onmessage = (event) => {
    if (typeof event.data === 'string') {
      log('in', event.data, 'text');
      return;
    }
    const bytes = new Uint8Array(event.data);
    log('in', hex(bytes), `binary, ${bytes.length} bytes:`);
  };
  socket.onerror = () => log('info', 'connection error (is the relay running, and is its certificate accepted for wss?)');
  socket.onclose = (event) => {
    setStatus(`closed (code ${event.code})`, event.wasClean ? 'closed' : 'error');
    log('info', `connection closed, code ${event.code}`);
    socket = null;
  };
}

$('connect').addEventListener('submit', (event) => {
  event.preventDefault();
  if (socket) {
    socket.close();
    return;
  }
  connect();
});

$('send').addEventListener('submit', (event) => {
  event.preventDefault();
  const text = $('text').value;
  if (!socket || socket.readyState !== WebSocket.OPEN || text === '') return;
  socket.send(text);
  log('out', text, 'text');
  $('text').value = '';
});

$('binary-button').addEventListener('click', () => {
  if (!socket || socket.readyState !== WebSocket.OPEN) return;
  const pattern = new Uint8Array(256).map((_, i) => i);
  socket.send(pattern);
  log('out', `0x00 .. 0xff`, `binary, ${pattern.length} bytes:`);
});

if (params.get('connect') === '1' || (served && params.get('connect') !== '0')) connect();
