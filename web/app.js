// Demo client for the relay: connects back over ws:// or wss://, sends each message as a
// line, shows what the other clients send (text as text, bytes that are not UTF-8 as hex
// with their length) and reconnects with back-off when the connection ends.
'use strict';

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);

// After a lost connection the next attempt waits this long, twice as long after each
// failure up to the most, and the first wait again once a connection has opened.
const RETRY_FIRST_MS = 500;
const RETRY_MOST_MS = 10000;

let socket = null;
let wanted = false;       // the user asked for a connection and has not pressed Disconnect
let retry_timer = 0;
let retry_ms = RETRY_FIRST_MS;
let opened_once = false;  // a connection of this page has opened: later failures are worth retrying

// Served by the relay itself: connect back to where the page came from, wss:// when it
// came over https://. Opened from a file (origin "null"): the fields keep their defaults,
// and a relay lets such a page in only with --allow-origin null.
const served = location.protocol === 'http:' || location.protocol === 'https:';
if (served) {
  const secure = location.protocol === 'https:';
  $('scheme').value = secure ? 'wss' : 'ws';
  $('host').value = location.hostname.replace(/^\[(.*)\]$/, '$1');
  $('port').value = location.port || (secure ? '443' : '80');
}
for (const key of ['scheme', 'host', 'port']) {
  if (params.has(key)) $(key).value = params.get(key);
}

// The relay the fields name: its WebSocket address and the address of the page it serves.
function target() {
  const scheme = $('scheme').value;
  const host = $('host').value.trim();
  const port = $('port').value.trim();
  const authority = `${host.includes(':') && !host.startsWith('[') ? `[${host}]` : host}:${port}`;
  return {
    scheme, host, port,
    url: `${scheme}://${authority}/`,
    page: `${scheme === 'wss' ? 'https' : 'http'}://${authority}/`,
  };
}

// The address options that reopen the page on the relay the fields name.
function show_hint() {
  const { scheme, host, port } = target();
  const query = new URLSearchParams({ scheme, host, port, connect: '1' });
  const code = Object.assign(document.createElement('code'), { textContent: '?' + query });
  $('hint').replaceChildren('Options in the address: ', code);
}

function stamp() {
  return new Date().toTimeString().slice(0, 8);
}

// One trailing line end belongs to the line, not to what it says.
function without_line_end(text) {
  return text.replace(/\r?\n$/, '');
}

// Adds an entry to the log. who is "you", "other" or "info"; detail labels binary payloads.
// The message sits in its own element with dir="auto", so Arabic or Hebrew lays out right
// to left whatever the page's direction.
function log(who, text, detail) {
  const entry = document.createElement('div');
  entry.className = 'entry ' + who;
  const meta = document.createElement('span');
  meta.className = 'meta';
  const time = document.createElement('time');
  time.textContent = stamp();
  meta.append(time);
  if (who !== 'info') {
    const label = document.createElement('span');
    label.className = 'who';
    label.textContent = who;
    meta.append(label);
  }
  if (detail) {
    const label = document.createElement('span');
    label.className = 'kind';
    label.textContent = detail;
    meta.append(label);
  }
  const body = document.createElement('div');
  body.className = 'text';
  body.dir = 'auto';
  entry.raw = text;
  body.textContent = without_line_end(text);
  entry.append(meta, body);
  const view = $('log');
  const at_end = view.scrollTop + view.clientHeight >= view.scrollHeight - 4;
  view.append(entry);
  if (at_end) view.scrollTop = view.scrollHeight;
  return entry;
}

// Text that continues an entry: the rest of a character cut across two frames and what
// follows it.
function extend(entry, text) {
  entry.raw += text;
  entry.querySelector('.text').textContent = without_line_end(entry.raw);
}

function hex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(' ');
}

// Bytes at the end of a valid UTF-8 sequence that start a character still missing its
// last bytes: 0 to 3.
function open_tail(bytes) {
  for (let back = 1; back <= Math.min(4, bytes.length); back++) {
    const b = bytes[bytes.length - back];
    if ((b & 0xc0) === 0x80) continue;
    const length = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

// The binary frames of one connection, read as one UTF-8 stream. The relay frames a raw
// client's bytes as they were read, and a read may end inside a character: that frame is
// binary, and so is the next one, which starts with the character's last bytes. The
// decoder keeps the cut start of a character until the next frame completes it.
function utf8_stream() {
  return {
    decoder: new TextDecoder('utf-8', { fatal: true }),
    held: new Uint8Array(0), // the bytes the decoder keeps, shown as hex if they never complete
    entry: null,             // the entry whose last character the held bytes begin
  };
}

function show_binary(stream, bytes) {
  const all = new Uint8Array(stream.held.length + bytes.length);
  all.set(stream.held);
  all.set(bytes, stream.held.length);
  let text;
  try {
    text = stream.decoder.decode(bytes, { stream: true });
  } catch {
    // Not UTF-8: shown as bytes, with the held ones; the next frame starts a new stream.
    Object.assign(stream, utf8_stream());
    log('other', hex(all), `binary, ${all.length} bytes:`);
    return;
  }
  stream.held = all.slice(all.length - open_tail(all));
  if (stream.entry) extend(stream.entry, text);
  else if (text) stream.entry = log('other', text);
  if (stream.held.length === 0) stream.entry = null;
}

function set_status(text, state) {
  const status = $('status');
  status.textContent = text;
  status.className = 'status ' + state;
  const open = state === 'open';
  for (const id of ['text', 'send-button', 'binary-button']) $(id).disabled = !open;
  $('connect-button').textContent = wanted ? 'Disconnect' : 'Connect';
}

// Why a connection that opened has ended.
function close_reason(event) {
  if (event.code === 1001) return `the relay is stopping (close code 1001)`;
  if (event.code === 1006) return `the connection was lost (code 1006)`;
  return `the relay closed the connection (code ${event.code}${event.reason ? ': ' + event.reason : ''})`;
}

// Why a connection did not open. The browser does not tell a refusal from a relay that
// is not there, so this names what can be told from the page itself.
function failure_reason(relay) {
  if (!served) {
    return `could not connect to ${relay.url}: a page opened from a file is let in only by a ` +
           `relay started with --allow-origin null; open this page from the relay itself: ${relay.page}`;
  }
  const here = relay.page === `${location.protocol}//${location.host}/`;
  if (here) return `cannot reach the relay at ${relay.url}`;
  return `cannot reach ${relay.url}; a relay lets in only the pages it serves itself unless ` +
         `started with --allow-origin${relay.scheme === 'wss' ? ', and wss:// needs its certificate accepted' : ''}`;
}

function seconds(ms) {
  return `${ms / 1000} s`;
}

function connect() {
  clearTimeout(retry_timer);
  retry_timer = 0;
  wanted = true;
  const relay = target();
  show_hint();
  set_status('connecting to ' + relay.url, 'connecting');
  let ws;
  try {
    ws = new WebSocket(relay.url);
  } catch (err) {
    wanted = false;
    set_status('invalid address: ' + err.message, 'error');
    return;
  }
  socket = ws;
  ws.binaryType = 'arraybuffer';
  const stream = utf8_stream();
  let opened = false;
  ws.onopen = () => {
    opened = true;
    retry_ms = RETRY_FIRST_MS;
    log('info', (opened_once ? 'connected again to ' : 'connected to ') + relay.url);
    opened_once = true;
    set_status('connected to ' + relay.url, 'open');
  };
  ws.onmessage = (event) => {
    if (typeof event.data === 'string') log('other', event.data);
    else show_binary(stream, new Uint8Array(event.data));
  };
  ws.onclose = (event) => {
    if (socket !== ws) return;
    socket = null;
    if (!wanted) {
      log('info', 'disconnected');
      set_status('not connected', 'closed');
      return;
    }
    const why = opened ? close_reason(event) : failure_reason(relay);
    if (!served && !opened_once) {
      // Nothing here will change by trying again: the page has to come from the relay.
      wanted = false;
      log('info', why);
      set_status(why, 'error');
      return;
    }
    const wait = retry_ms;
    retry_ms = Math.min(retry_ms * 2, RETRY_MOST_MS);
    log('info', `${why}; reconnecting in ${seconds(wait)}`);
    set_status(`${why}; reconnecting in ${seconds(wait)}`, 'retrying');
    retry_timer = setTimeout(connect, wait);
  };
}

function disconnect() {
  wanted = false;
  clearTimeout(retry_timer);
  retry_timer = 0;
  if (socket) {
    socket.close();
    set_status('closing', 'closed');
    return;
  }
  set_status('not connected', 'closed');
}

$('connect').addEventListener('submit', (event) => {
  event.preventDefault();
  if (wanted) disconnect();
  else connect();
});

for (const key of ['scheme', 'host', 'port']) $(key).addEventListener('change', show_hint);

// Each message goes out as one line, so raw clients such as nc see lines.
$('send').addEventListener('submit', (event) => {
  event.preventDefault();
  const text = $('text').value;
  if (!socket || socket.readyState !== WebSocket.OPEN || text === '') return;
  socket.send(text + '\n');
  log('you', text);
  $('text').value = '';
});

$('binary-button').addEventListener('click', () => {
  if (!socket || socket.readyState !== WebSocket.OPEN) return;
  const pattern = new Uint8Array(256).map((_, i) => i);
  socket.send(pattern);
  log('you', '0x00 .. 0xff', `binary, ${pattern.length} bytes:`);
});

show_hint();
if (params.get('connect') === '1' || (served && params.get('connect') !== '0')) connect();
