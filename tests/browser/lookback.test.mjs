// Looking back on the viewer page, end to end in Debian's headless chromium and Firefox ESR: a
// real Xvfb with the test client drawing three different screens, `vantorel --headless --share`
// keeping them as they settle, and a viewer on a desktop window (pointer, wheel, keyboard) and on
// a phone (touch: swipe, pinch, double-tap). What the viewer sees is read from the page (the
// still's pixels against the kept JPEG decoded by the same browser) and from screenshots (the
// zoomed picture at one window pixel per screen pixel against the same region of the JPEG);
// Save and Download All are real downloads into a folder of the test's.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync }
  from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  Child, decodePNG, ENGINES, eventually, launchEngine, near, shownColour, startTestWindow,
  vantorelPath,
} from './lib.mjs';

const WIDTH = 1280;
const HEIGHT = 720;
// The desktop window shows the screen at half size, so zooming 2x is one window pixel per
// screen pixel; the phone is held upright.
const DESKTOP = { width: 640, height: 360 };
const PHONE = { width: 360, height: 640, hasTouch: true, isMobile: true };
const SCREENS = [
  { colour: '2060c0', rgb: [0x20, 0x60, 0xc0], title: 'first slide: the plan' },
  { colour: 'c03020', rgb: [0xc0, 0x30, 0x20], title: 'second slide: the numbers' },
  { colour: '30a050', rgb: [0x30, 0xa0, 0x50], title: 'third slide: what comes next' },
];

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What the page shows now: whether the still layer is up, its transform's scale and offset, the
// controls' state and the kept screens' listing as the server gives it.
function pageState(page) {
  return page.evaluate(async () => {
    const held = document.getElementById('held');
    const still = held.querySelector('canvas');
    const bar = document.getElementById('look');
    // matrix(scale, 0, 0, scale, x, y)
    const match = /^matrix\(([^,]+), [^,]+, [^,]+, [^,]+, ([^,]+), ([^,]+)\)$/
      .exec(getComputedStyle(still).transform);
    const live = bar.querySelector('[data-do="live"]');
    return {
      held: !held.hidden,
      x: match ? Number(match[2]) : null,
      y: match ? Number(match[3]) : null,
      scale: match ? Number(match[1]) : null,
      controls: !bar.hidden && bar.classList.contains('shown') &&
                getComputedStyle(bar).opacity === '1',
      liveText: live.hidden ? null : live.textContent,
      where: document.getElementById('where').textContent,
    };
  });
}

// Whether the still layer holds exactly the pixels of kept screen `id` (decoded by this browser).
function stillIsScreen(page, id) {
  return page.evaluate(async (screenId) => {
    const still = document.querySelector('#held canvas');
    const bitmap = await createImageBitmap(await (await fetch(`/screens/${screenId}.jpg`)).blob());
    if (bitmap.width !== still.width || bitmap.height !== still.height) return false;
    const canvas = document.createElement('canvas');
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    const context = canvas.getContext('2d');
    context.drawImage(bitmap, 0, 0);
    const expected = context.getImageData(0, 0, canvas.width, canvas.height).data;
    const shown = still.getContext('2d').getImageData(0, 0, still.width, still.height).data;
    return expected.every((value, i) => value === shown[i]);
  }, id);
}

// The RGBA pixels of a region of kept screen `id`, decoded by the page's browser.
function keptRegion(page, id, { x, y, width, height }) {
  return page.evaluate(async (screenId, left, top, w, h) => {
    const bitmap = await createImageBitmap(await (await fetch(`/screens/${screenId}.jpg`)).blob());
    const canvas = document.createElement('canvas');
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    const context = canvas.getContext('2d');
    context.drawImage(bitmap, 0, 0);
    return Array.from(context.getImageData(left, top, w, h).data);
  }, id, x, y, width, height);
}

// The mean difference per channel between the window's pixels in `clip` (a screenshot) and the
// kept screen's pixels at `screenX`, `screenY` of the same size.
async function shotAgainstScreen(page, id, clip, screenX, screenY) {
  // Within the window as it is: a capture beyond it would resize the window for a moment.
  const shot = decodePNG(Buffer.from(await page.screenshot({ clip, captureBeyondViewport: false })));
  const expected = await keptRegion(page, id, { ...clip, x: screenX, y: screenY });
  let error = 0;
  for (let y = 0; y < clip.height; ++y) {
    for (let x = 0; x < clip.width; ++x) {
      const at = (y * clip.width + x) * 4;
      const pixel = shot.pixel(x, y);
      for (let c = 0; c < 3; ++c) error += Math.abs(pixel[c] - expected[at + c]);
    }
  }
  return error / (clip.width * clip.height * 3);
}

// How many bright text pixels a region of a kept screen has: the zoom checks look at text.
async function textPixels(page, id, region) {
  const data = await keptRegion(page, id, region);
  let bright = 0;
  for (let i = 0; i < data.length; i += 4) if (data[i] > 200 && data[i + 1] > 200) ++bright;
  return bright;
}

// The accessible names of the controls that Tab reaches, in order, starting from the page.
async function tabOrder(page) {
  const names = [];
  for (let i = 0; i < 12; ++i) {
    await page.keyboard.press('Tab');
    names.push(await page.evaluate(() => {
      const element = document.activeElement;
      if (!element || element === document.body) return null;
      return element.getAttribute('aria-label') || element.textContent.trim();
    }));
  }
  return names;
}

function downloaded(folder, name) {
  const file = path.join(folder, name);
  const partial = (entry) => entry.endsWith('.part') || entry.endsWith('.crdownload');
  return existsSync(file) && !readdirSync(folder).some(partial) ? readFileSync(file) : null;
}

const clockOf = (iso) => {
  const time = new Date(iso);
  return [time.getHours(), time.getMinutes(), time.getSeconds()]
    .map((n) => String(n).padStart(2, '0')).join('');
};

for (const engine of ENGINES) {
  describe(`looking back in ${engine}`, () => {
    let screen;
    let app;
    let browser;
    let base;
    let home;
    let screens;

    const draw = async (command) => {
      screen.client.send(command);
      await screen.client.waitForLine(/^ok/);
    };
    const listing = async () => (await (await fetch(`${base}screens`)).json()).screens;
    const paintSlide = async ({ colour, title }) => {
      await draw(`fill slide ${colour}`);
      for (let line = 0; line < 8; ++line) {
        await draw(`text slide ${60 + 37 * line} ${100 + 40 * line} ffffff ${title} ${line}`);
      }
    };

    before(async () => {
      screen = await startTestWindow({ width: WIDTH, height: HEIGHT });
      await draw(`warp ${WIDTH - 1} ${HEIGHT - 1}`);
      await paintSlide(SCREENS[0]);
      home = mkdtempSync(path.join(tmpdir(), 'vantorel-lookback-'));
      mkdirSync(path.join(home, 'Vantorel'));
      writeFileSync(path.join(home, 'Vantorel', 'config.json'), '{"port": 0, "hostname": ""}');
      app = new Child(vantorelPath(), ['--headless', '--share'], {
        env: { ...process.env, DISPLAY: screen.display, XDG_CONFIG_HOME: home },
      });
      base = (await app.waitForLine(/^http:\/\/(localhost|[\d.]+):\d+\/$/)).trim()
        .replace('localhost', '127.0.0.1');
      await app.waitForLine(/^Sharing Display 1/);
      // Three different settled screens, each kept once it has been still.
      for (let i = 0; i < SCREENS.length; ++i) {
        if (i > 0) await paintSlide(SCREENS[i]);
        await eventually(async () => (await listing()).length === i + 1,
          { timeout: 15000, what: `screen ${i + 1} kept` });
      }
      screens = await listing();
      browser = await launchEngine(engine);
    });

    after(async () => {
      await browser?.close();
      await app?.stop();
      await screen?.stop();
      if (home) rmSync(home, { recursive: true, force: true });
    });

    // A viewer in a browser context of its own, downloading into `folder`; `answers` replaces
    // some of the server's answers in the browser (withAnswers).
    const openViewer = async (viewport, answers = null) => {
      const folder = mkdtempSync(path.join(home, 'downloads-'));
      const context = await browser.createBrowserContext({
        downloadBehavior: { policy: 'allow', downloadPath: folder },
      });
      const page = await context.newPage();
      await page.setViewport(viewport);
      if (answers) await withAnswers(page, answers);
      await page.goto(base, { waitUntil: 'domcontentloaded' });
      await eventually(async () => near(await shownColour(page, 0.05), SCREENS[2].rgb),
        { what: 'the live screen' });
      return { page, folder, close: () => context.close() };
    };
    // Waits for Save's download of `kept` into `folder`: its name, and exactly its bytes.
    const expectSaved = async (folder, kept, what) => {
      const name = `Vantorel-${clockOf(kept.time)}.jpg`;
      const saved = await eventually(() => downloaded(folder, name), { what: `${name} saved` });
      const bytes = Buffer.from(await (await fetch(`${base}screens/${kept.id}.jpg`)).arrayBuffer());
      assert.ok(saved.equals(bytes), what);
    };
    // Waits until `check` holds for the page's state; the last state is in the failure.
    const waitFor = async (page, check, what) => {
      let last;
      try {
        return await eventually(async () => check(last = await pageState(page)), { what });
      } catch (error) {
        throw new Error(`${error.message}; the page: ${JSON.stringify(last)}`);
      }
    };

    it('lists the three screens, oldest first, with their sizes', () => {
      assert.equal(screens.length, 3);
      for (const kept of screens) {
        assert.equal(kept.width, WIDTH);
        assert.equal(kept.height, HEIGHT);
      }
      assert.ok(Number(screens[0].id) < Number(screens[1].id));
      assert.ok(Number(screens[1].id) < Number(screens[2].id));
    });

    it('on a desktop: keys, wheel and buttons go back, zoom, save and return live', async () => {
      const { page, folder, close } = await openViewer(DESKTOP);
      try {
        // The controls stay out of the way until the pointer moves, then fade again.
        assert.equal((await pageState(page)).controls, false);
        await page.mouse.move(320, 180);
        await waitFor(page, (state) => state.controls, 'the controls after a pointer movement');
        await pause(3600);
        await waitFor(page, (state) => !state.controls, 'the controls faded after 3 s');

        // Tab reaches every control by its name.
        const order = await tabOrder(page);
        for (const name of ['Earlier', 'Hold', 'Zoom in', 'Save', 'Download All']) {
          assert.ok(order.includes(name), `${name} in the tab order ${JSON.stringify(order)}`);
        }
        await page.evaluate(() => document.activeElement.blur());

        // Earlier twice: the first screen, exactly as kept.
        await page.keyboard.press('ArrowLeft');
        await page.keyboard.press('ArrowLeft');
        await waitFor(page, (state) => state.held && state.where.startsWith('Screen 1 of 3'),
          'the first screen after Earlier twice');
        assert.ok(await stillIsScreen(page, screens[0].id));
        assert.equal((await pageState(page)).liveText, 'Live \u00b7 2 screens behind');
        assert.ok(near(await shownColour(page, 0.05), SCREENS[2].rgb), 'live goes on underneath');

        // Save: the first screen's exact bytes under the brand's name and its time.
        await page.keyboard.press('s');
        await expectSaved(folder, screens[0], 'the saved file is the kept JPEG');

        // Later, then L: the live picture again.
        await page.keyboard.press('ArrowRight');
        await waitFor(page, (state) => state.where.startsWith('Screen 2 of 3'), 'Later');
        await page.keyboard.press('l');
        await waitFor(page, (state) => !state.held && state.liveText === null, 'live again');

        // + twice: held at 2x, one window pixel per screen pixel, the kept screen's own pixels.
        await page.keyboard.press('+');
        await page.keyboard.press('+');
        await waitFor(page, (state) => state.held && Math.abs(state.scale - 1) < 1e-6,
          'zoomed to 2x with +');
        assert.ok(await stillIsScreen(page, screens[2].id), 'the newest screen at full size');
        let state = await pageState(page);
        const clip = { x: 100, y: 80, width: 200, height: 120 };
        assert.ok(await textPixels(page, screens[2].id,
          { ...clip, x: clip.x - state.x, y: clip.y - state.y }) > 200,
        'the region compared holds text');
        const error = await shotAgainstScreen(page, screens[2].id, clip, clip.x - state.x,
          clip.y - state.y);
        assert.ok(error < 1.5, `the zoomed window shows the screen's pixels (mean error ${error})`);

        // 0 fits; the wheel zooms at the pointer, keeping the point under it.
        await page.keyboard.press('0');
        await waitFor(page, (current) => Math.abs(current.scale - 0.5) < 1e-6, 'fit');
        const before = await pageState(page);
        const pointer = { x: 200, y: 120 };
        const under = { x: (pointer.x - before.x) / before.scale,
                        y: (pointer.y - before.y) / before.scale };
        await page.mouse.move(pointer.x, pointer.y);
        await page.mouse.wheel({ deltaY: -120 });
        state = await waitFor(page, (current) => current.scale > 0.5 && current, 'wheel zoom');
        assert.ok(Math.abs((pointer.x - state.x) / state.scale - under.x) < 2 &&
                  Math.abs((pointer.y - state.y) / state.scale - under.y) < 2,
        `the point under the pointer stays (${JSON.stringify({ under, state })})`);

        // Dragging pans the zoomed screen.
        await page.mouse.down();
        await page.mouse.move(pointer.x - 60, pointer.y - 30, { steps: 4 });
        await page.mouse.up();
        const panned = await pageState(page);
        assert.ok(panned.x < state.x && panned.y < state.y, 'dragged');

        // Space releases the hold; H holds again; Download All fetches the PDF.
        await page.keyboard.press(' ');
        await waitFor(page, (current) => !current.held, 'space back to live');
        await page.keyboard.press('h');
        await waitFor(page, (current) => current.held, 'H holds');
        await page.mouse.move(300, 200);
        await page.click('[data-do="all"]');
        const pdf = await eventually(() => {
          const entry = readdirSync(folder).find((file) => file.endsWith('.pdf'));
          return entry && downloaded(folder, entry);
        }, { what: 'the PDF downloaded' });
        assert.equal(pdf.subarray(0, 5).toString(), '%PDF-');
        await page.click('[data-do="live"]');
        await waitFor(page, (current) => !current.held, 'the Live button');
        await page.mouse.move(320, 40);
        await pause(3600);
        await waitFor(page, (current) => !current.controls, 'the controls faded again');
      } finally {
        await close();
      }
    });

    // The server's answers replaced in the browser: "/updates" as a server without it, "/screens"
    // as one with looking back turned off.
    const withAnswers = async (page, { notFound = [], forgotten = () => false }) => {
      await page.setRequestInterception(true);
      page.on('request', (request) => {
        const { pathname } = new URL(request.url());
        if (notFound.includes(pathname)) {
          request.respond({ status: 404, contentType: 'text/plain', body: 'Not found\n' });
        } else if (pathname === '/screens' && forgotten()) {
          request.respond({ status: 200, contentType: 'application/json',
                            body: '{"screens":[]}' });
        } else {
          request.continue();
        }
      });
    };
    const visibleControls = (page) => page.evaluate(() => {
      const bar = document.getElementById('look');
      if (bar.hidden) return [];
      return [...bar.querySelectorAll('button')].filter((button) => !button.hidden)
        .map((button) => button.getAttribute('aria-label') || button.textContent.trim());
    });

    it('offers Save and Download All only over the stream image', async () => {
      const { page, folder, close } = await openViewer(DESKTOP, { notFound: ['/updates'] });
      try {
        assert.equal(await page.evaluate(() => document.getElementById('screen').tagName), 'IMG');
        await page.mouse.move(300, 100);
        await waitFor(page, (state) => state.controls, 'the controls');
        assert.deepEqual(await visibleControls(page), ['Save', 'Download All']);
        await page.keyboard.press('ArrowLeft');
        await page.keyboard.press('+');
        assert.equal((await pageState(page)).held, false, 'nothing to go back to or zoom');
        await page.keyboard.press('S');
        await expectSaved(folder, screens[2], 'the newest kept screen');
      } finally {
        await close();
      }
    });

    it('returns to live when the screens are forgotten', async () => {
      let forgotten = false;
      const { page, close } = await openViewer(DESKTOP, { forgotten: () => forgotten });
      try {
        await page.keyboard.press('ArrowLeft');
        await waitFor(page, (state) => state.where.startsWith('Screen 2 of 3'), 'Earlier');
        forgotten = true;
        await waitFor(page, (state) => !state.held, 'live once the list is empty');
      } finally {
        await close();
      }
    });

    it('shows no controls while the server keeps no screens', async () => {
      const { page, close } = await openViewer(DESKTOP, { notFound: ['/screens'] });
      try {
        await page.mouse.move(300, 100);
        await page.mouse.wheel({ deltaY: -200 });
        await page.keyboard.press('ArrowLeft');
        await pause(500);
        assert.deepEqual(await visibleControls(page), []);
        assert.equal((await pageState(page)).held, false);
      } finally {
        await close();
      }
    });

    it('on a phone: swipes go back, pinch and double-tap zoom to full size', async () => {
      const { page, close } = await openViewer(PHONE);
      try {
        const { touchscreen } = page;
        await touchscreen.tap(180, 320);
        await waitFor(page, (state) => state.controls, 'the controls after a tap');

        // A swipe to the right goes to the earlier screen, twice.
        for (let i = 0; i < 2; ++i) {
          const finger = await touchscreen.touchStart(60, 200);
          for (let x = 100; x <= 300; x += 50) await finger.move(x, 204);
          await finger.end();
          await waitFor(page, (state) => state.where.startsWith(`Screen ${2 - i} of 3`),
            `swipe ${i + 1}`);
        }
        assert.ok(await stillIsScreen(page, screens[0].id), 'the first screen');
        await page.click('[data-do="live"]');
        await waitFor(page, (state) => !state.held, 'live');

        // Two fingers spread to twice their distance: held at 2x the fit, the full-size screen.
        const fit = PHONE.width / WIDTH;
        const one = await touchscreen.touchStart(150, 300);
        const two = await touchscreen.touchStart(210, 300);
        await pause(300);
        for (let d = 35; d <= 60; d += 5) {
          await one.move(180 - d, 300);
          await two.move(180 + d, 300);
        }
        await one.end();
        await two.end();
        const pinched = await waitFor(page, (state) => state.held && state.scale > fit * 1.8 &&
          state, 'pinched');
        assert.ok(Math.abs(pinched.scale - 2 * fit) < 0.05 * fit, `pinched to ${pinched.scale}`);
        assert.ok(await stillIsScreen(page, screens[2].id), 'the newest screen at full size');

        // A double tap fits again; another zooms 2x at the tap.
        await touchscreen.tap(180, 320);
        await pause(80);
        await touchscreen.tap(180, 320);
        await waitFor(page, (state) => Math.abs(state.scale - fit) < 1e-6, 'double tap fits');
        await pause(700);
        await touchscreen.tap(100, 300);
        await pause(80);
        await touchscreen.tap(100, 300);
        await waitFor(page, (state) => Math.abs(state.scale - 2 * fit) < 1e-6, 'double tap 2x');

        await page.click('[data-do="live"]');
        await waitFor(page, (state) => !state.held && state.liveText === null, 'live again');
        await page.mouse.move(180, 40);
        await pause(3600);
        await waitFor(page, (state) => !state.controls, 'the controls faded');
      } finally {
        await close();
      }
    });
  });
}
