// Shared helpers for the browser tests: Debian's headless chromium (playwright-core, or
// puppeteer-core) and Debian's Firefox ESR (puppeteer-core over WebDriver BiDi), and the test
// programs (the real binary, tests/tools/*) as child processes with line-by-line output. Nothing
// here downloads a browser.
//
// Environment (set by CTest): VANTOREL_BIN, the built `vantorel`; VANTOREL_TOOLS_DIR, the folder
// of the test programs. A missing browser or program is a test failure, never a skip.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import net from 'node:net';
import { crc32, deflateSync, inflateSync } from 'node:zlib';
import { chromium } from 'playwright-core';
import puppeteer from 'puppeteer-core';

export const CHROMIUM = '/usr/bin/chromium';
export const FIREFOX = '/usr/bin/firefox-esr';

// The engines the viewer and upload pages are tested in.
export const ENGINES = ['chromium', 'firefox'];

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

// Starts `engine` ('chromium' or 'firefox') headless through puppeteer-core with a fresh profile,
// which close() removes. Firefox is driven over WebDriver BiDi, chromium over its DevTools
// protocol; the pages get the same API either way.
export async function launchEngine(engine) {
  if (engine === 'firefox') {
    return puppeteer.launch({
      browser: 'firefox',
      executablePath: FIREFOX,
      headless: true,
      // Firefox's remote agent already quiets most background traffic; these keep the rest
      // (portal and connectivity probes, telemetry, prefetching) off, so only loopback is used.
      extraPrefsFirefox: {
        'network.captive-portal-service.enabled': false,
        'network.connectivity-service.enabled': false,
        'network.dns.disablePrefetch': true,
        'network.prefetch-next': false,
        'toolkit.telemetry.enabled': false,
        'datareporting.policy.dataSubmissionEnabled': false,
        'app.update.auto': false,
      },
    });
  }
  if (engine === 'chromium') {
    return puppeteer.launch({
      browser: 'chrome',
      executablePath: CHROMIUM,
      headless: true,
      // The tests run as root in CI, where chromium's sandbox cannot start.
      args: [...CHROMIUM_FLAGS, '--no-sandbox'],
    });
  }
  throw new Error(`unknown engine ${engine}`);
}

// A page in a browser context of its own: a separate viewer, as another person's browser would
// be. Close it with closePage().
export async function newViewer(browser) {
  const context = await browser.createBrowserContext();
  return context.newPage();
}

export async function closePage(page) {
  await page.browserContext().close();
}

// A loopback port that was free a moment ago, for a server the test starts itself.
export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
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

// The colour of the picture the viewer page (#screen) shows now, sampled at the given fraction of
// its width and height, or null before any picture has been painted. The picture is the updates
// canvas (still transparent before its first key; a motion frame shows in the #motion layer over
// it while that is visible) or the stream image, read through createImageBitmap: in Firefox,
// drawImage of a multipart image keeps giving its first frame.
export function shownColour(page, fraction = 0.5) {
  return page.evaluate(async (at) => {
    const screen = document.getElementById('screen');
    const motion = document.getElementById('motion');
    if (motion && motion.checkVisibility()) {
      const sample = document.createElement('canvas');
      sample.width = 1;
      sample.height = 1;
      const context = sample.getContext('2d');
      context.drawImage(motion, Math.floor(motion.width * at), Math.floor(motion.height * at), 1, 1,
                        0, 0, 1, 1);
      const [r, g, b] = context.getImageData(0, 0, 1, 1).data;
      return [r, g, b];
    }
    if (screen instanceof HTMLCanvasElement) {
      const [r, g, b, a] = screen.getContext('2d')
        .getImageData(Math.floor(screen.width * at), Math.floor(screen.height * at), 1, 1).data;
      return a === 0 ? null : [r, g, b];
    }
    if (!screen.complete || screen.naturalWidth === 0) return null;
    const x = Math.floor(screen.naturalWidth * at);
    const y = Math.floor(screen.naturalHeight * at);
    const bitmap = await createImageBitmap(screen, x, y, 1, 1);
    const canvas = document.createElement('canvas');
    canvas.width = 1;
    canvas.height = 1;
    const context = canvas.getContext('2d');
    context.drawImage(bitmap, 0, 0);
    bitmap.close();
    const [r, g, b] = context.getImageData(0, 0, 1, 1).data;
    return [r, g, b];
  }, fraction);
}

// The pixels of an 8-bit RGB or RGBA PNG (what the browsers' screenshots are), as
// { width, height, pixel(x, y) -> [r, g, b] }.
export function decodePNG(png) {
  let offset = 8;
  let header;
  const data = [];
  while (offset < png.length) {
    const length = png.readUInt32BE(offset);
    const type = png.toString('latin1', offset + 4, offset + 8);
    const body = png.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      header = { width: body.readUInt32BE(0), height: body.readUInt32BE(4), depth: body[8],
                 colour: body[9], interlace: body[12] };
    } else if (type === 'IDAT') {
      data.push(body);
    }
    offset += 12 + length;
  }
  if (!header || header.depth !== 8 || ![2, 6].includes(header.colour) || header.interlace !== 0) {
    throw new Error(`unsupported PNG ${JSON.stringify(header)}`);
  }
  const channels = header.colour === 6 ? 4 : 3;
  const stride = header.width * channels;
  const raw = inflateSync(Buffer.concat(data));
  const pixels = Buffer.alloc(stride * header.height);
  for (let row = 0; row < header.height; ++row) {
    const filter = raw[row * (stride + 1)];
    const line = raw.subarray(row * (stride + 1) + 1, (row + 1) * (stride + 1));
    const out = row * stride;
    for (let i = 0; i < stride; ++i) {
      const left = i >= channels ? pixels[out + i - channels] : 0;
      const up = row > 0 ? pixels[out - stride + i] : 0;
      const upLeft = row > 0 && i >= channels ? pixels[out - stride + i - channels] : 0;
      let predicted = 0;
      if (filter === 1) predicted = left;
      else if (filter === 2) predicted = up;
      else if (filter === 3) predicted = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - upLeft;
        const [pa, pb, pc] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - upLeft)];
        predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
      }
      pixels[out + i] = (line[i] + predicted) & 0xff;
    }
  }
  return {
    width: header.width,
    height: header.height,
    pixel(x, y) {
      const at = y * stride + x * channels;
      return [pixels[at], pixels[at + 1], pixels[at + 2]];
    },
  };
}

// True when every channel of `colour` is within JPEG noise of `expected`.
export function near(colour, expected) {
  return colour !== null && colour.every((value, i) => Math.abs(value - expected[i]) <= 12);
}

// A real Xvfb (640x480 unless told) with the test client showing one full-screen window "Slide" in
// #e2791b. Returns { display, client, stop }; `client` takes the test client's commands ("fill
// slide …").
export async function startTestWindow({ width = 640, height = 480 } = {}) {
  const xvfb = new Child('Xvfb', ['-displayfd', '1', '-screen', '0', `${width}x${height}x24`,
                                  '-nolisten', 'tcp']);
  const display = `:${(await xvfb.waitForLine(/^\d+$/)).trim()}`;
  const client = new Child(toolPath('x_test_client'), [], { env: { ...process.env, DISPLAY: display } });
  client.send(`window slide 0 0 ${width} ${height} e2791b Slide`);
  await client.waitForLine(/^ok slide /);
  return {
    display,
    client,
    async stop() {
      client.send('quit');
      await client.stop();
      await xvfb.stop();
    },
  };
}

// An 8-bit RGB PNG of `width` x `height` whose pixel (x, y) is `colourAt(x, y)` ([r, g, b]).
export function encodePNG(width, height, colourAt) {
  const stride = width * 3 + 1;
  const raw = Buffer.alloc(stride * height);
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) raw.set(colourAt(x, y), y * stride + 1 + x * 3);
  }
  const chunk = (type, body) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(body.length, 0);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])), 0);
    return Buffer.concat([head, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;  // bit depth
  header[9] = 2;  // RGB
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
                        chunk('IHDR', header), chunk('IDAT', deflateSync(raw)),
                        chunk('IEND', Buffer.alloc(0))]);
}

// The region updates' message kinds and rectangle codecs, by their numbers on the wire.
export const KINDS = ['key', 'patch', 'motion', 'refine'];
export const CODECS = ['jpeg', 'png', 'webp'];

// One message of the region updates as the server frames it: { kind (a name of KINDS), sequence,
// width, height, rects: [{ x, y, width, height, codec (a name of CODECS), bytes }] }.
export function encodeUpdate({ kind, sequence, width, height, rects }) {
  const head = Buffer.alloc(12);
  head[0] = 1;
  head[1] = KINDS.indexOf(kind);
  head.writeUInt16BE(rects.length, 2);
  head.writeUInt32BE(sequence, 4);
  head.writeUInt16BE(width, 8);
  head.writeUInt16BE(height, 10);
  const parts = [head];
  for (const rect of rects) {
    const fields = Buffer.alloc(16);
    fields.writeUInt16BE(rect.x, 0);
    fields.writeUInt16BE(rect.y, 2);
    fields.writeUInt16BE(rect.width, 4);
    fields.writeUInt16BE(rect.height, 6);
    fields[8] = CODECS.indexOf(rect.codec);
    fields.writeUInt32BE(rect.bytes.length, 12);
    parts.push(fields, rect.bytes);
  }
  return Buffer.concat(parts);
}

// Cuts a region updates byte stream, fed in pieces to push(), into messages in the form
// encodeUpdate takes (kind and codec by name), handed to `onMessage` one by one.
export class UpdatesParser {
  constructor(onMessage) {
    this.onMessage = onMessage;
    this.pending = Buffer.alloc(0);
  }

  push(chunk) {
    this.pending = Buffer.concat([this.pending, chunk]);
    for (;;) {
      const message = this.next();
      if (!message) return;
      this.onMessage(message);
    }
  }

  next() {
    const data = this.pending;
    if (data.length < 12) return null;
    if (data[0] !== 1) throw new Error(`updates: version ${data[0]}`);
    const message = { kind: KINDS[data[1]], sequence: data.readUInt32BE(4),
                      width: data.readUInt16BE(8), height: data.readUInt16BE(10), rects: [] };
    let offset = 12;
    for (let i = 0; i < data.readUInt16BE(2); ++i) {
      if (data.length < offset + 16) return null;
      const length = data.readUInt32BE(offset + 12);
      if (data.length < offset + 16 + length) return null;
      message.rects.push({ x: data.readUInt16BE(offset), y: data.readUInt16BE(offset + 2),
                           width: data.readUInt16BE(offset + 4),
                           height: data.readUInt16BE(offset + 6), codec: CODECS[data[offset + 8]],
                           bytes: data.subarray(offset + 16, offset + 16 + length) });
      offset += 16 + length;
    }
    this.pending = data.subarray(offset);
    return message;
  }
}

// The pixels the page's updates canvas (#screen) shows now, decoded as decodePNG does (read
// losslessly through toDataURL), or null while the page shows no canvas. While the #motion layer
// is visible over the canvas, what shows is that layer's motion frame scaled to the canvas.
export async function canvasPixels(page) {
  const url = await page.evaluate(() => {
    const canvas = document.getElementById('screen');
    if (!(canvas instanceof HTMLCanvasElement)) return null;
    const motion = document.getElementById('motion');
    if (!motion || !motion.checkVisibility()) return canvas.toDataURL('image/png');
    const shown = document.createElement('canvas');
    shown.width = canvas.width;
    shown.height = canvas.height;
    shown.getContext('2d').drawImage(motion, 0, 0, canvas.width, canvas.height);
    return shown.toDataURL('image/png');
  });
  return url === null ? null : decodePNG(Buffer.from(url.split(',')[1], 'base64'));
}

// What the X server shows on `display` now, read with xwd (a 24- or 32-bit ZPixmap), as
// { width, height, pixel(x, y) -> [r, g, b] }.
export function screenPixels(display) {
  const dump = execFileSync('xwd', ['-root', '-silent', '-display', display],
                            { maxBuffer: 64 * 1024 * 1024 });
  const field = (i) => dump.readUInt32BE(i * 4);
  const [headerSize, width, height, byteOrder, bitsPerPixel, stride, colours] =
    [field(0), field(4), field(5), field(7), field(11), field(12), field(19)];
  if (field(2) !== 2 || bitsPerPixel !== 32) throw new Error('xwd: expected a 32-bit ZPixmap');
  const masks = [field(14), field(15), field(16)];
  const shifts = masks.map((mask) => Math.log2(mask & -mask));
  const start = headerSize + colours * 12;
  return {
    width,
    height,
    pixel(x, y) {
      const at = start + y * stride + x * 4;
      const value = byteOrder === 0 ? dump.readUInt32LE(at) : dump.readUInt32BE(at);
      return masks.map((mask, i) => (value & mask) >>> shifts[i]);
    },
  };
}

// A TCP proxy on a free loopback port in front of `targetPort` that cuts one connection: the
// first one on which the client has sent more than `cutAfter` bytes is reset on both sides, as a
// phone walking out of Wi-Fi range would leave it. Every other connection passes untouched.
// Returns { port, cuts, forwarded, close() }: the connections cut so far (0 or 1) and the bytes
// passed on from clients to the target.
export async function cuttingProxy(targetPort, cutAfter) {
  const state = { cuts: 0, forwarded: 0 };
  const sockets = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect({ port: targetPort, host: '127.0.0.1' });
    sockets.add(client);
    sockets.add(upstream);
    let sent = 0;
    const cut = () => {
      client.resetAndDestroy();
      upstream.resetAndDestroy();
    };
    client.on('data', (chunk) => {
      sent += chunk.length;
      if (state.cuts === 0 && sent > cutAfter) {
        state.cuts = 1;
        cut();
        return;
      }
      state.forwarded += chunk.length;
      upstream.write(chunk);
    });
    upstream.on('data', (chunk) => client.write(chunk));
    client.on('end', () => upstream.end());
    upstream.on('end', () => client.end());
    for (const socket of [client, upstream]) {
      socket.on('error', () => cut());
      socket.on('close', () => sockets.delete(socket));
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    get cuts() { return state.cuts; },
    get forwarded() { return state.forwarded; },
    async close() {
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
