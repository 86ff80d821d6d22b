// Resumable uploads with a client nobody here wrote: tus-js-client (its node build, over node's
// own http) against the real binary (`vantorel --headless --uploads`) on a free loopback port
// with its own upload folder. A connection is cut halfway through a cutting proxy of our own.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Readable } from 'node:stream';
import { after, before, describe, it } from 'node:test';
import * as tus from 'tus-js-client';

import { Child, cuttingProxy, eventually, freePort, vantorelPath } from './lib.mjs';

async function startVantorel() {
  const home = mkdtempSync(path.join(tmpdir(), 'vantorel-tus-'));
  const config = path.join(home, 'config');
  const folder = path.join(home, 'uploads');
  mkdirSync(path.join(config, 'Vantorel'), { recursive: true });
  const port = await freePort();
  writeFileSync(path.join(config, 'Vantorel', 'config.json'), JSON.stringify({ port }));
  writeFileSync(path.join(config, 'Vantorel', 'preferences.json'),
    JSON.stringify({ uploadFolder: folder }));
  const child = new Child(vantorelPath(), ['--headless', '--uploads'], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: config, VANTOREL_LOG: 'stderr' },
  });
  await child.waitForLine(`listening on port ${port}`);
  return {
    child, folder, port,
    async stop() {
      await child.stop();
      rmSync(home, { recursive: true, force: true });
    },
  };
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

function randomBytes(size, seed) {
  const data = Buffer.alloc(size);
  let x = seed;
  for (let i = 0; i < size; i++) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    data[i] = x >>> 24;
  }
  return data;
}

// Runs one upload to the end; resolves with { upload, error } (error null on success).
function run(options) {
  return new Promise((resolve) => {
    const upload = new tus.Upload(options.data, {
      retryDelays: [0, 250, 500, 1000],
      ...options,
      onSuccess: () => resolve({ upload, error: null }),
      onError: (error) => resolve({ upload, error }),
    });
    options.started?.(upload);
    upload.start();
  });
}

const partials = (folder) => readdirSync(folder).filter((name) => name.endsWith('.partial'));

describe('tus-js-client against the real binary', () => {
  let server;
  before(async () => { server = await startVantorel(); });
  after(async () => { await server?.stop(); });

  const endpoint = () => `http://127.0.0.1:${server.port}/upload/files/`;

  it('uploads a file that appears whole under its name', async () => {
    const data = randomBytes(6 * 1024 * 1024, 1);
    const { upload, error } = await run({
      data, endpoint: endpoint(), metadata: { participant: 'Anna', filename: 'IMG_1.jpg' },
    });
    assert.equal(error, null);
    assert.match(upload.url, /\/upload\/files\/[0-9a-f]{32}$/);
    assert.equal(sha256(readFileSync(path.join(server.folder, 'Anna-IMG_1.jpg'))), sha256(data));
    assert.deepEqual(partials(server.folder), []);
  });

  it('a connection cut at half the file resumes from the flushed offset', async () => {
    const size = 16 * 1024 * 1024;
    const data = randomBytes(size, 2);
    const proxy = await cuttingProxy(server.port, size / 2);
    const partialsSeen = new Set();
    const watch = setInterval(() => partials(server.folder).forEach((p) => partialsSeen.add(p)), 20);
    try {
      const { error } = await run({
        data,
        endpoint: `http://127.0.0.1:${proxy.port}/upload/files/`,
        metadata: { participant: 'Ben', filename: 'DSC_2.nef' },
      });
      assert.equal(error, null);
      assert.equal(proxy.cuts, 1);
      // The server kept what reached it before the cut, and the client sent only the rest.
      const paused = await server.child.waitForLine(
        /resumable upload [0-9a-f]{32} paused at \d+ of 16777216/);
      const kept = Number(/paused at (\d+)/.exec(paused)[1]);
      assert.ok(kept > 0 && kept <= size / 2 + 1024 * 1024, `kept ${kept} bytes`);
      assert.ok(proxy.forwarded < size * 1.6, `${proxy.forwarded} bytes sent for ${size}`);
      assert.equal(sha256(readFileSync(path.join(server.folder, 'Ben-DSC_2.nef'))), sha256(data));
      assert.ok(partialsSeen.size <= 1, `partials seen: ${[...partialsSeen]}`);
      assert.deepEqual(partials(server.folder), []);
    } finally {
      clearInterval(watch);
      await proxy.close();
    }
  });

  it('termination removes the partial file and forgets the upload', async () => {
    const data = randomBytes(8 * 1024 * 1024, 3);
    let upload;
    // One PATCH of 1 MiB, then the participant gives up.
    await new Promise((resolve, reject) => {
      upload = new tus.Upload(data, {
        endpoint: endpoint(),
        metadata: { participant: 'Cleo', filename: 'IMG_3.jpg' },
        chunkSize: 1024 * 1024,
        retryDelays: null,
        onChunkComplete: () => resolve(),
        onError: reject,
      });
      upload.start();
    });
    assert.equal(partials(server.folder).length, 1);
    await upload.abort(true);  // stops sending, then DELETE
    await eventually(() => partials(server.folder).length === 0, { what: 'the partial file removed' });
    const head = await fetch(upload.url, { method: 'HEAD', headers: { 'Tus-Resumable': '1.0.0' } });
    assert.equal(head.status, 404);
    assert.ok(!readdirSync(server.folder).some((name) => name.includes('IMG_3')));
  });

  it('a file over 2 GB is refused at creation', async () => {
    const size = 2147483648 + 1;
    const { error } = await run({
      data: Readable.from([]),
      uploadSize: size,
      chunkSize: 1024 * 1024,
      endpoint: endpoint(),
      metadata: { participant: 'Dan', filename: 'huge.tif' },
      retryDelays: null,
    });
    assert.ok(error, 'refused');
    assert.equal(error.originalResponse.getStatus(), 413);
    assert.deepEqual(JSON.parse(error.originalResponse.getBody()),
      { error: 'files over 2 GB are not accepted' });
    // Exactly 2 GiB passes the limit (the free-space check decides).
    const options = await fetch(endpoint(), { method: 'OPTIONS' });
    assert.equal(options.headers.get('tus-max-size'), '2147483648');
  });

  it('a retried batch of 20 photos, half finished, stores 20 files, not 30', async () => {
    const photos = Array.from({ length: 20 }, (_, i) => ({
      name: `batch_${i}.jpg`, data: randomBytes(256 * 1024 + i, 100 + i),
    }));
    const send = ({ name, data }) => run({
      data, endpoint: endpoint(), metadata: { participant: 'Eve', filename: name },
    });
    // The first attempt finished half of them; the participant then sends all 20 again.
    for (const photo of photos.slice(0, 10)) assert.equal((await send(photo)).error, null);
    for (const photo of photos) assert.equal((await send(photo)).error, null);
    const stored = readdirSync(server.folder).filter((name) => name.startsWith('Eve-'));
    assert.equal(stored.length, 20, stored.join(', '));
    for (const { name, data } of photos) {
      assert.equal(sha256(readFileSync(path.join(server.folder, `Eve-${name}`))), sha256(data));
    }
    const status = await (await fetch(`http://127.0.0.1:${server.port}/upload/status`)).json();
    assert.equal(status.lastParticipant, 'Eve');
    assert.equal(status.lastParticipantFiles, 20);
  });
});
