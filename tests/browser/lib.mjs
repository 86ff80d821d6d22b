// Shared helpers for the browser tests: Debian's headless chromium through playwright-core, and
// the test programs (the real binary, tests/tools/*) as child processes with line-by-line output.
//
// Environment (set by CTest): VANTOREL_BIN, the built `vantorel`; VANTOREL_TOOLS_DIR, the folder
// of the test programs. A missing browser or program is a test failure, never a skip.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = '/usr/bin/chromium';

const CHROMIUM_FLAGS = [
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Starts chromium headless with a fresh profile folder. Returns { context, newPage, close };
// close() ends the browser and removes the profile.
export async function launchBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), 'vantorel-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
  });
  return {
    context,
    newPage: () => context.newPage(),
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The path of a test program built from tests/tools/NAME.cpp.
export function toolPath(name) {
  const dir = process.env.VANTOREL_TOOLS_DIR;
  if (!dir) throw new Error('VANTOREL_TOOLS_DIR is not set (run the browser tests through ctest)');
  return path.join(dir, name);
}

// The built application binary.
export function vantorelPath() {
  const bin = process.env.VANTOREL_BIN;
  if (!bin) throw new Error('VANTOREL_BIN is not set (run the browser tests through ctest)');
  return bin;
}

// A child process whose standard output and error are read as lines.
export class Child {
  constructor(command, args = [], options = {}) {
    this.lines = [];
    this.waiters = [];
    this.exited = false;
    // The child never reaches the machine's system bus (no name published on the real network
    // through a running avahi-daemon) unless the caller names one.
    const env = { DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/nonexistent/system_bus',
                  ...(options.env ?? process.env) };
    this.process = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options, env });
    let partial = '';
    const onData = (chunk) => {
      partial += chunk.toString();
      let newline;
      while ((newline = partial.indexOf('\n')) >= 0) {
        this.lines.push(partial.slice(0, newline));
        partial = partial.slice(newline + 1);
      }
      this.wake();
    };
    this.process.stdout.on('data', onData);
    this.process.stderr.on('data', onData);
    this.process.on('exit', () => {
      this.exited = true;
      this.wake();
    });
    this.process.on('error', (error) => {
      this.lines.push(`spawn error: ${error.message}`);
      this.exited = true;
      this.wake();
    });
    this.scanned = 0;
  }

  wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const wake of waiters) wake();
  }

  // Resolves with the first not yet consumed line matching `pattern` (a RegExp or a substring);
  // rejects after `timeout` ms or when the process exits first.
  async waitForLine(pattern, timeout = 15000) {
    const matches = (line) =>
      pattern instanceof RegExp ? pattern.test(line) : line.includes(pattern);
    const deadline = Date.now() + timeout;
    for (;;) {
      while (this.scanned < this.lines.length) {
        const line = this.lines[this.scanned++];
        if (matches(line)) return line;
      }
      if (this.exited) throw new Error(`process exited before "${pattern}":\n${this.output()}`);
      const remaining = deadline - Date.now();
      if (remaining <= 0) throw new Error(`no line "${pattern}" within ${timeout} ms:\n${this.output()}`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, remaining);
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  }

  // Writes one line to the child's standard input.
  send(line) {
    this.process.stdin.write(`${line}\n`);
  }

  output() {
    return this.lines.join('\n');
  }

  // Ends the child (SIGTERM, then SIGKILL after `grace` ms) and waits for it.
  async stop(grace = 5000) {
    if (this.exited) return;
    const exited = new Promise((resolve) => this.process.once('exit', resolve));
    this.process.kill('SIGTERM');
    const timer = setTimeout(() => this.process.kill('SIGKILL'), grace);
    await exited;
    clearTimeout(timer);
  }
}

// Waits until `check()` (sync or async) returns a truthy value; returns it. Rejects after
// `timeout` ms with `what` in the message.
export async function eventually(check, { timeout = 10000, interval = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`${what} not met within ${timeout} ms (last: ${last})`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

// The colour of the frame the stream image element (#screen) shows now, sampled at the given
// fraction of its width and height, or null before any frame has been painted.
export function shownColour(page, fraction = 0.5) {
  return page.evaluate((at) => {
    const image = document.getElementById('screen');
    if (!image.complete || image.naturalWidth === 0) return null;
    const canvas = document.createElement('canvas');
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const x = Math.floor(canvas.width * at);
    const y = Math.floor(canvas.height * at);
    const [r, g, b] = context.getImageData(x, y, 1, 1).data;
    return [r, g, b];
  }, fraction);
}

// True when every channel of `colour` is within JPEG noise of `expected`.
export function near(colour, expected) {
  return colour !== null && colour.every((value, i) => Math.abs(value - expected[i]) <= 12);
}
