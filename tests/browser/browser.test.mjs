// The demo page in headless Chromium, loaded from the relay itself over http:// and
// https:// (development certificate): it connects back to where it came from, ws:// or
// wss://, and exchanges lines both ways with a raw TCP client; bytes that are not UTF-8
// are shown as hex, text cut inside a character by the relay's reads as text, right to
// left scripts right to left, and two pages talk, each marking its own messages. The page
// reconnects when the relay comes back. Loading the page must never make the browser a
// relay client. The page opened from disk (origin null) gets in only where the relay is
// told to allow it, and says how to open it otherwise.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { Relay, rawClient, waitFor, SOURCE, TIME_SCALE } from './harness.mjs';

let browser;
let relay;

before(async () => {
  // The default origin policy: the page the relay serves itself is let in.
  relay = await new Relay().start();
  // Playwright starts the browser with a fresh, temporary user-data directory of its own.
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
           '--ignore-certificate-errors'],
  });
});

after(async () => {
  await browser?.close();
  await relay.stop();
});

// Opens the page the relay serves: over https:// for wss, http:// for ws. Waits until the
// page has connected back to the same address and the relay has labelled the connection.
async function openDemo(scheme, on = relay) {
  const label = scheme === 'wss' ? 'WSS' : 'WS';
  const before = on.labels(label);
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  const origin = `${scheme === 'wss' ? 'https' : 'http'}://127.0.0.1:${on.port}`;
  const response = await page.goto(`${origin}/`);
  assert.equal(response.status(), 200);
  await page.locator('#status.open').waitFor({ timeout: 5000 * TIME_SCALE });
  assert.equal(await page.locator('#status').innerText(),
               `connected to ${scheme}://127.0.0.1:${on.port}/`);
  // The hint names the relay the page came from, not a default port.
  assert.match(await page.locator('#hint').innerText(),
               new RegExp(`\\?scheme=${scheme}&host=127\\.0\\.0\\.1&port=${on.port}&connect=1$`));
  await on.waitLabels(label, before + 1);
  return page;
}

function logText(page) {
  return page.locator('#log').innerText();
}

async function sendText(page, text) {
  await page.fill('#text', text);
  await page.press('#text', 'Enter');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The sender label and shown text of each message entry, oldest first.
function messages(page) {
  return page.locator('.entry.you, .entry.other').evaluateAll((entries) => entries.map((e) => ({
    who: e.querySelector('.who').textContent,
    text: e.querySelector('.text').textContent,
    binary: e.querySelector('.kind') !== null,
  })));
}

// Waits until the page shows count messages from others and returns the last one.
async function lastFromOther(page, count) {
  await page.locator('.entry.other').nth(count - 1).waitFor({ timeout: 5000 * TIME_SCALE });
  const shown = (await messages(page)).filter((m) => m.who === 'other');
  assert.equal(shown.length, count);
  return shown[count - 1];
}

for (const scheme of ['ws', 'wss']) {
  test(`demo page loaded from the relay connects back over ${scheme}:// and exchanges text with a raw client`, async () => {
    // The raw client relays before the page loads: the page's own HTTP requests (the page,
    // its script and style, the favicon) must not reach it, only what the page sends.
    const rawBefore = relay.labels('RAW');
    const raw = await rawClient(relay.port);
    await relay.waitLabels('RAW', rawBefore + 1);
    const page = await openDemo(scheme);
    raw.write('hello from netcat\n');
    await page.getByText('hello from netcat').waitFor({ timeout: 5000 * TIME_SCALE });

    await sendText(page, `hello from ${scheme} browser`);
    await waitFor(() => raw.received.toString().includes(`hello from ${scheme} browser`), 'the page text at the raw client');
    // One line, so nc shows it as one.
    await sleep(100);
    assert.equal(raw.received.toString(), `hello from ${scheme} browser\n`);

    if (scheme === 'ws' && process.env.SCREENSHOT_DIR) {
      mkdirSync(process.env.SCREENSHOT_DIR, { recursive: true });
      await page.setViewportSize({ width: 900, height: 560 });
      await page.screenshot({ path: path.join(process.env.SCREENSHOT_DIR, 'demo.png') });
    }
    raw.destroy();
    await page.context().close();
  });
}

test('binary from a raw client is shown as hex, and text after it as text', async () => {
  const page = await openDemo('ws');
  const rawBefore = relay.labels('RAW');
  const raw = await rawClient(relay.port);
  raw.write(Buffer.from('plain text first'));
  await relay.waitLabels('RAW', rawBefore + 1);
  await page.getByText('plain text first').waitFor({ timeout: 5000 * TIME_SCALE });
  raw.write(Buffer.from([0x41, 0xff, 0x00, 0x7f]));
  await page.getByText('binary, 4 bytes:').waitFor({ timeout: 5000 * TIME_SCALE });
  assert.match(await logText(page), /41 ff 00 7f/);
  // Each frame is judged on its own: text after a binary payload is text again, and so
  // are Arabic and emoji.
  await new Promise((r) => setTimeout(r, 100));
  raw.write(Buffer.from('AB \u0645\u0631\u062d\u0628\u0627 \u{1F44D}'));
  await page.getByText('AB \u0645\u0631\u062d\u0628\u0627 \u{1F44D}').waitFor({ timeout: 5000 * TIME_SCALE });
  raw.destroy();
  await page.context().close();
});

test('two pages talk through the relay: each marks its own messages, a raw client gets lines', async () => {
  const first = await openDemo('ws');
  const second = await openDemo('wss');
  const rawBefore = relay.labels('RAW');
  const raw = await rawClient(relay.port);
  await relay.waitLabels('RAW', rawBefore + 1);
  await sendText(first, 'ping from the first page');
  await waitFor(() => raw.received.length >= 25, 'the line at the raw client');
  assert.equal(raw.received.toString(), 'ping from the first page\n');
  // The receiving page shows the message without the line end it travelled with.
  assert.deepEqual(await lastFromOther(second, 1),
                   { who: 'other', text: 'ping from the first page', binary: false });
  await sendText(second, 'pong from the second page');
  assert.deepEqual(await lastFromOther(first, 1),
                   { who: 'other', text: 'pong from the second page', binary: false });
  assert.deepEqual((await messages(first)).map((m) => [m.who, m.text]),
                   [['you', 'ping from the first page'], ['other', 'pong from the second page']]);
  // Mine and theirs look different, not only by their label.
  const look = (selector) => first.locator(selector).first().evaluate((e) => {
    const style = getComputedStyle(e);
    return `${style.borderLeftColor} ${style.backgroundColor}`;
  });
  assert.notEqual(await look('.entry.you'), await look('.entry.other'));

  await second.click('#binary-button');
  await first.getByText('binary, 256 bytes:').waitFor({ timeout: 5000 * TIME_SCALE });
  assert.match(await logText(first), /00 01 02 03 .* fe ff/);
  raw.destroy();
  await first.context().close();
  await second.context().close();
});

test('what a raw client sends is shown without one line end', async () => {
  const page = await openDemo('ws');
  const rawBefore = relay.labels('RAW');
  const raw = await rawClient(relay.port);
  await relay.waitLabels('RAW', rawBefore + 1);
  const cases = [
    ['a line\n', 'a line'],
    ['a line from windows\r\n', 'a line from windows'],
    ['a blank line after\n\n', 'a blank line after\n'],
    ['no line end', 'no line end'],
  ];
  for (const [i, [sent, shown]] of cases.entries()) {
    raw.write(sent);
    assert.equal((await lastFromOther(page, i + 1)).text, shown, JSON.stringify(sent));
  }
  raw.destroy();
  await page.context().close();
});

test('UTF-8 text that the relay reads in pieces cut inside a character is shown as text', async () => {
  const page = await openDemo('ws');
  const rawBefore = relay.labels('RAW');
  const raw = await rawClient(relay.port);
  await relay.waitLabels('RAW', rawBefore + 1);
  // Each piece is written alone and read alone. The relay keeps the start of a cut
  // character for a few milliseconds, then sends it alone; whatever the frames, the page
  // shows the text as text, never as hex.
  const text = 'AB \u0645\u0631\u062d\u0628\u0627 \u{1F44D} ok';
  const bytes = Buffer.from(text);
  const cases = [
    ['inside an Arabic letter', [4]],
    ['inside an emoji, twice', [15, 16]],
    ['inside an emoji and an Arabic letter', [8, 17]],
  ];
  for (const [what, cuts] of cases) {
    const before = (await messages(page)).filter((m) => m.who === 'other').length;
    let start = 0;
    for (const cut of [...cuts, bytes.length]) {
      raw.write(bytes.subarray(start, cut));
      start = cut;
      await sleep(150);
    }
    let shown = [];
    for (let tries = 0; tries < 50; tries++) {
      shown = (await messages(page)).filter((m) => m.who === 'other').slice(before);
      if (shown.map((m) => m.text).join('') === text) break;
      await sleep(100);
    }
    assert.equal(shown.map((m) => m.text).join(''), text, what);
    assert.ok(shown.every((m) => !m.binary), `${what}: shown as hex`);
  }
  // Bytes that are not UTF-8 after the held start of a character: all of them as hex.
  raw.write(Buffer.from([0x41, 0xd9]));
  await sleep(150);
  raw.write(Buffer.from([0xff, 0x42]));
  await page.getByText('binary, 3 bytes:').waitFor({ timeout: 5000 * TIME_SCALE });
  assert.match(await logText(page), /d9 ff 42/);
  raw.destroy();
  await page.context().close();
});

test('right to left text is laid out right to left and wraps between words', async () => {
  const page = await openDemo('ws');
  await page.setViewportSize({ width: 360, height: 640 });
  const rawBefore = relay.labels('RAW');
  const raw = await rawClient(relay.port);
  await relay.waitLabels('RAW', rawBefore + 1);
  const arabic = Array(12).fill('\u0627\u0644\u0645\u0633\u062a\u0634\u0641\u064a\u0627\u062a').join(' ');
  const cases = [
    [arabic, 'rtl'],
    ['\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd, hello', 'rtl'],
    [Array(12).fill('hospitals').join(' '), 'ltr'],
  ];
  for (const [i, [text, direction]] of cases.entries()) {
    raw.write(text + '\n');
    await lastFromOther(page, i + 1);
    const seen = await page.locator('.entry.other .text').nth(i).evaluate((e) => {
      const node = e.firstChild;
      const lines = new Set();
      let cutWords = 0;
      for (const word of node.textContent.matchAll(/\S+/g)) {
        const range = document.createRange();
        range.setStart(node, word.index);
        range.setEnd(node, word.index + word[0].length);
        const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
        tops.forEach((top) => lines.add(top));
        if (tops.size > 1) cutWords++;
      }
      const style = getComputedStyle(e);
      return { dir: e.dir, direction: style.direction, wordBreak: style.wordBreak, lines: lines.size, cutWords };
    });
    assert.equal(seen.dir, 'auto');
    assert.equal(seen.direction, direction, text);
    assert.notEqual(seen.wordBreak, 'break-all');
    assert.equal(seen.cutWords, 0, `words cut across lines: ${text}`);
    if (text.length > 100) assert.ok(seen.lines > 1, 'the long text wraps at this width');
  }
  // A string with no place to break is cut anywhere rather than run out of the log.
  raw.write('x'.repeat(400) + '\n');
  await lastFromOther(page, cases.length + 1);
  const overflow = await page.locator('.entry.other .text').last().evaluate(
    (e) => e.getBoundingClientRect().right - document.getElementById('log').getBoundingClientRect().right);
  assert.ok(overflow <= 0, `the unbroken string runs ${overflow}px out of the log`);
  raw.destroy();
  await page.context().close();
});

test('the page reconnects with back-off when the relay stops and comes back on its port', async () => {
  let own = await new Relay().start();
  const port = own.port;
  try {
    const page = await openDemo('ws', own);
    const status = () => page.locator('#status').innerText();
    await own.stop();  // SIGTERM to the relay this test started: it says goodbye with 1001
    const log = page.locator('#log');
    await log.getByText('the relay is stopping (close code 1001); reconnecting in 0.5 s').waitFor({ timeout: 5000 * TIME_SCALE });
    // Nothing listens: each failed attempt doubles the wait.
    await log.getByText(`cannot reach the relay at ws://127.0.0.1:${port}/; reconnecting in 2 s`)
      .waitFor({ timeout: 5000 * TIME_SCALE });
    assert.match(await logText(page), /reconnecting in 0\.5 s[^]*reconnecting in 1 s[^]*reconnecting in 2 s/);
    assert.match(await status(), /reconnecting in/);
    assert.ok(await page.locator('#text').isDisabled());

    own = await new Relay().start(port);
    await page.locator('#status.open').waitFor({ timeout: 15000 * TIME_SCALE });
    assert.equal(await status(), `connected to ws://127.0.0.1:${port}/`);
    await log.getByText(`connected again to ws://127.0.0.1:${port}/`).waitFor({ timeout: 1000 * TIME_SCALE });
    await own.waitLabels('WS', 1);
    const raw = await rawClient(port);
    await own.waitLabels('RAW', 1);
    await sendText(page, 'after the restart');
    await waitFor(() => raw.received.toString() === 'after the restart\n', 'the line at the raw client');
    raw.destroy();

    // A connection that opened starts the back-off over.
    await own.stop();
    own = null;
    await page.locator('#status', { hasText: /1001\); reconnecting in 0\.5 s$/ }).waitFor({ timeout: 5000 * TIME_SCALE });
    await page.context().close();
  } finally {
    await own?.stop();
  }
});

test('the page opened from disk is refused by default and let in with --allow-origin null', async () => {
  const page = pathToFileURL(path.join(SOURCE, 'web/index.html')).href;
  const open = async (port) => {
    const context = await browser.newContext();
    const tab = await context.newPage();
    await tab.goto(`${page}?scheme=ws&host=127.0.0.1&port=${port}&connect=1`);
    return tab;
  };
  const refusal = /^!! SYN from .* WS: 403 origin null is not allowed \(--allow-origin\)$/;
  relay.expectError(refusal);
  const refused = await open(relay.port);
  await refused.locator('#status.error').waitFor({ timeout: 5000 * TIME_SCALE });
  assert.match(await refused.locator('#status').innerText(),
               new RegExp(`open this page from the relay itself: http://127\\.0\\.0\\.1:${relay.port}/$`));
  await waitFor(() => relay.stderr.split('\n').some((line) => refusal.test(line)), 'the refusal line');
  await refused.context().close();

  const allowing = await new Relay(['--allow-origin', 'null']).start();
  try {
    const tab = await open(allowing.port);
    await tab.locator('#status.open').waitFor({ timeout: 5000 * TIME_SCALE });
    await allowing.waitLabels('WS', 1);
    const raw = await rawClient(allowing.port);
    await allowing.waitLabels('RAW', 1);
    await sendText(tab, 'from a file page');
    await waitFor(() => raw.received.toString() === 'from a file page\n', 'the line at the raw client');
    raw.destroy();
    await tab.context().close();
  } finally {
    await allowing.stop();
  }
});

// Two pages each open a WebSocket of their own to the relay (the page's origin is let in):
// what one sends, the other receives message by message, as the browser delivers them.
async function socketPage(scheme) {
  const page = await openDemo(scheme);
  await page.evaluate((url) => new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    window.received = [];
    ws.binaryType = 'arraybuffer';
    ws.onmessage = (e) => window.received.push(typeof e.data === 'string' ? e.data.length : -e.data.byteLength);
    ws.onopen = () => { window.socket = ws; resolve(); };
    ws.onerror = () => reject(new Error('no connection'));
  }), `${scheme}://127.0.0.1:${relay.port}/`);
  return page;
}

test('messages between two browsers arrive whole: 1 MiB, empty, and 3 MiB in pieces of at most 1 MiB', async () => {
  const sender = await socketPage('ws');
  const receiver = await socketPage('ws');
  // Each page's own WebSocket also receives what the other page's demo socket sends; the
  // demo sockets send nothing here. Text lengths count UTF-16 units: ASCII only.
  await sender.evaluate(() => {
    window.socket.send('a'.repeat(1 << 20));
    window.socket.send('');
    window.socket.send('b'.repeat(3 << 20));
  });
  let got = [];
  for (let tries = 0; tries < 100; tries++) {
    got = await receiver.evaluate(() => window.received);
    if (got.reduce((n, x) => n + Math.abs(x), 0) >= (4 << 20)) break;
    await sleep(100);
  }
  assert.deepEqual(got, [1 << 20, 0, 1 << 20, 1 << 20, 1 << 20]);
  await sender.context().close();
  await receiver.context().close();
});
