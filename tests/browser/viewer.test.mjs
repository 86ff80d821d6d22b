// The viewer page in Debian's headless chromium, served by tests/tools/frame_server, which
// publishes solid JPEG frames of known colours on command. The stream image never finishes
// loading, so pages are awaited only until their document is parsed.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Child, eventually, launchBrowser, near, shownColour, toolPath } from './lib.mjs';

const WAITING = 'Vantorel - waiting for the presenter to start sharing';
const DISCONNECTED = 'Stream disconnected - reconnecting';

async function idleState(page) {
  return page.evaluate(() => ({
    visible: !document.getElementById('idle').hidden,
    hint: document.getElementById('hint').textContent,
  }));
}

async function waitForColour(page, expected, what) {
  await eventually(async () => near(await shownColour(page), expected), { timeout: 10000, what });
}

describe('viewer page', () => {
  let server;
  let browser;
  let base;

  const publish = async (r, g, b) => {
    server.send(`frame ${r} ${g} ${b}`);
    await server.waitForLine(/^published \d+$/);
  };

  before(async () => {
    server = new Child(toolPath('frame_server'));
    const listening = await server.waitForLine(/^listening \d+$/);
    base = `http://127.0.0.1:${listening.split(' ')[1]}/`;
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (server) {
      server.send('quit');
      await server.stop();
    }
  });

  it('shows the waiting text while nothing was ever published', async () => {
    const page = await browser.newPage();
    await page.goto(base, { waitUntil: 'domcontentloaded' });
    await page.waitForTimeout(300);
    assert.deepEqual(await idleState(page), { visible: true, hint: WAITING });
    assert.equal(await shownColour(page), null);
    await page.close();
  });

  it('paints a single frame followed by silence at once and hides the idle block', async () => {
    const page = await browser.newPage();
    await page.goto(base, { waitUntil: 'domcontentloaded' });
    await publish(220, 30, 30);
    await waitForColour(page, [220, 30, 30], 'the red frame painted');
    assert.equal((await idleState(page)).visible, false);
    await page.close();
  });

  it('shows a viewer who joins later the latest frame without a new one', async () => {
    const page = await browser.newPage();
    await page.goto(base, { waitUntil: 'domcontentloaded' });
    await waitForColour(page, [220, 30, 30], 'the latest frame painted for a late viewer');
    assert.equal((await idleState(page)).visible, false);
    await page.close();
  });

  it('shows the disconnected text while the server is down and returns to frames after', async () => {
    const page = await browser.newPage();
    await page.goto(base, { waitUntil: 'domcontentloaded' });
    await waitForColour(page, [220, 30, 30], 'the latest frame before the stop');

    server.send('stop');
    await server.waitForLine('stopped');
    await eventually(async () => {
      const state = await idleState(page);
      return state.visible && state.hint === DISCONNECTED;
    }, { what: 'the disconnected text' });

    server.send('start');
    await server.waitForLine(/^listening \d+$/);
    await eventually(async () => !(await idleState(page)).visible, {
      timeout: 10000,
      what: 'frames again after the restart',
    });
    await publish(30, 200, 40);
    await waitForColour(page, [30, 200, 40], 'a new frame after the restart');
    await page.close();
  });
});
