// The viewer page in Debian's headless chromium and Firefox ESR, served by tests/tools/frame_server,
// which publishes solid JPEG frames of known colours and sizes on command. The stream image never
// finishes loading, so pages are awaited only until their document is parsed.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  Child, closePage, decodePNG, ENGINES, eventually, launchEngine, near, newViewer, shownColour,
  toolPath,
} from './lib.mjs';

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

// How many pixels of the window's middle row show the frame colour `expected`, read from a
// screenshot: the width the picture is painted at.
async function paintedWidth(page, expected) {
  const { width, height } = page.viewport();
  const shot = decodePNG(Buffer.from(await page.screenshot({
    clip: { x: 0, y: Math.floor(height / 2), width, height: 1 },
  })));
  let painted = 0;
  for (let x = 0; x < shot.width; ++x) {
    if (near(shot.pixel(x, 0), expected)) ++painted;
  }
  return painted;
}

for (const engine of ENGINES) {
  describe(`viewer page in ${engine}`, () => {
    let server;
    let browser;
    let base;

    const publish = async (r, g, b, size = '') => {
      server.send(`frame ${r} ${g} ${b} ${size}`);
      await server.waitForLine(/^published \d+$/);
    };

    before(async () => {
      server = new Child(toolPath('frame_server'));
      const listening = await server.waitForLine(/^listening \d+$/);
      base = `http://127.0.0.1:${listening.split(' ')[1]}/`;
      browser = await launchEngine(engine);
    });

    after(async () => {
      await browser?.close();
      if (server) {
        server.send('quit');
        await server.stop();
      }
    });

    it('shows the waiting text while nothing was ever published', async () => {
      const page = await newViewer(browser);
      await page.goto(base, { waitUntil: 'domcontentloaded' });
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.deepEqual(await idleState(page), { visible: true, hint: WAITING });
      assert.equal(await shownColour(page), null);
      await closePage(page);
    });

    it('paints a single frame followed by silence at once and hides the idle block', async () => {
      const page = await newViewer(browser);
      await page.goto(base, { waitUntil: 'domcontentloaded' });
      await publish(220, 30, 30);
      await waitForColour(page, [220, 30, 30], 'the red frame painted');
      assert.equal((await idleState(page)).visible, false);
      await closePage(page);
    });

    it('shows a viewer who joins later the latest frame without a new one', async () => {
      const page = await newViewer(browser);
      await page.goto(base, { waitUntil: 'domcontentloaded' });
      await waitForColour(page, [220, 30, 30], 'the latest frame painted for a late viewer');
      assert.equal((await idleState(page)).visible, false);
      await closePage(page);
    });

    it('shows the disconnected text while the server is down and returns to frames after',
      async () => {
        const page = await newViewer(browser);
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
        await closePage(page);
      });

    // One person's browser keeps its image cache across a reload and between tabs; the new page
    // must still show the latest frame at once while the screen is still.
    it('shows the latest frame after a reload and in a second tab of the same browser',
      async () => {
        const context = await browser.createBrowserContext();
        const first = await context.newPage();
        await first.goto(base, { waitUntil: 'domcontentloaded' });
        await publish(120, 40, 200);
        await waitForColour(first, [120, 40, 200], 'the frame before the reload');
        // The stream goes still: no frame follows from here on.
        await first.reload({ waitUntil: 'domcontentloaded' });
        await waitForColour(first, [120, 40, 200], 'the latest frame after the reload');
        assert.equal((await idleState(first)).visible, false);
        const second = await context.newPage();
        await second.goto(base, { waitUntil: 'domcontentloaded' });
        await waitForColour(second, [120, 40, 200], 'the latest frame in a second tab');
        assert.equal((await idleState(second)).visible, false);
        await context.close();
      });

    // Motion frames go out at half the size of the settled frame; the picture must keep its
    // place and size when the frames switch, in windows larger and smaller than both.
    it('paints a half-size and a full-size frame at the same width', async () => {
      const full = { colour: [40, 70, 210], size: '1280 720' };
      const half = { colour: [230, 180, 20], size: '640 360' };
      for (const viewport of [{ width: 1600, height: 1000 }, { width: 480, height: 300 }]) {
        const page = await newViewer(browser);
        await page.setViewport(viewport);
        await page.goto(base, { waitUntil: 'domcontentloaded' });
        const widths = [];
        for (const frame of [full, half]) {
          await publish(...frame.colour, frame.size);
          // Measured once the page has hidden its idle block: Firefox can paint the image's first
          // frame a moment before its load event, with the waiting text still over it.
          widths.push(await eventually(async () => !(await idleState(page)).visible
                                                    && paintedWidth(page, frame.colour), {
            what: `the ${frame.size} frame painted in ${viewport.width}x${viewport.height}`,
          }));
        }
        assert.ok(Math.abs(widths[0] - widths[1]) <= 2,
          `${viewport.width}x${viewport.height}: full-size ${widths[0]} px, half-size ${widths[1]} px`);
        assert.ok(Math.abs(widths[0] - viewport.width) <= 2,
          `${viewport.width}x${viewport.height}: the picture fills the width (${widths[0]} px)`);
        await closePage(page);
      }
    });
  });
}
