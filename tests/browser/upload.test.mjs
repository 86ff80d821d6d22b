// The upload page in headless chromium and Firefox ESR against the real binary (`vantorel
// --headless`, uploads opened with --uploads or left closed), on a free loopback port with its
// own upload folder; each engine gets its own two servers.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import {
  mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync,
} from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  Child, closePage, cuttingProxy, ENGINES, eventually, freePort, launchEngine, newViewer,
  vantorelPath,
} from './lib.mjs';

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The real binary with its own configuration, preferences and upload folder.
async function startVantorel({ uploads }) {
  const home = mkdtempSync(path.join(tmpdir(), 'vantorel-upload-page-'));
  const config = path.join(home, 'config');
  const folder = path.join(home, 'uploads');
  mkdirSync(path.join(config, 'Vantorel'), { recursive: true });
  const port = await freePort();
  writeFileSync(path.join(config, 'Vantorel', 'config.json'), JSON.stringify({ port }));
  writeFileSync(path.join(config, 'Vantorel', 'preferences.json'),
    JSON.stringify({ uploadFolder: folder }));
  const args = ['--headless', ...(uploads ? ['--uploads'] : [])];
  const child = new Child(vantorelPath(), args, {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: config, VANTOREL_LOG: 'stderr' },
  });
  await child.waitForLine(`listening on port ${port}`);
  return {
    child,
    folder,
    base: `http://127.0.0.1:${port}`,
    port,
    async stop() {
      await child.stop();
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// A PUT held open by a raw socket from `localAddress` (one address may run only four uploads, so
// the holders come from others). It asks for "100 Continue", which the server sends once the
// upload has its slot, and from then on sends its body at 64 KiB/s, well above the slowest rate
// the server accepts, so the server keeps the upload as long as the test needs; finish() sends
// the rest.
const kHeldBytes = 8 * 1024 * 1024;
const kHeldRate = 64 * 1024;
const kContinue = 'HTTP/1.1 100 Continue\r\n\r\n';
function heldUpload(port, name, localAddress) {
  const socket = net.connect({ port, host: '127.0.0.1', localAddress });
  let reply = '';
  let sent = 0;
  let admittedAt;
  const send = (bytes) => {
    socket.write(Buffer.alloc(bytes, 0x78));
    sent += bytes;
  };
  socket.on('data', (chunk) => {
    reply += chunk.toString();
    if (admittedAt === undefined && reply.startsWith(kContinue)) admittedAt = Date.now();
  });
  socket.on('error', () => {});
  socket.write(`PUT /upload/Holder/${name} HTTP/1.1\r\nHost: x\r\n` +
    `Content-Length: ${kHeldBytes}\r\nExpect: 100-continue\r\n\r\n`);
  // Paced by the clock, not by the timer's ticks, so a late tick never lowers the rate.
  const pace = setInterval(() => {
    if (admittedAt === undefined) return;
    const due = Math.floor(((Date.now() - admittedAt) / 1000) * kHeldRate);
    const next = Math.min(due, kHeldBytes - 1) - sent;
    if (next > 0) send(next);
  }, 100);
  return {
    admitted: () => admittedAt !== undefined,
    finish() {
      clearInterval(pace);
      send(kHeldBytes - sent);
    },
    // The final answer, after the interim one.
    reply: () => (reply.startsWith(kContinue) ? reply.slice(kContinue.length) : reply),
    close() {
      clearInterval(pace);
      socket.destroy();
    },
  };
}

// Every status text each row shows, and how many rows were uploading at once at most.
async function watchRows(page) {
  await page.evaluate(() => {
    window.seen = [];
    window.mostUploading = 0;
    new MutationObserver(() => {
      const statuses = [...document.querySelectorAll('#queue .status')].map((s) => s.textContent);
      statuses.forEach((text, i) => {
        window.seen[i] ??= [];
        if (window.seen[i].at(-1) !== text) window.seen[i].push(text);
      });
      const uploading = statuses.filter((text) => text.startsWith('uploading ')).length;
      window.mostUploading = Math.max(window.mostUploading, uploading);
    }).observe(document.getElementById('queue'), { subtree: true, childList: true, characterData: true });
  });
}

const rowStatuses = (page) =>
  page.$$eval('#queue .status', (spans) => spans.map((span) => span.textContent));

// What the element `selector` shows: its text, whether it is rendered, whether it is disabled.
const textOf = (page, selector) => page.$eval(selector, (element) => element.textContent);
const isShown = (page, selector) => page.$eval(selector, (element) => element.checkVisibility());
const isDisabled = (page, selector) => page.$eval(selector, (element) => element.disabled);

async function chooseFiles(page, files) {
  const input = await page.$('#file-input');
  await input.uploadFile(...files);
}

for (const engine of ENGINES) {
  describe(`upload page in ${engine}`, () => {
    let browser;
    let open;
    let closed;
    let files;

    before(async () => {
      browser = await launchEngine(engine);
      open = await startVantorel({ uploads: true });
      closed = await startVantorel({ uploads: false });
      files = mkdtempSync(path.join(tmpdir(), 'vantorel-upload-files-'));
    });

    after(async () => {
      await browser?.close();
      await open?.stop();
      await closed?.stop();
      if (files) rmSync(files, { recursive: true, force: true });
    });

    // A file of `bytes` bytes whose content depends on `seed` (the same name and size with
    // another seed is another photo, not a copy).
    function makeFile(relative, bytes, seed = 0) {
      const file = path.join(files, relative);
      mkdirSync(path.dirname(file), { recursive: true });
      const data = Buffer.alloc(bytes);
      for (let i = 0; i < bytes; i += 4096) data[i] = (i + seed) & 0xff;
      writeFileSync(file, data);
      return file;
    }

    it('the name is remembered across a reload', async () => {
      const page = await newViewer(browser);
      await page.goto(`${open.base}/upload/`);
      await page.locator('#name').fill('Anna Maria');
      await page.reload();
      assert.equal(await page.$eval('#name', (input) => input.value), 'Anna Maria');
      assert.equal(await page.evaluate(() => localStorage.getItem('vantorel.name')), 'Anna Maria');
      await closePage(page);
    });

    it('two files upload at once with progress and end as their stored names', async () => {
      const page = await newViewer(browser);
      await page.goto(`${open.base}/upload/`);
      await page.locator('#name').fill('Anna');
      await eventually(async () => isShown(page, '#total'), { what: 'the open state' });
      await watchRows(page);
      const size = 48 * 1024 * 1024;
      const first = makeFile('one/IMG_1.jpg', size);
      const second = makeFile('two/IMG_1.jpg', size, 1);
      await chooseFiles(page, [first, second]);
      const done = await eventually(async () => {
        const statuses = await rowStatuses(page);
        return statuses.length === 2 && statuses.every((s) => s.startsWith('done as ')) && statuses;
      }, { timeout: 60000, what: 'both uploads done' });
      assert.deepEqual([...done].sort(), ['done as Anna-IMG_1-2.jpg', 'done as Anna-IMG_1.jpg']);
      const seen = await page.evaluate(() => window.seen);
      for (const row of seen) {
        assert.ok(row.some((text) => /^uploading \d+%$/.test(text)), `progress shown: ${row}`);
      }
      // Both at once. Firefox reports progress too late to see the overlap every run, so there
      // only "never more than two" is checked (pages.test.mjs shows the overlap without timing).
      const mostUploading = await page.evaluate(() => window.mostUploading);
      if (engine === 'chromium') {
        assert.equal(mostUploading, 2);
      } else {
        assert.ok(mostUploading >= 1 && mostUploading <= 2, `${mostUploading} uploading at once`);
      }
      assert.deepEqual(await page.$$eval('#queue progress', (bars) => bars.map((b) => b.value)), [100, 100]);
      for (const name of ['Anna-IMG_1.jpg', 'Anna-IMG_1-2.jpg']) {
        assert.equal(statSync(path.join(open.folder, name)).size, size);
      }
      assert.deepEqual(readdirSync(open.folder).filter((n) => n.startsWith('.')), []);
      await eventually(async () => /^2 files received from 1 participant$/.test(
        await textOf(page, '#total')), { timeout: 15000, what: 'the total line' });
      await closePage(page);
    });

    it('closed uploads show the closed message and disable the picker', async () => {
      const page = await newViewer(browser);
      await page.goto(`${closed.base}/upload/`);
      await eventually(async () => isShown(page, '#closed'), { what: 'the closed state' });
      assert.equal(await textOf(page, '#closed'),
        'Uploads are closed right now, ask your Pro to open them');
      assert.equal(await isShown(page, '#total'), false);
      assert.equal(await isDisabled(page, '#pick'), true);
      assert.equal(await isDisabled(page, '#name'), true);
      assert.equal(await isDisabled(page, '#file-input'), true);
      assert.match(await page.$eval('#drop', (drop) => drop.className), /disabled/);
      await closePage(page);
    });

    it('a file refused as busy is retried and then stored', async () => {
      // Eight uploads held open by eight other devices take every slot (a device holding
      // several would give one up to the newcomer).
      const holders = Array.from({ length: 8 },
        (_, i) => heldUpload(open.port, `h${i}.jpg`, `127.0.0.${i + 2}`));
      try {
        await eventually(() => holders.every((h) => h.admitted()), { what: 'all eight slots taken' });
        const page = await newViewer(browser);
        await page.goto(`${open.base}/upload/`);
        await page.locator('#name').fill('Ben');
        await chooseFiles(page, [makeFile('busy/DSC_1.nef', 1000)]);
        await eventually(async () => (await rowStatuses(page))[0] === 'busy, retrying',
          { what: 'the busy state' });
        for (const holder of holders) holder.finish();
        await eventually(() => holders.every((h) => h.reply().startsWith('HTTP/1.1 201')),
          { what: 'the held uploads done' });
        await eventually(async () => (await rowStatuses(page))[0] === 'done as Ben-DSC_1.nef',
          { timeout: 20000, what: 'the retried upload done' });
        await closePage(page);
      } finally {
        for (const holder of holders) holder.close();
      }
    });

    it('a batch chosen again after half of it finished stores each photo once', async () => {
      const photos = Array.from({ length: 20 },
        (_, i) => makeFile(`batch/batch_${i}.jpg`, 64 * 1024 + i, 40 + i));
      const page = await newViewer(browser);
      await page.goto(`${open.base}/upload/`);
      await page.locator('#name').fill('Ivy');
      const doneRows = async (count) => eventually(async () => {
        const statuses = await rowStatuses(page);
        return statuses.length === count && statuses.every((s) => s.startsWith('done as ')) &&
          statuses;
      }, { timeout: 60000, what: `${count} rows done` });
      await chooseFiles(page, photos.slice(0, 10));
      await doneRows(10);
      // The participant is not sure what arrived, reloads and sends the whole batch again.
      await page.reload();
      await chooseFiles(page, photos);
      const again = await doneRows(20);
      assert.deepEqual(again, photos.map((_, i) => `done as Ivy-batch_${i}.jpg`));
      const stored = readdirSync(open.folder).filter((name) => name.startsWith('Ivy-'));
      assert.equal(stored.length, 20, stored.join(', '));
      await closePage(page);
    });

    it('a connection cut halfway reconnects and the file completes byte for byte', async () => {
      const size = 24 * 1024 * 1024;
      const photo = makeFile('cut/RAW_7.dng', size, 7);
      const proxy = await cuttingProxy(open.port, size / 2);
      const partialsSeen = new Set();
      const watch = setInterval(() => readdirSync(open.folder)
        .filter((name) => name.endsWith('.partial')).forEach((name) => partialsSeen.add(name)), 20);
      try {
        const page = await newViewer(browser);
        await page.goto(`http://127.0.0.1:${proxy.port}/upload/`);
        await page.locator('#name').fill('Gil');
        await watchRows(page);
        await chooseFiles(page, [photo]);
        await eventually(async () => (await rowStatuses(page))[0] === 'done as Gil-RAW_7.dng',
          { timeout: 60000, what: 'the upload done after the cut' });
        assert.equal(proxy.cuts, 1);
        const seen = (await page.evaluate(() => window.seen))[0];
        assert.ok(seen.includes('reconnecting\u2026'), `statuses: ${seen}`);
        // It went on from where the server's flushed bytes ended, not from the start.
        assert.ok(proxy.forwarded < size * 1.6, `${proxy.forwarded} bytes sent for ${size}`);
        assert.equal(sha256(readFileSync(path.join(open.folder, 'Gil-RAW_7.dng'))),
          sha256(readFileSync(photo)));
        assert.ok(partialsSeen.size <= 1, `partials seen: ${[...partialsSeen]}`);
        assert.deepEqual(readdirSync(open.folder).filter((n) => n.startsWith('.')), []);
        await closePage(page);
      } finally {
        clearInterval(watch);
        await proxy.close();
      }
    });
  });
}
