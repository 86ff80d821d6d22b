// The browser side of bench/glass_to_glass.sh: opens the viewer page in Debian's chromium or
// Firefox ESR (puppeteer-core; WebDriver BiDi for Firefox), starts the X client's colour changes
// and prints the glass-to-glass latency of each: from the client's drawn change (X server done) to
// the moment the viewer's picture shows the new colour a quarter into the screen.
//
// Two ways to see it:
// - --eye PATH (the script's default): the browser runs in a window filling its own X display
//   (EYE_DISPLAY) and the eye program reads the pixel the page painted there, every quarter of a
//   millisecond. This is what a person sees, after the browser has decoded, composited and put
//   its frame on the screen, and it treats the canvas and the image alike.
// - without it, the browser runs headless and the page records, at every animation frame, the
//   colour its picture element holds then: the canvas with getImageData, or the motion layer over
//   it (#motion, a motion frame at its own size) while that is visible, with drawImage; the
//   image's current frame with createImageBitmap(img, x, y, 1, 1) (Firefox's drawImage of a
//   multipart image keeps returning its first frame). This leaves out what the browser does after
//   the animation frame, which differs between the two: an image's new frame is decoded then, a
//   canvas's before.
//
// --watch updates (the default) watches the page's canvas drawn from /updates; --watch stream
// answers the page's /updates request with 404, so the page shows /stream in an image as it does
// for a server without region updates. --page FILE serves that file as the viewer page, to
// measure a change to the page without building the program.
//
// Usage: node monitor.mjs --browser chromium|firefox --url URL --client PATH [--changes 60]
//        [--period 0.317] [--watch updates|stream] [--desk black|text] [--square SIZE]
//        [--eye PATH] [--page FILE]
//        (DISPLAY of the shared screen, and EYE_DISPLAY with --eye, in the environment)
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import puppeteer from 'puppeteer-core';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, value, i, all) => {
    if (i % 2 === 0) pairs.push([value.replace(/^--/, ''), all[i + 1]]);
    return pairs;
  }, []));
const changes = Number(args.changes ?? 60);
const period = Number(args.period ?? 0.317);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// With --eye the browser shows the page full screen on the eye's display (EYE_DISPLAY), where
// the eye reads what it painted; without, it runs headless.
const eyeDisplay = process.env.EYE_DISPLAY;
const shown = args.eye ? { headless: false, defaultViewport: null,
                           env: { ...process.env, DISPLAY: eyeDisplay } }
                       : { headless: true };
const browser = args.browser === 'firefox'
  ? await puppeteer.launch({ browser: 'firefox', executablePath: '/usr/bin/firefox-esr', ...shown,
                             args: args.eye ? ['--kiosk'] : [] })
  : await puppeteer.launch({ browser: 'chrome', executablePath: '/usr/bin/chromium', ...shown,
                             args: ['--no-sandbox', ...(args.eye ? ['--kiosk',
                                    '--window-position=0,0', '--window-size=1280,720'] : [])] });
try {
  const page = (await browser.pages())[0] ?? await browser.newPage();
  if (!args.eye) await page.setViewport({ width: 1280, height: 720 });
  const watch = args.watch ?? 'updates';
  const pageText = args.page ? readFileSync(args.page, 'utf8') : null;
  if (watch === 'stream' || pageText) {
    await page.setRequestInterception(true);
    page.on('request', (request) => {
      const path = new URL(request.url()).pathname;
      if (watch === 'stream' && path === '/updates') {
        request.respond({ status: 404, contentType: 'text/plain', body: 'Not Found\n' });
      } else if (pageText && path === '/') {
        request.respond({ status: 200, contentType: 'text/html; charset=utf-8', body: pageText });
      } else {
        request.continue();
      }
    });
  }
  await page.goto(args.url, { waitUntil: 'domcontentloaded' });
  // Without the eye, the page itself records the colour its picture holds at every animation
  // frame (with the eye it runs untouched: reading a canvas back can change how a browser keeps it).
  if (!args.eye) await page.evaluate(() => {
    window.seen = [];
    const sample = document.createElement('canvas');
    sample.width = sample.height = 1;
    const sampleContext = sample.getContext('2d', { willReadFrequently: true });
    // The colour a quarter into the picture now, or null while there is none.
    const colour = async () => {
      const screen = document.getElementById('screen');
      if (screen instanceof HTMLCanvasElement) {
        const motion = document.getElementById('motion');
        if (motion && motion.checkVisibility()) {
          sampleContext.drawImage(motion, motion.width >> 2, motion.height >> 2, 1, 1, 0, 0, 1, 1);
          return sampleContext.getImageData(0, 0, 1, 1).data;
        }
        if (screen.width <= 1) return null;
        return screen.getContext('2d').getImageData(screen.width >> 2, screen.height >> 2, 1, 1).data;
      }
      if (!(screen.naturalWidth > 0)) return null;
      const bitmap = await createImageBitmap(screen, screen.naturalWidth >> 2,
                                             screen.naturalHeight >> 2, 1, 1);
      sampleContext.drawImage(bitmap, 0, 0);
      bitmap.close();
      return sampleContext.getImageData(0, 0, 1, 1).data;
    };
    let last = '';
    const look = async () => {
      // The time of this animation frame: what the picture holds now is what it paints.
      const at = performance.timeOrigin + performance.now();
      try {
        const shown = await colour();
        if (shown) {
          const [r, g, b] = shown;
          const key = `${r},${g},${b}`;
          if (key !== last) {
            last = key;
            window.seen.push([at, r, g, b]);
          }
        }
      } catch (error) {
        // A part that is not decoded yet: look again at the next frame.
      }
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
  const pictureShown = () => page.evaluate((eyeWatches) => eyeWatches
    ? document.getElementById('idle').hidden : window.seen.length > 0, Boolean(args.eye));
  for (let i = 0; i < 100 && !(await pictureShown()); ++i) {
    await sleep(100);
  }

  // The eye looks at the screen point a quarter into the picture, which the page fits into the
  // window's content (a 16:9 screen, contained and centred); any browser bar is above it.
  const eyeSeen = [];
  let eye = null;
  if (args.eye) {
    const [x, y] = await page.evaluate(() => {
      const scale = Math.min(innerWidth / 1920, innerHeight / 1080);
      const top = screenY + outerHeight - innerHeight;
      return [Math.round(screenX + (innerWidth - 1920 * scale) / 2 + 480 * scale),
              Math.round(top + (innerHeight - 1080 * scale) / 2 + 270 * scale)];
    });
    eye = spawn(args.eye, ['--x', String(x), '--y', String(y)],
                { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, DISPLAY: eyeDisplay } });
    createInterface({ input: eye.stdout }).on('line', (line) => {
      const [word, colour, at] = line.split(' ');
      if (word !== 'seen') return;
      const value = parseInt(colour, 16);
      eyeSeen.push([Number(at), value >> 16, (value >> 8) & 255, value & 255]);
    });
  }
  const client = spawn(args.client, ['--changes', String(changes), '--period', String(period),
                                     '--desk', args.desk ?? 'black',
                                     '--square', String(args.square ?? 0)],
                       { stdio: ['pipe', 'pipe', 'inherit'] });
  const drawn = [];
  const lines = createInterface({ input: client.stdout });
  let ready;
  const isReady = new Promise((resolve) => { ready = resolve; });
  lines.on('line', (line) => {
    if (line === 'ready') ready();
    const [word, , colour, at] = line.split(' ');
    if (word === 'change') drawn.push({ colour: parseInt(colour, 16), at: Number(at) });
  });
  const ended = new Promise((resolve) => client.on('exit', resolve));
  await isReady;
  await sleep(1500);  // the window's own appearance, and its settled frame
  client.stdin.write('go\n');
  await ended;
  await sleep(1000);
  const seen = eye ? eyeSeen : await page.evaluate(() => window.seen);
  if (eye) eye.stdin.end();
  if (process.env.GLASS_DEBUG) console.error(JSON.stringify({ drawn, seen }));

  const close = (rgb, colour) => Math.abs(rgb[0] - (colour >> 16)) < 48 &&
    Math.abs(rgb[1] - ((colour >> 8) & 255)) < 48 && Math.abs(rgb[2] - (colour & 255)) < 48;
  const latencies = [];
  let missed = 0;
  drawn.forEach((change, i) => {
    const until = i + 1 < drawn.length ? drawn[i + 1].at : Infinity;
    const shown = seen.find(([at, r, g, b]) => at >= change.at && at < until &&
                                               close([r, g, b], change.colour));
    if (shown) latencies.push(shown[0] - change.at); else ++missed;
  });
  latencies.sort((a, b) => a - b);
  const at = (q) => latencies.length ? latencies[Math.min(latencies.length - 1,
                                                          Math.floor(q * latencies.length))] : NaN;
  const shows = await page.evaluate(() => document.getElementById('screen').tagName);
  console.log(JSON.stringify({ browser: args.browser, watch, picture: shows.toLowerCase(),
                               seen: eye ? 'screen' : 'page',
                               changes: drawn.length,
                               measured: latencies.length, missed,
                               p50: +at(0.5).toFixed(1), p90: +at(0.9).toFixed(1),
                               max: +(latencies.at(-1) ?? NaN).toFixed(1) }));
} finally {
  await browser.close();
}
