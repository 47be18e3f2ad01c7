// Starts the built relay on a free loopback port in a fresh directory holding a fresh
// development certificate, and gives the tests raw TCP and console helpers.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const SOURCE = process.env.POLYRELAY_SOURCE || path.resolve(import.meta.dirname, '../..');
export const BIN = process.env.POLYRELAY_BIN || path.join(SOURCE, 'build/polyrelay');
// Every time limit stretches by this factor on a machine known to be loaded, as in the
// end-to-end tests.
export const TIME_SCALE = Number(process.env.POLYRELAY_TIME_SCALE || 1);

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function waitFor(predicate, what, timeoutMs = 5000 * TIME_SCALE) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const tick = () => {
      const value = predicate();
      if (value) return resolve(value);
      if (Date.now() - started > timeoutMs) return reject(new Error('timed out waiting for ' + what));
      setTimeout(tick, 20);
    };
    tick();
  });
}

export class Relay {
  constructor(args = []) {
    this.args = args;
    this.stdout = '';
    this.stderr = '';
    this.expectedErrors = [];
  }

  // Declares an error line ("!! ...") the test provokes; stop() fails on any other.
  expectError(regex) {
    this.expectedErrors.push(regex);
  }

  // Listens on port, or on a free one when none is given.
  async start(port) {
    this.dir = mkdtempSync(path.join(os.tmpdir(), 'polyrelay-browser-'));
    execFileSync(path.join(SOURCE, 'scripts/make-dev-cert.sh'), [this.dir]);
    this.port = port ?? await freePort();
    this.proc = spawn(BIN, ['-p', String(this.port), ...this.args], { cwd: this.dir });
    this.proc.stdout.on('data', (d) => (this.stdout += d));
    this.proc.stderr.on('data', (d) => (this.stderr += d));
    this.exited = new Promise((resolve) => this.proc.once('exit', (code) => resolve(code)));
    await waitFor(() => this.stdout.includes(':: waiting for client connection...'), 'the listening line');
    return this;
  }

  // Number of connections that have printed their label (or finished their line).
  labels(kind) {
    const re = new RegExp(`so \\d+\\s+${kind}\\n`, 'g');
    return (this.stdout.match(re) || []).length;
  }

  async waitLabels(kind, count) {
    await waitFor(() => this.labels(kind) >= count, `${count} ${kind} connection(s)`);
  }

  async stop() {
    if (!this.proc) return;
    this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 3000 * TIME_SCALE);
    const code = await this.exited;
    clearTimeout(timer);
    rmSync(this.dir, { recursive: true, force: true });
    this.proc = null;
    const problems = [];
    if (code !== 0) problems.push(`exit code ${code}`);
    // Error lines go to standard error, information to standard output.
    const unexpected = this.stderr.split('\n').filter(
      (line) => line.startsWith('!! ') && !this.expectedErrors.some((re) => re.test(line)));
    if (unexpected.length) problems.push('an error line on the console: ' + unexpected[0]);
    if (/Sanitizer|runtime error:/.test(this.stdout + this.stderr)) problems.push('a sanitizer report');
    if (problems.length) throw new Error(problems.join(', ') + '\n' + this.stdout + this.stderr);
  }
}

// A raw TCP client that collects everything it receives.
export async function rawClient(port) {
  const socket = net.connect(port, '127.0.0.1');
  socket.received = Buffer.alloc(0);
  socket.on('data', (d) => (socket.received = Buffer.concat([socket.received, d])));
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  return socket;
}
