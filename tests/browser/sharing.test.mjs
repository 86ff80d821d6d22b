// The whole road of a frame in Debian's headless chromium: a real Xvfb with the test client's
// window, `vantorel --headless --share` capturing it, and the viewer page showing it.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  Child, eventually, launchBrowser, near, shownColour, startTestWindow, vantorelPath,
} from './lib.mjs';

// Sampled a quarter into the frame: the centre would be under the pointer, which the capture
// draws in.
const POINTER_FREE = 0.25;

describe('sharing a screen', () => {
  let screen;
  let client;
  let app;
  let browser;
  let home;
  let base;

  before(async () => {
    screen = await startTestWindow();
    ({ client } = screen);
    const { display } = screen;

    home = mkdtempSync(path.join(tmpdir(), 'vantorel-browser-'));
    mkdirSync(path.join(home, 'Vantorel'));
    writeFileSync(path.join(home, 'Vantorel', 'config.json'), '{"port": 0, "hostname": ""}');
    app = new Child(vantorelPath(), ['--headless', '--share'], {
      env: { ...process.env, DISPLAY: display, XDG_CONFIG_HOME: home, VANTOREL_LOG: 'stderr' },
    });
    // The server line carries the machine's address; the browser only ever talks to loopback.
    const server = await app.waitForLine(/^http:\/\/(localhost|[\d.]+):\d+\/$/);
    base = `http://127.0.0.1:${server.trim().split(':').pop()}`;
    await app.waitForLine(/^Sharing Display 1/);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await screen?.stop();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it('shows the shared window in the viewer page and then a change to it', async () => {
    const page = await browser.newPage();
    await page.goto(base, { waitUntil: 'domcontentloaded' });
    await eventually(async () => near(await shownColour(page, POINTER_FREE), [0xe2, 0x79, 0x1b]), {
      what: 'the window colour on the page',
    });
    assert.equal(await page.evaluate(() => document.getElementById('idle').hidden), true);

    client.send('fill slide 2040a0');
    await client.waitForLine(/^ok/);
    await eventually(async () => near(await shownColour(page, POINTER_FREE), [0x20, 0x40, 0xa0]), {
      what: 'the new colour on the page',
    });
    await page.close();
  });
});
