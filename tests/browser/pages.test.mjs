// The scripts of the viewer and upload pages in Debian's headless chromium. The pages come from
// the real page builders (tests/tools/print_page); a small local server plays the stream and the
// upload endpoints so that each behaviour can be driven exactly. Timers in the page run on
// playwright's fake clock, so retries five seconds apart take no real time.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { canvasPixels, decodePNG, encodePNG, encodeUpdate } from './lib.mjs';

const toolsDir = process.env.VANTOREL_TOOLS_DIR;
assert.ok(toolsDir, 'VANTOREL_TOOLS_DIR must name the built test tools');

function builtPage(kind, ...fields) {
  return execFileSync(`${toolsDir}/print_page`, [kind, ...fields]);
}

// A 16x16 red JPEG.
const jpeg = Buffer.from(
  '/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAYEBQYFBAYGBQYHBwYIChAKCgkJChQODwwQFxQYGBcUFhYaHSUfGhsjHBYWICwgIyYnKSopGR8tMC0oMCUoKSj/2wBDAQcHBwoIChMKChMoGhYaKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCj/wAARCAAQABADASIAAhEBAxEB/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/8QAtRAAAgEDAwIEAwUFBAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKBkaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo0NTY3ODk6Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZmqKjpKWmp6ipqrKztLW2t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6/8QAHwEAAwEBAQEBAQEBAQAAAAAAAAECAwQFBgcICQoL/8QAtREAAgECBAQDBAcFBAQAAQJ3AAECAxEEBSExBhJBUQdhcRMiMoEIFEKRobHBCSMzUvAVYnLRChYkNOEl8RcYGRomJygpKjU2Nzg5OkNERUZHSElKU1RVVldYWVpjZGVmZ2hpanN0dXZ3eHl6goOEhYaHiImKkpOUlZaXmJmaoqOkpaanqKmqsrO0tba3uLm6wsPExcbHyMnK0tPU1dbX2Nna4uPk5ebn6Onq8vP09fb3+Pn6/9oADAMBAAIRAxEAPwDzqiiivjj+kT//2Q==',
  'base64');

// The stream as the server frames it: a lead-in part head right after the response head, then
// every frame followed at once by the next part's boundary and head.
const partHead = '--vantorelframe\r\nContent-Type: image/jpeg\r\n\r\n';
const streamHead =
  'HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=vantorelframe\r\n' +
  'Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\n' +
  'Connection: close\r\n\r\n';
function sendFrame(socket) {
  socket.write(Buffer.concat([jpeg, Buffer.from('\r\n' + partHead)]));
}

// One local server for all tests; each test installs its own handler.
let server;
let origin;
let handler = (req, res) => res.writeHead(404).end();
let browser;

before(async () => {
  server = http.createServer((req, res) => handler(req, res));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
});

after(async () => {
  await browser?.close();
  server.closeAllConnections();
  await new Promise((resolve) => server.close(resolve));
});

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', () => resolve(Buffer.concat(chunks)));
  });
}

function sendHTML(res, body) {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(body);
}

function sendJSON(res, status, value) {
  res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(value));
}

async function waitUntil(condition, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

async function openPage(path, base = origin) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.clock.install();
  // The stream image never finishes loading, so the page's load event is not awaited.
  await page.goto(base + path, { waitUntil: 'domcontentloaded' });
  return { context, page };
}

// The viewer's own server, which can go away and come back on the same port.
async function viewerServer() {
  const streams = [];
  const statusRequests = [];
  const server = http.createServer((req, res) => {
    if (req.url === '/') return sendHTML(res, builtPage('viewer', 'disconnected=Gone & back'));
    if (req.url === '/status') {
      statusRequests.push(req.url);
      return sendJSON(res, 200, { sharing: false, viewers: 1, fps: 20, version: '1', build: '1' });
    }
    if (req.url === '/stream' || /^\/stream\?\d+$/.test(req.url)) {
      res.socket.write(streamHead + partHead);
      // The script replaces the markup's plain address at once; chromium has already sent that
      // request and cancels it. Only the streams the page keeps are counted.
      if (req.url !== '/stream') streams.push({ url: req.url, socket: res.socket });
      return;
    }
    res.writeHead(404).end();
  });
  const listen = (port) => new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  await listen(0);
  const port = server.address().port;
  return {
    streams,
    statusRequests,
    origin: `http://127.0.0.1:${port}`,
    async stop() {
      server.closeAllConnections();
      for (const stream of streams) stream.socket.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
    restart: () => listen(port),
  };
}

test('viewer: idle until the first frame, reconnects every two seconds while the server is away',
  async () => {
    const server = await viewerServer();
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.clock.install();
    // The stream image never finishes loading, so the page's load event is not awaited.
    await page.goto(server.origin + '/', { waitUntil: 'domcontentloaded' });
    const state = () =>
      page.evaluate(() => ({
        idleHidden: document.getElementById('idle').hidden,
        hint: document.getElementById('hint').textContent,
        down: document.getElementById('screen').classList.contains('down'),
      }));
    const waiting = 'Vantorel - waiting for the presenter to start sharing';

    // The stream is open but nothing is shared yet: the page waits, whatever the status checks say.
    await waitUntil(() => server.streams.length === 1, 'the stream request');
    await page.clock.runFor(2000);
    await waitUntil(() => server.statusRequests.length === 1, 'the first status check');
    assert.deepEqual(await state(), { idleHidden: false, hint: waiting, down: false });

    // One frame, followed only by the next part's head, is shown at once.
    sendFrame(server.streams[0].socket);
    await waitUntil(async () => (await state()).idleHidden, 'the first frame to hide the idle block');

    // The server goes away. The next status check fails and the disconnected text shows.
    await server.stop();
    await page.clock.runFor(2000);
    await waitUntil(async () => !(await state()).idleHidden, 'the idle block to come back');
    assert.deepEqual(await state(), { idleHidden: false, hint: 'Gone & back', down: true });

    // Retries fail while the server is away; each failure schedules the next one.
    for (let i = 0; i < 3; ++i) await page.clock.runFor(2000);
    assert.equal(server.streams.length, 1);

    // The server is back: the next retry opens the stream under a new address, and its first
    // frame hides the idle block again; the hint keeps the disconnected text.
    await server.restart();
    await waitUntil(async () => {
      await page.clock.runFor(1000);
      return server.streams.length === 2;
    }, 'a retry to reach the server');
    assert.match(server.streams[1].url, /^\/stream\?\d+$/);
    sendFrame(server.streams[1].socket);
    await waitUntil(async () => (await state()).idleHidden, 'the frame after reconnecting');
    assert.deepEqual(await state(), { idleHidden: true, hint: 'Gone & back', down: false });

    await context.close();
    await server.stop();
  });

// A viewer's server whose /updates answers the test writes: each request waits in `requests`
// until the test answers it with answer(index, status) and write(index, message).
async function updatesServer() {
  const requests = [];
  const streams = [];
  const server = http.createServer((req, res) => {
    if (req.url === '/') return sendHTML(res, builtPage('viewer'));
    if (req.url === '/status') return sendJSON(res, 200, { sharing: true, viewers: 1 });
    if (req.url === '/updates') return requests.push(res);
    if (/^\/stream\?\d+$/.test(req.url)) {
      res.socket.write(streamHead + partHead);
      streams.push(res.socket);
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    requests,
    streams,
    origin: `http://127.0.0.1:${server.address().port}`,
    answer(index, status = 200) {
      requests[index].writeHead(status, { 'Content-Type': 'application/vnd.vantorel.updates',
                                          'Cache-Control': 'no-store' });
      requests[index].flushHeaders();
    },
    write: (index, message) => requests[index].write(encodeUpdate(message)),
    async stop() {
      server.closeAllConnections();
      for (const socket of streams) socket.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

const solid = (width, height, colour) => encodePNG(width, height, () => colour);

test('viewer: draws the region updates in order on a canvas of the screen\'s size', async () => {
  const server = await updatesServer();
  const { context, page } = await openPage('/', server.origin);
  try {
    const state = () => page.evaluate(() => ({
      picture: document.getElementById('screen').tagName,
      idleHidden: document.getElementById('idle').hidden,
      down: document.getElementById('screen').classList.contains('down'),
    }));
    const equals = async (expected, what) => {
      await waitUntil(async () => {
        const shown = await canvasPixels(page);
        if (!shown || shown.width !== expected.width || shown.height !== expected.height) return false;
        for (let y = 0; y < expected.height; ++y) {
          for (let x = 0; x < expected.width; ++x) {
            const [r, g, b] = shown.pixel(x, y);
            const [er, eg, eb] = expected.colourAt(x, y);
            if (r !== er || g !== eg || b !== eb) return false;
          }
        }
        return true;
      }, what);
    };
    const inside = (x, y, [left, top, width, height]) =>
      x >= left && x < left + width && y >= top && y < top + height;

    await waitUntil(() => server.requests.length === 1, 'the updates request');
    server.answer(0);
    assert.deepEqual(await state(), { picture: 'CANVAS', idleHidden: false, down: false });

    // A key, a whole-screen patch of noise (slow to decode) and a small patch over it: the small
    // one must be drawn last. A still screen between messages sends nothing.
    const noise = (x, y) => [(x * 7 + y * 13) & 255, (x * y) & 255, (x ^ y) & 255];
    const mark = [8, 8, 16, 16];
    server.write(0, { kind: 'key', sequence: 0, width: 320, height: 200,
                      rects: [{ x: 0, y: 0, width: 320, height: 200, codec: 'png',
                                bytes: solid(320, 200, [10, 20, 30]) }] });
    server.write(0, { kind: 'patch', sequence: 1, width: 320, height: 200,
                      rects: [{ x: 0, y: 0, width: 320, height: 200, codec: 'png',
                                bytes: encodePNG(320, 200, noise) }] });
    server.write(0, { kind: 'patch', sequence: 2, width: 320, height: 200,
                      rects: [{ x: 8, y: 8, width: 16, height: 16, codec: 'png',
                                bytes: solid(16, 16, [250, 0, 0]) }] });
    await equals({ width: 320, height: 200,
                   colourAt: (x, y) => (inside(x, y, mark) ? [250, 0, 0] : noise(x, y)) },
                 'the noise with the mark over it');
    assert.deepEqual(await state(), { picture: 'CANVAS', idleHidden: true, down: false });

    // A motion frame at half the size fills the whole screen; a refine sharpens one region; a key
    // of another size resizes the canvas.
    const refined = [0, 0, 32, 32];
    server.write(0, { kind: 'motion', sequence: 3, width: 320, height: 200,
                      rects: [{ x: 0, y: 0, width: 320, height: 200, codec: 'jpeg', bytes: jpeg }] });
    server.write(0, { kind: 'motion', sequence: 4, width: 320, height: 200,
                      rects: [{ x: 0, y: 0, width: 320, height: 200, codec: 'png',
                                bytes: solid(160, 100, [0, 200, 0]) }] });
    server.write(0, { kind: 'refine', sequence: 5, width: 320, height: 200,
                      rects: [{ x: 0, y: 0, width: 32, height: 32, codec: 'png',
                                bytes: solid(32, 32, [0, 0, 240]) }] });
    await equals({ width: 320, height: 200,
                   colourAt: (x, y) => (inside(x, y, refined) ? [0, 0, 240] : [0, 200, 0]) },
                 'the motion frame with the refined corner');
    // A motion frame shows over the canvas, contained in the window as the canvas is (320x200 in
    // 1280x720: 1152 wide from x = 64); a patch after it is drawn over the motion frame.
    const magenta = [200, 0, 200];
    server.write(0, { kind: 'motion', sequence: 6, width: 320, height: 200,
                      rects: [{ x: 0, y: 0, width: 320, height: 200, codec: 'png',
                                bytes: solid(160, 100, magenta) }] });
    await equals({ width: 320, height: 200, colourAt: () => magenta }, 'the second motion');
    const shot = decodePNG(await page.screenshot());
    assert.deepEqual([[32, 360], [70, 360], [1210, 360], [640, 2], [640, 717], [1248, 360]]
      .map(([x, y]) => shot.pixel(x, y)), [[17, 17, 17], magenta, magenta, magenta, magenta,
      [17, 17, 17]]);
    server.write(0, { kind: 'patch', sequence: 7, width: 320, height: 200,
                      rects: [{ x: 8, y: 8, width: 16, height: 16, codec: 'png',
                                bytes: solid(16, 16, [250, 0, 0]) }] });
    await equals({ width: 320, height: 200,
                   colourAt: (x, y) => (inside(x, y, mark) ? [250, 0, 0] : magenta) },
                 'the patch over the motion frame');
    server.write(0, { kind: 'key', sequence: 8, width: 200, height: 100,
                      rects: [{ x: 0, y: 0, width: 200, height: 100, codec: 'png',
                                bytes: solid(200, 100, [90, 90, 90]) }] });
    await equals({ width: 200, height: 100, colourAt: () => [90, 90, 90] }, 'the new size');

    // The server goes away: the disconnected text, then a new request two seconds later, which is
    // not counted as a failure.
    server.requests[0].socket.destroy();
    await waitUntil(async () => !(await state()).idleHidden, 'the idle block after the break');
    assert.deepEqual(await state(), { picture: 'CANVAS', idleHidden: false, down: true });
    await page.clock.runFor(2000);
    await waitUntil(() => server.requests.length === 2, 'the request after the break');
    server.answer(1);
    server.write(1, { kind: 'key', sequence: 0, width: 200, height: 100,
                      rects: [{ x: 0, y: 0, width: 200, height: 100, codec: 'png',
                                bytes: solid(200, 100, [5, 6, 7]) }] });
    await equals({ width: 200, height: 100, colourAt: () => [5, 6, 7] }, 'the key after the break');
    assert.deepEqual(await state(), { picture: 'CANVAS', idleHidden: true, down: false });

    // A patch out of order is a failure: the page starts again from a key. A second failure in a
    // row (an error status) makes it show the stream instead.
    server.write(1, { kind: 'patch', sequence: 2, width: 200, height: 100,
                      rects: [{ x: 0, y: 0, width: 16, height: 16, codec: 'png',
                                bytes: solid(16, 16, [1, 1, 1]) }] });
    await waitUntil(async () => (await state()).down, 'the page to leave the broken stream');
    await page.clock.runFor(2000);
    await waitUntil(() => server.requests.length === 3, 'the request after the failure');
    server.answer(2, 500);
    server.requests[2].end();
    await waitUntil(() => server.streams.length === 1, 'the stream instead of the updates');
    assert.equal((await state()).picture, 'IMG');
  } finally {
    await context.close();
    await server.stop();
  }
});

test('viewer: a first message that is not a key is never drawn', async () => {
  const server = await updatesServer();
  const { context, page } = await openPage('/', server.origin);
  try {
    await waitUntil(() => server.requests.length === 1, 'the updates request');
    server.answer(0);
    server.write(0, { kind: 'patch', sequence: 0, width: 64, height: 64,
                      rects: [{ x: 0, y: 0, width: 64, height: 64, codec: 'png',
                                bytes: solid(64, 64, [200, 10, 10]) }] });
    await page.clock.runFor(2000);
    await waitUntil(() => server.requests.length === 2, 'a new request for a key');
    const shown = await canvasPixels(page);
    assert.deepEqual([shown.width, shown.height, shown.pixel(1, 1)], [300, 150, [0, 0, 0]]);
  } finally {
    await context.close();
    await server.stop();
  }
});

// The resumable upload endpoints, scripted per test: POST /upload/files creates an upload
// (onCreate may answer instead), HEAD reports its offset, and every PATCH goes to onPatch with
// its upload, offset and body (read unless `hold` says not to) to be answered or held.
function uploadServer({ onPatch, onCreate = () => false, status = () => ({ code: 200, body: {} }),
  hold = () => false }) {
  const uploads = [];
  const patches = [];
  const heads = [];
  handler = async (req, res) => {
    // As the real server: one request per connection, so the browser never repeats a request
    // on a kept-alive connection that was reset.
    res.shouldKeepAlive = false;
    const tus = { 'Tus-Resumable': '1.0.0' };
    if (req.method === 'GET' && req.url === '/upload') return sendHTML(res, builtPage('upload'));
    if (req.method === 'GET' && req.url === '/upload/status') {
      const { code, body } = status();
      return sendJSON(res, code, body);
    }
    if (req.method === 'POST' && req.url === '/upload/files') {
      const metadata = Object.fromEntries((req.headers['upload-metadata'] ?? '').split(',')
        .map((pair) => pair.split(' '))
        .map(([key, value]) => [key, Buffer.from(value ?? '', 'base64').toString()]));
      const upload = { id: uploads.length + 1, metadata, offset: 0,
        length: Number(req.headers['upload-length']), resumable: req.headers['tus-resumable'] };
      uploads.push(upload);
      if (onCreate(upload, res)) return;
      return res.writeHead(201, { ...tus, Location: `/upload/files/${upload.id}` }).end();
    }
    const upload = uploads.find((u) => req.url === `/upload/files/${u.id}`);
    if (!upload) return res.writeHead(404, tus).end();
    if (req.method === 'HEAD') {
      heads.push(upload);
      return res.writeHead(200, { ...tus, 'Upload-Offset': String(upload.offset),
        'Upload-Length': String(upload.length) }).end();
    }
    if (req.method === 'PATCH') {
      const patch = { upload, offset: Number(req.headers['upload-offset']),
        type: req.headers['content-type'], req, res };
      patches.push(patch);
      if (!hold(patch)) patch.length = (await readBody(req)).length;
      return onPatch(patch, patches.length);
    }
    res.writeHead(405).end();
  };
  return { uploads, patches, heads };
}

// The answer to a PATCH that completes its upload, naming the stored file as the server does.
function stored(patch, name) {
  patch.upload.offset = patch.upload.length;
  const headers = { 'Tus-Resumable': '1.0.0', 'Upload-Offset': String(patch.upload.length) };
  if (name !== undefined) headers['Vantorel-File'] = encodeURIComponent(name);
  patch.res.writeHead(204, headers).end();
}

function statuses(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#queue .status')].map((status) => status.textContent));
}

async function waitForStatuses(page, expected) {
  await waitUntil(async () => JSON.stringify(await statuses(page)) === JSON.stringify(expected),
    `row statuses ${JSON.stringify(expected)}, last seen ${JSON.stringify(await statuses(page))}`);
}

function file(name, size = 3) {
  return { name, mimeType: 'application/octet-stream', buffer: Buffer.alloc(size, 7) };
}

test('upload: creation, replies and the remembered name', async () => {
  const replies = [
    (patch) => stored(patch, 'Team B-IMG 1.HEIC'),
    (patch) => sendJSON(patch.res, 200, { file: 'Team B-IMG 1-earlier.HEIC' }),  // a copy
    (patch) => stored(patch),
    (patch) => sendJSON(patch.res, 415, { error: 'Content-Type must be application/offset+octet-stream' }),
    (patch) => patch.res.writeHead(400, { 'Content-Type': 'text/plain' }).end('oops'),
  ];
  const server = uploadServer({ onPatch: (patch, n) => replies[n - 1](patch) });
  const { context, page } = await openPage('/upload');

  await page.fill('#name', '  Team B ');
  await page.reload();
  assert.equal(await page.inputValue('#name'), '  Team B ');

  // One file at a time, so the rows and the requests line up.
  const expected = [];
  const outcomes = ['done as Team B-IMG 1.HEIC', 'done as Team B-IMG 1-earlier.HEIC',
    'done as IMG 1.HEIC', 'Content-Type must be application/offset+octet-stream', 'upload failed'];
  for (const outcome of outcomes) {
    await page.setInputFiles('#file-input', [file('IMG 1.HEIC', 1000)]);
    expected.push(outcome);
    await waitForStatuses(page, expected);
  }
  assert.equal(server.uploads.length, 5);
  for (const upload of server.uploads) {
    assert.deepEqual(upload.metadata, { participant: 'Team B', filename: 'IMG 1.HEIC' });
    assert.equal(upload.length, 1000);
    assert.equal(upload.resumable, '1.0.0');
  }
  // One PATCH per file, with the whole file from offset 0.
  assert.equal(server.patches.length, 5);
  for (const patch of server.patches) {
    assert.deepEqual([patch.offset, patch.length, patch.type], [0, 1000, 'application/offset+octet-stream']);
  }
  assert.equal(await page.evaluate(() => document.querySelector('#queue progress').value), 100);
  // A finished or refused file is not remembered.
  assert.deepEqual(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('vantorel.upload.'))), []);

  // A refused creation ends the row with the server's error.
  await page.fill('#name', '');
  handler = ((previous) => (req, res) => {
    if (req.method === 'POST') return sendJSON(res, 400, { error: 'name must contain letters or digits' });
    return previous(req, res);
  })(handler);
  await page.setInputFiles('#file-input', [file('a b.jpg')]);
  await waitForStatuses(page, [...expected, 'name must contain letters or digits']);
  await context.close();
});

test('upload: two at a time, and a busy file is retried 1, 2, 4 … 30 s apart', async () => {
  const held = [];
  const server = uploadServer({
    onPatch: (patch) => {
      if (patch.upload.metadata.filename === 'busy.jpg') {
        return sendJSON(patch.res, 503, { error: `busy ${busyPatches()}` });
      }
      held.push(patch);
    },
  });
  const busyPatches = () => server.patches.filter((p) => p.upload.metadata.filename === 'busy.jpg').length;
  const { context, page } = await openPage('/upload');
  await page.fill('#name', 'Anna');

  await page.setInputFiles('#file-input', ['1', '2', '3', '4', '5'].map((n) => file(`${n}.jpg`)));
  await waitUntil(() => held.length === 2, 'two uploads to start');
  assert.deepEqual(held.map((p) => p.upload.metadata.filename).sort(), ['1.jpg', '2.jpg']);
  assert.deepEqual((await statuses(page)).slice(2), ['waiting', 'waiting', 'waiting']);

  held.sort((a, b) => a.upload.id - b.upload.id);
  stored(held[0], 'Anna-1.jpg');
  await waitUntil(() => held.length === 3, 'the next queued upload');
  assert.equal(held[2].upload.metadata.filename, '3.jpg');
  for (const patch of held.slice(1)) stored(patch, 'x');
  await waitUntil(() => held.length === 5, 'the rest of the queue');
  for (const patch of held.slice(3)) stored(patch, 'x');
  await waitForStatuses(page, ['done as Anna-1.jpg', 'done as x', 'done as x', 'done as x', 'done as x']);

  // 503 after 503: "busy, retrying", each retry (HEAD, then PATCH) twice as late as the one
  // before, up to 30 s; after 15 minutes the row ends with the last reply's text. The page's
  // clock stands still from here on, so a slow machine's real time cannot add to the delays.
  await page.clock.pauseAt(await page.evaluate(() => Date.now()) + 1000);
  await page.setInputFiles('#file-input', [file('busy.jpg')]);
  const delays = [1000, 2000, 4000, 8000, 16000, 30000, 30000];
  for (let attempt = 1; attempt <= delays.length; ++attempt) {
    await waitUntil(() => busyPatches() === attempt, `attempt ${attempt}`);
    await waitUntil(async () => (await statuses(page))[5] === 'busy, retrying', 'busy, retrying');
    await page.clock.runFor(delays[attempt - 1] - 100);
    await new Promise((resolve) => setTimeout(resolve, 200));  // no request on its way either
    assert.equal(busyPatches(), attempt);
    await page.clock.runFor(100);
  }
  // 91 s so far; the rest of the 15 minutes goes in 30 s steps, each only once the step before
  // has had its retry answered (on a slow machine a retry can still be on its way when the next
  // step would begin, and two steps would then count one attempt).
  const ended = async () => /^busy \d+$/.test((await statuses(page))[5]);
  for (let step = 0; step < 40 && !(await ended()); ++step) {
    const before = busyPatches();
    await page.clock.runFor(30000);
    await waitUntil(async () => busyPatches() > before || await ended(), 'the next retry');
  }
  assert.ok(busyPatches() >= 32 && busyPatches() <= 36, `${busyPatches()} attempts in 15 minutes`);
  const attempts = busyPatches();
  await page.clock.runFor(120000);
  assert.equal(busyPatches(), attempts);
  await context.close();
});

test('upload: a cut connection reconnects and goes on from the offset the server holds', async () => {
  const size = 5000;
  let cuts = 0;
  const server = uploadServer({
    hold: () => cuts === 0,
    onPatch: (patch) => {
      if (cuts === 0) {
        // The first 1200 bytes reached the disk, then the connection went.
        cuts++;
        patch.upload.offset = 1200;
        patch.req.socket.destroy();
        return;
      }
      if (cuts === 1) {
        cuts++;
        return patch.res.writeHead(502).end('bad gateway');
      }
      stored(patch, 'Anna-long.jpg');
    },
  });
  const { context, page } = await openPage('/upload');
  await page.clock.pauseAt(await page.evaluate(() => Date.now()) + 1000);
  await page.fill('#name', 'Anna');
  await page.setInputFiles('#file-input', [file('long.jpg', size)]);
  await waitUntil(async () => (await statuses(page))[0] === 'reconnecting\u2026', 'reconnecting');
  assert.equal(server.heads.length, 0);
  await page.clock.runFor(1000);
  await waitUntil(() => server.patches.length === 2, 'the second PATCH');
  assert.equal(server.heads.length, 1);
  assert.deepEqual([server.patches[1].offset, server.patches[1].length], [1200, size - 1200]);
  await waitUntil(async () => (await statuses(page))[0] === 'reconnecting\u2026', 'reconnecting after the 502');
  await page.clock.runFor(2000);  // the second failure in a row waits twice as long
  await waitForStatuses(page, ['done as Anna-long.jpg']);
  assert.deepEqual([server.patches[2].offset, server.patches[2].length], [1200, size - 1200]);
  assert.equal(server.uploads.length, 1);
  await context.close();
});

test('upload: after a reload the same file resumes its upload', async () => {
  let cut = false;
  const server = uploadServer({
    hold: () => !cut,
    onPatch: (patch) => {
      if (!cut) {
        cut = true;
        patch.upload.offset = 700;
        patch.req.socket.destroy();
        return;
      }
      stored(patch, 'Anna-again.jpg');
    },
  });
  const { context, page } = await openPage('/upload');
  await page.fill('#name', 'Anna');
  // A file on disk, so that it keeps its name, size and modification time across the reload.
  const folder = mkdtempSync(path.join(tmpdir(), 'vantorel-page-'));
  const chosen = path.join(folder, 'again.jpg');
  writeFileSync(chosen, Buffer.alloc(2000, 7));
  await page.setInputFiles('#file-input', [chosen]);
  await waitUntil(async () => (await statuses(page))[0] === 'reconnecting\u2026', 'reconnecting');
  const remembered = await page.evaluate(() =>
    Object.entries(localStorage).filter(([key]) => key.startsWith('vantorel.upload.')));
  assert.equal(remembered.length, 1);
  assert.equal(remembered[0][1], '/upload/files/1');

  // The retry never runs: the participant reloads and picks the same file again.
  await page.reload();
  await page.setInputFiles('#file-input', [chosen]);
  await waitForStatuses(page, ['done as Anna-again.jpg']);
  assert.equal(server.uploads.length, 1);
  assert.deepEqual([server.patches[1].offset, server.patches[1].length], [700, 1300]);
  assert.deepEqual(await page.evaluate(() =>
    Object.keys(localStorage).filter((key) => key.startsWith('vantorel.upload.'))), []);

  // An upload the server no longer knows (expired, or the Pro restarted) starts over.
  await page.evaluate(() => localStorage.setItem(
    'vantorel.upload.' + JSON.stringify(['gone.jpg', 10, 0]), '/upload/files/99'));
  await page.setInputFiles('#file-input', [{ ...file('gone.jpg', 10) }]);
  await waitUntil(() => server.uploads.length === 2 || server.patches.length === 3, 'the new upload');
  await context.close();
  rmSync(folder, { recursive: true, force: true });
});

test('upload: the status poll opens and closes the page', async () => {
  let current = { code: 200, body: { enabled: false } };
  const server = uploadServer({
    status: () => current,
    onCreate: (upload, res) => {
      sendJSON(res, 403, { error: 'Uploads are closed' });
      return true;
    },
    onPatch: () => assert.fail('nothing is sent while closed'),
  });
  const { context, page } = await openPage('/upload');
  const view = () =>
    page.evaluate(() => ({
      closed: document.getElementById('closed').hidden,
      total: document.getElementById('total').hidden ? null : document.getElementById('total').textContent,
      dropDisabled: document.getElementById('drop').classList.contains('disabled'),
      inputs: ['file-input', 'pick', 'name'].map((id) => document.getElementById(id).disabled),
    }));
  const closedView = { closed: false, total: null, dropDisabled: true, inputs: [true, true, true] };
  await waitUntil(async () => JSON.stringify(await view()) === JSON.stringify(closedView),
    'the closed state');

  // Dragging over the drop block marks it; leaving unmarks it.
  const over = () => page.evaluate(() => document.getElementById('drop').classList.contains('over'));
  await page.dispatchEvent('#drop', 'dragover');
  assert.equal(await over(), true);
  await page.dispatchEvent('#drop', 'dragleave');
  assert.equal(await over(), false);

  // Dropping still sends the file while closed; the server's refusal shows in the row.
  const dataTransfer = await page.evaluateHandle(() => {
    const transfer = new DataTransfer();
    transfer.items.add(new File(['abc'], 'drop.jpg'));
    return transfer;
  });
  await page.dispatchEvent('#drop', 'drop', { dataTransfer });
  await waitForStatuses(page, ['Uploads are closed']);
  assert.equal(server.uploads.length, 1);

  const cases = [
    [{ code: 200, body: {} }, '0 files received from 0 participants'],
    [{ code: 200, body: { enabled: true, files: 1, participants: 1 } }, '1 file received from 1 participant'],
    [{ code: 200, body: { enabled: true, files: 3, participants: 2 } }, '3 files received from 2 participants'],
    [{ code: 404, body: { enabled: false } }, '3 files received from 2 participants'],  // ignored
  ];
  for (const [status, text] of cases) {
    current = status;
    await page.clock.runFor(5000);
    await waitUntil(async () => (await view()).total === text, `"${text}" for ${JSON.stringify(status)}`);
    assert.deepEqual(await view(),
      { closed: true, total: text, dropDisabled: false, inputs: [false, false, false] });
  }
  await context.close();
});

test('upload: progress while a large file is being sent', async () => {
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  uploadServer({
    hold: () => true,
    onPatch: async (patch) => {
      // Read nothing until the page has shown some progress, so the upload stalls part-way.
      patch.req.pause();
      await released;
      patch.req.resume();
      await readBody(patch.req);
      stored(patch, 'big.jpg');
    },
  });
  const { context, page } = await openPage('/upload');
  await page.fill('#name', 'Anna');
  const dataTransfer = await page.evaluateHandle(() => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([new Uint8Array(96 << 20)], 'big.jpg'));
    return transfer;
  });
  await page.dispatchEvent('#drop', 'drop', { dataTransfer });
  const row = () => page.evaluate(() => ({
    status: document.querySelector('#queue .status').textContent,
    bar: document.querySelector('#queue progress').value,
  }));
  let partial;
  await waitUntil(async () => {
    partial = await row();
    const match = /^uploading (\d+)%$/.exec(partial.status);
    return match !== null && Number(match[1]) < 100;
  }, 'a partial progress line');
  assert.equal(`uploading ${partial.bar}%`, partial.status);
  release();
  await waitForStatuses(page, ['done as big.jpg']);
  assert.equal((await row()).bar, 100);
  await context.close();
});
