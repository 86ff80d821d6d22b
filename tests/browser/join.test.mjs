// The join page and the access code in Debian's headless chromium against the real binary: the
// QR code on a screenshot decodes (zbarimg) to the address, and a participant who enters the
// code sees the shared window and can upload.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  Child, eventually, launchBrowser, near, shownColour, startTestWindow, vantorelPath,
} from './lib.mjs';

const POINTER_FREE = 0.25;

// The real binary sharing the test window, with `config` and its own upload folder.
async function startVantorel(display, config) {
  const home = mkdtempSync(path.join(tmpdir(), 'vantorel-join-'));
  const folder = path.join(home, 'uploads');
  mkdirSync(path.join(home, 'Vantorel'));
  writeFileSync(path.join(home, 'Vantorel', 'config.json'),
    JSON.stringify({ port: 0, hostname: '', ...config }));
  writeFileSync(path.join(home, 'Vantorel', 'preferences.json'),
    JSON.stringify({ uploadFolder: folder }));
  const child = new Child(vantorelPath(), ['--headless', '--share', '--uploads'], {
    env: { ...process.env, DISPLAY: display, XDG_CONFIG_HOME: home, VANTOREL_LOG: 'stderr' },
  });
  const join = (await child.waitForLine(/^Join page: http:\/\/localhost:\d+\/join$/)).slice(11);
  const base = join.slice(0, -'join'.length);
  // The numeric address the menu (and the join page) shows: the machine's preferred address.
  const address = await printed(child, /^http:\/\/(localhost|[\d.]+):\d+\/$/);
  return {
    child, folder, join, base, address,
    async stop() {
      await child.stop();
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// The first line printed so far or within `timeout` ms that matches `pattern`, wherever it is.
async function printed(child, pattern, timeout = 15000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const line = child.lines.find((l) => pattern.test(l.trim()));
    if (line) return line.trim();
    if (Date.now() > deadline) throw new Error(`no line ${pattern}:\n${child.output()}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// What zbarimg reads from a screenshot of the page at `url`.
async function scan(page, url) {
  await page.goto(url);
  const shot = path.join(mkdtempSync(path.join(tmpdir(), 'vantorel-qr-')), 'join.png');
  await page.screenshot({ path: shot });
  try {
    return execFileSync('zbarimg', ['--quiet', '--raw', shot]).toString().trim();
  } finally {
    rmSync(path.dirname(shot), { recursive: true, force: true });
  }
}

describe('joining the room', () => {
  let screen;
  let open;
  let coded;
  let browser;

  before(async () => {
    screen = await startTestWindow();
    open = await startVantorel(screen.display, {});
    coded = await startVantorel(screen.display, { accessCode: '4829' });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await open?.stop();
    await coded?.stop();
    await screen?.stop();
  });

  it('draws a QR code of the numeric address, with the code when the room has one', async () => {
    const page = await browser.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    assert.equal(await scan(page, open.join), open.address);
    assert.equal(await page.textContent('.address'), open.address);
    assert.equal(await scan(page, coded.join), `${coded.address}?code=4829`);
    assert.equal(await page.textContent('.code'), 'Access code: 4829');
    await page.close();
  });

  it('asks for the code once, then shows the stream and takes uploads', async () => {
    const page = await browser.newPage();
    await page.goto(coded.base);
    assert.equal(await page.textContent('h1'), 'Enter the code the Pro shows');
    await page.fill('input[name=code]', '1234');
    await page.click('button');
    await page.waitForSelector('#wrong');
    assert.equal(await page.textContent('#wrong'), 'That code is not right');

    await page.fill('input[name=code]', '4829');
    await page.click('button');
    await eventually(async () => near(await shownColour(page, POINTER_FREE), [0xe2, 0x79, 0x1b]), {
      what: 'the shared window after the code',
    });

    await page.goto(`${coded.base}upload/`);
    await page.fill('#name', 'Anna');
    await eventually(async () => page.isVisible('#total'), { what: 'the open upload page' });
    const file = path.join(coded.folder, '..', 'IMG_7.jpg');
    writeFileSync(file, Buffer.alloc(4096, 7));
    await page.setInputFiles('#file-input', [file]);
    await eventually(async () => (await page.textContent('#queue .status')) === 'done as Anna-IMG_7.jpg',
      { timeout: 30000, what: 'the upload done' });
    assert.deepEqual(readdirSync(coded.folder), ['Anna-IMG_7.jpg']);
    await page.close();
  });

  it('a scanned address with the code joins at once', async () => {
    await browser.context.clearCookies();
    const page = await browser.newPage();
    await page.goto(coded.base);
    assert.equal(await page.textContent('h1'), 'Enter the code the Pro shows');
    await page.goto(`${coded.base}?code=4829`);
    assert.equal(new URL(page.url()).search, '');
    await eventually(async () => near(await shownColour(page, POINTER_FREE), [0xe2, 0x79, 0x1b]), {
      what: 'the shared window after the scan',
    });
    await page.close();
  });

  it('refuses codes posted from another site and says when too many were wrong', async () => {
    const limited = await startVantorel(screen.display, { accessCode: '4829' });
    try {
      await browser.context.clearCookies();
      // Another site's page posting guesses: refused, and none of them counts.
      for (let i = 0; i < 11; i++) {
        const other = await browser.newPage();
        await other.setContent(`<form method="post" action="${limited.base}access">
          <input name="code" value="0000"><button>go</button></form>`);
        const [response] = await Promise.all([other.waitForNavigation(), other.click('button')]);
        assert.equal(response.status(), 403);
        await other.close();
      }
      const page = await browser.newPage();
      // The browser's own form: ten wrong codes, then the code page says why it waits.
      await page.goto(limited.base);
      for (let i = 0; i < 10; i++) {
        await page.fill('input[name=code]', '1234');
        await page.click('button');
        assert.equal(await page.textContent('#wrong'), 'That code is not right');
      }
      await page.fill('input[name=code]', '4829');
      const [response] = await Promise.all([page.waitForNavigation(), page.click('button')]);
      assert.equal(response.status(), 429);
      assert.ok(Number(response.headers()['retry-after']) >= 1);
      assert.equal(await page.textContent('#wrong'), 'Too many wrong codes; try again in a minute');
      assert.equal(await page.textContent('h1'), 'Enter the code the Pro shows');
      await page.close();
    } finally {
      await limited.stop();
    }
  });
});
