// The demo page in headless Chromium, loaded from the relay itself over http:// and
// https:// (development certificate): it connects back to where it came from, ws:// or
// wss://, and exchanges text both ways with a raw TCP client; binary is shown as hex, and
// two pages talk. Loading the page must never make the browser a relay client. The page
// opened from disk (origin null) gets in only where the relay is told to allow it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { Relay, rawClient, waitFor, SOURCE } from './harness.mjs';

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
async function openDemo(scheme) {
  const label = scheme === 'wss' ? 'WSS' : 'WS';
  const before = relay.labels(label);
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  const origin = `${scheme === 'wss' ? 'https' : 'http'}://127.0.0.1:${relay.port}`;
  const response = await page.goto(`${origin}/`);
  assert.equal(response.status(), 200);
  await page.locator('#status.open').waitFor({ timeout: 5000 });
  assert.equal(await page.locator('#status').innerText(),
               `connected to ${scheme}://127.0.0.1:${relay.port}/`);
  await relay.waitLabels(label, before + 1);
  return page;
}

function logText(page) {
  return page.locator('#log').innerText();
}

async function sendText(page, text) {
  await page.fill('#text', text);
  await page.press('#text', 'Enter');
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
    await page.getByText('hello from netcat').waitFor({ timeout: 5000 });

    await sendText(page, `hello from ${scheme} browser`);
    await waitFor(() => raw.received.toString().includes(`hello from ${scheme} browser`), 'the page text at the raw client');
    assert.equal(raw.received.toString(), `hello from ${scheme} browser`);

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
  await page.getByText('plain text first').waitFor({ timeout: 5000 });
  raw.write(Buffer.from([0x41, 0xff, 0x00, 0x7f]));
  await page.getByText('binary, 4 bytes:').waitFor({ timeout: 5000 });
  assert.match(await logText(page), /41 ff 00 7f/);
  // Each frame is judged on its own: text after a binary payload is text again, and so
  // are Arabic and emoji.
  await new Promise((r) => setTimeout(r, 100));
  raw.write(Buffer.from('AB \u0645\u0631\u062d\u0628\u0627 \u{1F44D}'));
  await page.getByText('AB \u0645\u0631\u062d\u0628\u0627 \u{1F44D}').waitFor({ timeout: 5000 });
  raw.destroy();
  await page.context().close();
});

test('two browser pages talk to each other through the relay', async () => {
  const first = await openDemo('ws');
  const second = await openDemo('wss');
  await new Promise((r) => setTimeout(r, 200));
  await sendText(first, 'ping from the first page');
  await second.getByText('ping from the first page').waitFor({ timeout: 5000 });
  await sendText(second, 'pong from the second page');
  await first.getByText('pong from the second page').waitFor({ timeout: 5000 });
  await second.click('#binary-button');
  await first.getByText('binary, 256 bytes:').waitFor({ timeout: 5000 });
  assert.match(await logText(first), /00 01 02 03 .* fe ff/);
  await first.context().close();
  await second.context().close();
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
  await refused.locator('#status.error').waitFor({ timeout: 5000 });
  await waitFor(() => relay.stderr.split('\n').some((line) => refusal.test(line)), 'the refusal line');
  await refused.context().close();

  const allowing = await new Relay(['--allow-origin', 'null']).start();
  try {
    const tab = await open(allowing.port);
    await tab.locator('#status.open').waitFor({ timeout: 5000 });
    await allowing.waitLabels('WS', 1);
    const raw = await rawClient(allowing.port);
    await allowing.waitLabels('RAW', 1);
    await sendText(tab, 'from a file page');
    await waitFor(() => raw.received.toString() === 'from a file page', 'the text at the raw client');
    raw.destroy();
    await tab.context().close();
  } finally {
    await allowing.stop();
  }
});
