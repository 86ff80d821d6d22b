// The viewer page's canvas fed by /updates, end to end in Debian's headless chromium and Firefox
// ESR: a real Xvfb with the test client drawing, `vantorel --headless --share` capturing it, and a
// small proxy of the test's own between the browser and the server. The proxy passes every
// request through and reads each /updates answer as it passes, so the test knows which messages
// every viewer got; it can hold one viewer's answer (stop reading it from the server, then drain
// it) and can answer /updates with 404 as a server without it would.
//
// The canvas is compared with the X server's own pixels (xwd): exactly where the last rectangle
// drawn was lossless at full resolution, within JPEG error elsewhere. The pointer, which the
// capture draws in, sits in the bottom-right corner and that corner is left out.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  canvasPixels, Child, closePage, decodePNG, ENGINES, eventually, launchEngine, near, newViewer,
  screenPixels, shownColour, startTestWindow, UpdatesParser, vantorelPath,
} from './lib.mjs';

const WIDTH = 1280;
const HEIGHT = 720;
const POINTER_CORNER = 48;  // the square at the bottom-right corner that holds the pointer
// What JPEG rectangles may differ from the screen: on average per channel, and the share of
// channels off by more than JPEG_FAR (sharp text edges ring by up to half the range). A key made
// while random pixels fill part of the screen carries the moving bars around them as JPEG, whose
// coloured edges and text detail measured a mean of 4.3 and 1.05 % far off; a rectangle that is
// missing or misplaced is off far more, and lossless rectangles must match exactly.
const JPEG_MEAN_ERROR = 6;
const JPEG_FAR = 48;
const JPEG_FAR_SHARE = 0.02;

// The bytes the kernel can hold for the proxy's connection from local port `port` to the server
// (ss): the proxy's receive buffer and the server's send buffer, on loopback a few megabytes. A
// viewer that stops reading is behind by a queue at the server only once more than that has
// been sent to it.
function socketBuffers(port) {
  const sockets = execFileSync('ss', ['-tmnH', 'state', 'established',
                                      `( sport = :${port} or dport = :${port} )`]).toString();
  let total = 0;
  for (const [, local, receive, send] of
    sockets.matchAll(/\S+:(\d+)\s+\S+:\d+[^]*?rb(\d+),t\d+,tb(\d+)/g)) {
    total += Number(local) === port ? Number(receive) : Number(send);
  }
  return total;
}

// The proxy in front of the server at `port`. Each /updates answer that passes becomes a
// connection { messages, bytes, hold(), release() } in `connections`, in the order they opened.
async function startProxy(port) {
  const proxy = { connections: [], notFound: false, refused: 0 };
  const server = http.createServer((request, response) => {
    const isUpdates = request.url.split('?')[0] === '/updates';
    if (isUpdates && proxy.notFound) {
      proxy.refused += 1;
      response.writeHead(404, { 'Content-Type': 'text/plain' }).end('Not Found\n');
      return;
    }
    const upstream = http.request({ host: '127.0.0.1', port, method: request.method,
                                    path: request.url, headers: request.headers, agent: false },
    (answer) => {
      response.writeHead(answer.statusCode, answer.headers);
      if (!isUpdates || answer.statusCode !== 200) {
        answer.pipe(response);
        return;
      }
      const connection = { messages: [], bytes: 0, closed: false };
      const parser = new UpdatesParser((message) => connection.messages.push(message));
      connection.port = answer.socket.localPort;
      connection.hold = () => answer.pause();
      connection.release = () => answer.resume();
      proxy.connections.push(connection);
      answer.on('data', (chunk) => {
        connection.bytes += chunk.length;
        parser.push(chunk);
        response.write(chunk);
      });
      answer.on('end', () => response.end());
      answer.on('close', () => { connection.closed = true; });
    });
    upstream.on('error', () => response.destroy());
    response.on('close', () => upstream.destroy());
    request.pipe(upstream);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  proxy.base = `http://127.0.0.1:${server.address().port}/`;
  proxy.stop = async () => {
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
  };
  return proxy;
}

// Per pixel, whether the last rectangle a connection's messages drew there was lossless at full
// resolution (motion frames never are): from the last key on.
function losslessMask(messages) {
  const mask = new Uint8Array(WIDTH * HEIGHT);
  const lastKey = messages.findLastIndex((message) => message.kind === 'key');
  for (const message of messages.slice(lastKey)) {
    for (const rect of message.rects) {
      const lossless = rect.codec !== 'jpeg' && message.kind !== 'motion' ? 1 : 0;
      for (let y = rect.y; y < Math.min(HEIGHT, rect.y + rect.height); ++y) {
        mask.fill(lossless, y * WIDTH + rect.x, y * WIDTH + Math.min(WIDTH, rect.x + rect.width));
      }
    }
  }
  return mask;
}

// How the page's canvas differs from the screen now: null when it equals it, else a description.
async function difference(page, display, connection) {
  const shown = await canvasPixels(page);
  if (!shown) return 'no canvas';
  if (shown.width !== WIDTH || shown.height !== HEIGHT) return `canvas ${shown.width}x${shown.height}`;
  const screen = screenPixels(display);
  const mask = losslessMask(connection.messages);
  let inexact = 0;
  let lossyError = 0;
  let lossyChannels = 0;
  let far = 0;
  let worst = 0;
  let worstAt = null;
  for (let y = 0; y < HEIGHT; ++y) {
    for (let x = 0; x < WIDTH; ++x) {
      if (x >= WIDTH - POINTER_CORNER && y >= HEIGHT - POINTER_CORNER) continue;
      const a = shown.pixel(x, y);
      const b = screen.pixel(x, y);
      for (let i = 0; i < 3; ++i) {
        const error = Math.abs(a[i] - b[i]);
        if (mask[y * WIDTH + x]) {
          if (error !== 0) ++inexact;
        } else {
          lossyError += error;
          ++lossyChannels;
          if (error > JPEG_FAR) ++far;
          if (error > worst) [worst, worstAt] = [error, { x, y, shown: a, screen: b }];
        }
      }
    }
  }
  const mean = lossyChannels ? lossyError / lossyChannels : 0;
  const farShare = lossyChannels ? far / lossyChannels : 0;
  if (inexact === 0 && mean <= JPEG_MEAN_ERROR && farShare <= JPEG_FAR_SHARE) return null;
  return `${inexact} lossless channels differ; JPEG error mean ${mean.toFixed(2)}, ` +
    `${(farShare * 100).toFixed(2)} % of channels off by more than ${JPEG_FAR}, worst ${worst} ` +
    `(${JSON.stringify(worstAt)})`;
}

async function waitUntilEqual(page, display, connection, what) {
  let last;
  try {
    await eventually(async () => {
      last = await difference(page, display, connection);
      return last === null;
    }, { timeout: 20000, interval: 200, what });
  } catch (error) {
    throw new Error(`${error.message}: the canvas differs from the screen: ${last}; messages ` +
      connection.messages.slice(connection.messages.findLastIndex((m) => m.kind === 'key'))
        .map((m) => `${m.kind} ${m.rects.map((r) => `${r.x},${r.y} ${r.width}x${r.height} ${r.codec}`).join('; ')}`).join(' | '));
  }
}

// No message follows another out of order or after a gap, unless it is a key.
function assertInOrder(connection) {
  const { messages } = connection;
  assert.equal(messages[0].kind, 'key', 'a viewer starts from a key');
  for (let i = 1; i < messages.length; ++i) {
    assert.ok(messages[i].kind === 'key' || messages[i].sequence === messages[i - 1].sequence + 1,
      `message ${i} (${messages[i].kind} ${messages[i].sequence}) follows ${messages[i - 1].sequence}`);
  }
}

// The colours of the window's middle column, top to bottom, from a screenshot.
async function columnColours(page, { width, height }) {
  const shot = decodePNG(Buffer.from(await page.screenshot({
    clip: { x: Math.floor(width / 2), y: 0, width: 1, height },
  })));
  return Array.from({ length: shot.height }, (_, y) => shot.pixel(0, y));
}

const kindsOf = (messages) => new Set(messages.map((message) => message.kind));

for (const engine of ENGINES) {
  describe(`the updates canvas in ${engine}`, () => {
    let screen;
    let client;
    let app;
    let proxy;
    let browser;
    let home;

    const draw = async (command) => {
      client.send(command);
      await client.waitForLine(/^ok/);
    };
    const openViewer = async () => {
      const page = await newViewer(browser);
      await page.goto(proxy.base, { waitUntil: 'domcontentloaded' });
      return page;
    };
    // Animates the whole window until `count` more motion messages reached `connection`.
    const animate = async (connection, count = 5) => {
      const from = connection.messages.length;
      await draw('bars slide 20');
      await eventually(() => connection.messages.slice(from)
        .filter((message) => message.kind === 'motion').length >= count,
      { timeout: 20000, what: `${count} motion frames` });
    };

    before(async () => {
      screen = await startTestWindow({ width: WIDTH, height: HEIGHT });
      ({ client } = screen);
      await draw(`warp ${WIDTH - 1} ${HEIGHT - 1}`);
      home = mkdtempSync(path.join(tmpdir(), 'vantorel-updates-'));
      mkdirSync(path.join(home, 'Vantorel'));
      writeFileSync(path.join(home, 'Vantorel', 'config.json'), '{"port": 0, "hostname": ""}');
      app = new Child(vantorelPath(), ['--headless', '--share'], {
        env: { ...process.env, DISPLAY: screen.display, XDG_CONFIG_HOME: home,
               VANTOREL_LOG: 'stderr' },
      });
      const address = await app.waitForLine(/^http:\/\/(localhost|[\d.]+):\d+\/$/);
      await app.waitForLine(/^Sharing Display 1/);
      proxy = await startProxy(Number(address.trim().split(':').pop().replace('/', '')));
      browser = await launchEngine(engine);
    });

    after(async () => {
      await browser?.close();
      await proxy?.stop();
      await app?.stop();
      await screen?.stop();
      if (home) rmSync(home, { recursive: true, force: true });
    });

    it('paints keys, patches, motion frames and refines until the canvas equals the screen',
      async () => {
        const page = await openViewer();
        await eventually(() => proxy.connections.length === 1, { what: 'the updates request' });
        const [connection] = proxy.connections;
        await waitUntilEqual(page, screen.display, connection, 'the first key');
        assert.equal(await page.evaluate(() => document.getElementById('idle').hidden), true);
        // The canvas is contained and centred, near-black around it, in windows larger and
        // smaller than the screen.
        for (const viewport of [{ width: 1600, height: 1000 }, { width: 480, height: 300 }]) {
          await page.setViewport(viewport);
          const band = (viewport.height - (viewport.width * HEIGHT) / WIDTH) / 2;
          await eventually(async () => {
            const column = await columnColours(page, viewport);
            return near(column[Math.floor(band / 2)], [0x11, 0x11, 0x11]) &&
                   near(column[Math.ceil(band) + 2], [0xe2, 0x79, 0x1b]) &&
                   near(column[viewport.height - 1 - Math.floor(band / 2)], [0x11, 0x11, 0x11]);
          }, { what: `the screen contained in ${viewport.width}x${viewport.height}` });
        }

        // Small changes: lines of text and a square, each a patch.
        for (let line = 0; line < 6; ++line) {
          await draw(`text slide 40 ${80 + line * 18} 000000 line ${line}: the quick brown fox`);
        }
        await draw('rect slide 600 300 24 24 2040a0');
        await waitUntilEqual(page, screen.display, connection, 'the patches');

        // The whole window moves, then stops: motion frames, then a refine of what they left.
        await animate(connection);
        await draw('still');
        await eventually(() => connection.messages.at(-1).kind === 'refine',
          { timeout: 10000, what: 'the refine after the motion' });
        await waitUntilEqual(page, screen.display, connection, 'the refined screen');
        await draw('rect slide 100 500 48 24 ffffff');
        await waitUntilEqual(page, screen.display, connection, 'a patch after the refine');

        assert.deepEqual([...kindsOf(connection.messages)].sort(),
          ['key', 'motion', 'patch', 'refine']);
        assertInOrder(connection);
        await closePage(page);
      });

    it('starts a viewer who joins during motion from a key', async () => {
      const opened = proxy.connections.length;
      const first = await openViewer();
      await eventually(() => proxy.connections.length > opened, { what: 'the first viewer' });
      const firstConnection = proxy.connections[opened];
      await waitUntilEqual(first, screen.display, firstConnection, 'the first viewer\'s key');

      await animate(firstConnection);
      const joiner = await openViewer();
      await eventually(() => proxy.connections[opened + 1]?.messages.length,
        { what: 'the joiner\'s first message' });
      const joinerConnection = proxy.connections[opened + 1];
      assert.equal(joinerConnection.messages[0].kind, 'key');
      await eventually(() => joinerConnection.messages.some((message) => message.kind === 'motion'),
        { what: 'motion frames for the joiner' });
      await draw('still');
      await waitUntilEqual(joiner, screen.display, joinerConnection, 'the joiner');
      await waitUntilEqual(first, screen.display, firstConnection, 'the first viewer');
      assertInOrder(firstConnection);
      assertInOrder(joinerConnection);
      await closePage(first);
      await closePage(joiner);
    });

    // Patches pile up for a viewer that does not read (motion frames would replace each other):
    // a window of a twelfth of the screen fills itself with new random pixels 30 times a second.
    it('resyncs a viewer that stopped reading from a key once it drains', async () => {
      const opened = proxy.connections.length;
      const held = await openViewer();
      const other = await openViewer();
      await eventually(() => proxy.connections.length > opened + 1, { what: 'both viewers' });
      const [heldConnection, otherConnection] = proxy.connections.slice(opened);
      await waitUntilEqual(held, screen.display, heldConnection, 'the held viewer\'s key');

      await draw('window spot 832 416 352 224 40a040 Spot');
      try {
        await draw('noise spot 30');
        const from = heldConnection.messages.length;
        await eventually(() => heldConnection.messages.slice(from)
          .filter((message) => message.kind === 'patch').length >= 5,
        { timeout: 20000, what: 'patches of the small window' });

        // The viewer stops reading while the other gets more than the held connection's buffers
        // take and a megabyte (or four keys) more, then drains what waited for it.
        const heldAt = heldConnection.messages.length;
        heldConnection.hold();
        const otherBytes = otherConnection.bytes;
        const keyBytes = Math.max(...heldConnection.messages.filter((message) => message.kind === 'key')
          .map((message) => message.rects.reduce((sum, rect) => sum + rect.bytes.length, 0)));
        const behind = socketBuffers(heldConnection.port) + Math.max(4 * keyBytes, 1024 * 1024);
        await eventually(() => otherConnection.bytes - otherBytes >= behind,
          { timeout: 25000, what: `the other viewer reading ${behind} bytes while one is held` });
        heldConnection.release();
        await eventually(() => heldConnection.messages.slice(heldAt + 1)
          .some((message) => message.kind === 'key'),
        { timeout: 15000, what: 'a key for the held viewer' });
        // Random pixels go as JPEG; a plain fill at the end makes the window exact again.
        await draw('still');
        await draw('fill spot 40a040');

        await waitUntilEqual(held, screen.display, heldConnection, 'the held viewer after draining');
        await waitUntilEqual(other, screen.display, otherConnection, 'the other viewer');
        assertInOrder(heldConnection);
        assertInOrder(otherConnection);
      } finally {
        await draw('destroy spot');
      }
      await closePage(held);
      await closePage(other);
    });

    it('shows /stream in an image when /updates answers 404', async () => {
      proxy.notFound = true;
      try {
        await draw('fill slide 30c060');
        const page = await openViewer();
        await eventually(async () => near(await shownColour(page, 0.25), [0x30, 0xc0, 0x60]),
          { what: 'the stream image showing the screen' });
        assert.equal(await page.evaluate(() => document.getElementById('screen').tagName), 'IMG');
        assert.equal(proxy.refused, 1);
        await closePage(page);
      } finally {
        proxy.notFound = false;
      }
    });
  });
}
