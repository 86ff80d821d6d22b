// The help page of the real binary (`vantorel --headless` with a brand logo and font) in headless
// chromium and Firefox ESR: it loads nothing but itself and the two brand files, breaks none of
// its own Content-Security-Policy, shows the logo and uses the brand font.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  Child, closePage, ENGINES, freePort, launchEngine, newViewer, vantorelPath,
} from './lib.mjs';

const FONT = '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf';  // package fonts-dejavu-core
const LOGO = '<svg xmlns="http://www.w3.org/2000/svg" width="120" height="40">' +
  '<rect width="120" height="40" fill="#e2791b"/></svg>';

let home;
let app;
let base;
let port;
let numeric;

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'vantorel-help-'));
  const folder = path.join(home, 'Vantorel');
  mkdirSync(path.join(folder, 'brand'), { recursive: true });
  writeFileSync(path.join(folder, 'brand', 'logo.svg'), LOGO);
  copyFileSync(FONT, path.join(folder, 'brand', 'font.ttf'));
  port = await freePort();
  writeFileSync(path.join(folder, 'config.json'), JSON.stringify({
    port,
    hostname: 'studio',
    brand: {
      name: 'Oldmere <Workshops>',
      image: path.join(folder, 'brand', 'logo.svg'),
      font: path.join(folder, 'brand', 'font.ttf'),
    },
  }));
  // No system bus, so no daemon publishes studio.local: the page gives the numeric address.
  app = new Child(vantorelPath(), ['--headless'], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: home, VANTOREL_LOG: 'stderr',
           DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/nonexistent/system_bus' },
  });
  await app.waitForLine(`listening on port ${port}`);
  numeric = (await app.waitForLine(/^http:\/\/(localhost|[\d.]+):\d+\/$/)).trim();
  base = `http://127.0.0.1:${port}`;
});

after(async () => {
  await app?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

for (const engine of ENGINES) {
  describe(`help page in ${engine}`, () => {
    let browser;

    before(async () => {
      browser = await launchEngine(engine);
    });

    after(async () => {
      await browser?.close();
    });

    it('loads only the brand files, within its own policy, with the logo and the font', async () => {
      const page = await newViewer(browser);
      const requested = [];
      page.on('request', (request) => requested.push(new URL(request.url())));
      await page.evaluateOnNewDocument(() => {
        window.violations = [];
        document.addEventListener('securitypolicyviolation', (event) => {
          window.violations.push(`${event.violatedDirective} ${event.blockedURI}`);
        });
      });
      await page.goto(`${base}/help`, { waitUntil: 'load' });
      await page.evaluate(() => document.fonts.ready);

      const shown = await page.evaluate(() => ({
        title: document.title,
        logo: document.getElementById('logo')?.naturalWidth ?? 0,
        brandFont: [...document.fonts].some((face) => face.family.replace(/"/g, '') === 'Brand' &&
                                                        face.status === 'loaded'),
        scripts: document.scripts.length,
        violations: window.violations,
        address: [...document.querySelectorAll('code')].map((code) => code.textContent)
          .filter((text) => text.startsWith('http://')),
      }));
      assert.deepEqual(shown, {
        title: 'Oldmere <Workshops> Help',
        logo: 120,
        brandFont: true,
        scripts: 0,
        violations: [],
        address: [numeric, `${numeric}upload/`, numeric],
      });
      // Every network request goes to this server. The browser's own favicon request is not the
      // page's, and data: addresses (Firefox reports one of its own) touch no network.
      const network = requested.filter((url) => url.protocol !== 'data:');
      assert.deepEqual([...new Set(network.map((url) => url.origin))], [base]);
      const pages = network.map((url) => url.pathname).filter((name) => name !== '/favicon.ico');
      assert.deepEqual([...new Set(pages)].sort(), ['/brand/font', '/brand/image', '/help']);
      await closePage(page);
    });
  });
}
