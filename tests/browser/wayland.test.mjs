// The road of a frame on a Wayland desktop, in Debian's headless chromium: the headless sway
// desktop with its portal (tests/wayland/portal-env.sh), `vantorel --headless --share` sharing
// its screen through the portal and PipeWire, and the viewer page showing the screen's colour.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { Child, eventually, launchBrowser, near, shownColour, vantorelPath } from './lib.mjs';

const SCRIPT = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'wayland', 'portal-env.sh');
const QUARTER = 0.25; // clear of the pointer, which the portal draws in

// The desktop's environment from the env file portal-env.sh writes (export NAME="value" lines).
function desktopEnvironment(base) {
  const env = {};
  for (const line of readFileSync(path.join(base, 'env'), 'utf8').split('\n')) {
    const match = /^export ([A-Z_]+)="?(.*?)"?$/.exec(line);
    if (match) env[match[1]] = match[2];
  }
  return env;
}

describe('sharing a Wayland screen', () => {
  let folder;
  let base;
  let desktop;
  let app;
  let browser;
  let address;

  const background = (colour) =>
    execFileSync('swaymsg', ['-q', 'output', 'HEADLESS-1', 'bg', `#${colour}`, 'solid_color'], {
      env: { ...process.env, ...desktop },
    });

  before(async () => {
    folder = mkdtempSync(path.join(tmpdir(), 'vantorel-wayland-browser-'));
    base = path.join(folder, 'desktop');
    execFileSync('bash', [SCRIPT, 'start'], { env: { ...process.env, WLCAP_BASE: base }, stdio: 'ignore' });
    desktop = desktopEnvironment(base);
    const home = path.join(folder, 'config');
    mkdirSync(path.join(home, 'Vantorel'), { recursive: true });
    writeFileSync(path.join(home, 'Vantorel', 'config.json'), '{"port": 0, "hostname": ""}');
    const env = { ...process.env, ...desktop, XDG_CONFIG_HOME: home, VANTOREL_LOG: 'stderr' };
    delete env.DISPLAY;
    app = new Child(vantorelPath(), ['--headless', '--share'], { env });
    // The server line carries the machine's address; the browser only ever talks to loopback.
    const server = await app.waitForLine(/^http:\/\/(localhost|[\d.]+):\d+\/$/);
    address = `http://127.0.0.1:${server.trim().split(':').pop()}`;
    await app.waitForLine(/^Sharing Screen \d+×\d+ · /);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    if (base) execFileSync('bash', [SCRIPT, 'stop'], { env: { ...process.env, WLCAP_BASE: base } });
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it('shows the screen colour in the viewer page and then a change to it', async () => {
    const page = await browser.newPage();
    await page.goto(address, { waitUntil: 'domcontentloaded' });
    // A new session sends its first frame once the screen changes.
    background('e2791b');
    await eventually(async () => near(await shownColour(page, QUARTER), [0xe2, 0x79, 0x1b]), {
      what: 'the screen colour on the page',
    });
    background('2040a0');
    await eventually(async () => near(await shownColour(page, QUARTER), [0x20, 0x40, 0xa0]), {
      what: 'the new colour on the page',
    });
    await page.close();
  });
});
