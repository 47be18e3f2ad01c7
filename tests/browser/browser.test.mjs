// The demo page in headless Chromium, against the built relay: text both ways with a raw
// TCP client over ws:// and wss://, binary shown as hex, and two pages talking.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { Relay, rawClient, waitFor, SOURCE } from './harness.mjs';

const PAGE = pathToFileURL(path.join(SOURCE, 'web/index.html')).href;
let browser;
let relay;

before(async () => {
  // The demo page is opened from disk: its origin is null, which the relay lets in only when told.
  relay = await new Relay(['--allow-origin', 'null']).start();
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

async function openDemo(scheme) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  await page.goto(`${PAGE}?scheme=${scheme}&host=127.0.0.1&port=${relay.port}&connect=1`);
  await page.locator('#status.open').waitFor({ timeout: 5000 });
  return page;
}

function logText(page) {
  return page.locator('#log').innerText();
}

async function sendText(page, text) {
  await page.fill('#text', text);
  await page.press('#text', 'Enter');
}

for (const [scheme, label] of [['ws', 'WS'], ['wss', 'WSS']]) {
  test(`demo page over ${scheme}:// exchanges text with a raw client`, async () => {
    const before = relay.labels(label);
    const page = await openDemo(scheme);
    await relay.waitLabels(label, before + 1);
    const raw = await rawClient(relay.port);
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
