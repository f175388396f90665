// The helper's page in headless Chromium against the development relay, and the agent program
// on a private Xvfb as the person's side: an invite, the person's Allow, the desktop in the
// canvas pixel for pixel, a click and typed text on the desktop, and a declined invite.
//
//   node e2e/invite.e2e.mjs --relay PATH --agent PATH --person PATH(x11-person)
import test from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { mkdirSync } from 'node:fs';
import * as h from './harness.mjs';

const opts = h.args();
const TOKEN = 'helper-token';
const SKIP = !opts.relay || !opts.agent || !opts.person;

// Pixels of the canvas that differ from the X server's picture, outside the pointer (the agent
// draws it in; the X server's picture lacks it). Runs in the page.
function canvasMismatches(expectedBase64, pointerX, pointerY) {
  const canvas = document.getElementById('screen');
  const { width, height } = canvas;
  const got = canvas.getContext('2d').getImageData(0, 0, width, height).data;
  const raw = atob(expectedBase64);
  if (raw.length !== width * height * 3) return -1;
  let count = 0;
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      if (Math.abs(x - pointerX) < 40 && Math.abs(y - pointerY) < 40) continue;
      const g = (y * width + x) * 4, w = (y * width + x) * 3;
      if (got[g] !== raw.charCodeAt(w) || got[g + 1] !== raw.charCodeAt(w + 1) || got[g + 2] !== raw.charCodeAt(w + 2)) ++count;
    }
  }
  return count;
}

// What the page shows, for a failure's message.
function shown(page) {
  return page.evaluate(() => [...document.querySelectorAll('main > section:not([hidden]), #problem:not([hidden])')]
    .map((s) => `${s.id}: ${s.textContent.replace(/\s+/g, ' ').slice(0, 200)}`));
}

async function signIn(page, origin) {
  await page.goto(`${origin}/index.html`);
  await page.waitForSelector('#view-signin:not([hidden])');
  await page.type('#helper-name', 'Helen Helper');
  await page.type('#token', TOKEN);
  await page.click('#signin-form button[type=submit]');
  await page.waitForSelector('#view-invite:not([hidden])');
}

async function makeInvite(page) {
  await page.click('#make-invite');
  await page.waitForFunction(() => /^\d{3} \d{3} \d{3}$/.test(document.getElementById('invite-code').textContent), { timeout: 15000 });
  const link = await page.$eval('#invite-link', (a) => a.textContent);
  return { code: await page.$eval('#invite-code', (e) => e.textContent), linkId: link.slice(link.lastIndexOf('/') + 1) };
}

function startAgent(home, x, site, linkId) {
  mkdirSync(join(home, 'config'), { recursive: true });
  return h.run(opts.agent, [`quillmarch:?join=${linkId}`], {
    env: { ...process.env, DISPLAY: x.display, QUILLMARCH_SITE: site, HOME: home, XDG_CONFIG_HOME: join(home, 'config'), QT_QPA_PLATFORM: 'xcb', QUILLMARCH_LOG_STDERR: '1' },
  });
}

test('the helper invites from the page and sees and uses the desktop', { skip: SKIP && 'needs --relay, --agent and --person' }, async (t) => {
  const dir = h.tempDir('web-e2e');
  const closing = [];
  t.after(async () => {
    for (const close of closing.reverse()) await close();
    await h.stopAll();
    h.cleanup(dir);
  });
  const x = await h.xvfb();
  // A window of the test's own on the desktop: something to look at, and what the helper's click
  // and typing must reach.
  const target = h.run(opts.person, ['--display', x.display, 'target', '100', '880', '260', '140']);
  await target.waitLine(/^ready$/);
  const relay = await h.relay(opts.relay, dir, TOKEN);
  const origin = relay.site;
  const chromium = await h.browser(join(dir, 'profile'));
  closing.push(() => chromium.close());
  const page = await chromium.newPage();
  page.on('pageerror', (e) => console.log(`# page error: ${e.message}`));
  page.on('console', (m) => { if (process.env.QUILLMARCH_E2E_VERBOSE) console.log(`# page: ${m.text()}`); });
  await signIn(page, origin);

  await t.test('an invite shows its code in groups of three and waits with the seconds waited', async () => {
    const made = await makeInvite(page);
    assert.match(made.code, /^\d{3} \d{3} \d{3}$/);
    await page.waitForFunction(() => /Waiting for the person to open the invite… \d+ s/.test(document.getElementById('waiting').textContent));
    t.invite = made;
  });

  const agent = startAgent(join(dir, 'home'), x, relay.site, t.invite.linkId);
  await t.test('the check number shows once the person has joined', async () => {
    await page.waitForSelector('#check:not([hidden])', { timeout: 60000 });
    assert.match(await page.$eval('#check-number', (e) => e.textContent), /^\d{3} \d{3}$/);
    assert.equal(await page.$eval('#legacy', (e) => e.hidden), true);
  });

  const press = h.run(opts.person, ['--display', x.display, 'press', 'allow', '--timeout', '60']);
  const pressed = await press.waitLine(/^pressed /, 65000);
  const allowedAt = performance.now();
  const [, px, py] = pressed.split(' ').map(Number);

  await t.test('after Allow the canvas matches the desktop pixel for pixel outside the pointer', async () => {
    await page.waitForFunction(() => window.quillmarchSession && window.quillmarchSession.width === 1920 && window.quillmarchSession.frames > 0, { timeout: 30000 })
      .catch(async (e) => {
        const seen = await page.evaluate(() => [...document.querySelectorAll('main > section:not([hidden]), #problem:not([hidden])')].map((s) => `${s.id}: ${s.textContent.replace(/\s+/g, ' ').slice(0, 300)}`));
        throw new Error(`${e.message}; the page shows ${JSON.stringify(seen)}`);
      });
    let differing = -1;
    for (let attempt = 0; attempt < 40 && differing !== 0; ++attempt) {
      const screen = join(dir, 'screen.ppm');
      const shot = h.run(opts.person, ['--display', x.display, 'screen', screen]);
      await shot.exited;
      const picture = h.readPpm(screen);
      differing = await page.evaluate(canvasMismatches, Buffer.from(picture.rgb).toString('base64'), px, py);
      if (differing !== 0) await new Promise((r) => setTimeout(r, 250));
    }
    console.log(`# figure: Allow to first complete frame in the page (1920x1080, comparing included): ${Math.round(performance.now() - allowedAt)} ms`);
    assert.equal(differing, 0, `${differing} pixels differ`);
  });

  await t.test('a click in the canvas and typed text reach a window on the desktop', async () => {
    await page.click('#scale'); // 1:1: canvas pixels are the desktop's
    const at = await page.evaluate(() => {
      const box = document.getElementById('screen-box');
      box.scrollTo(0, 900 - 100);
      const r = document.getElementById('screen').getBoundingClientRect();
      return { left: r.left, top: r.top };
    });
    await page.mouse.click(at.left + 200, at.top + 950);
    const click = await target.waitLine(/^click /, 15000);
    const [, cx, cy] = click.split(' ').map(Number);
    assert.ok(cx >= 100 && cx < 360 && cy >= 880 && cy < 1020, `the click landed at ${cx},${cy}`);
    await page.keyboard.type('Hello 42');
    await target.waitLine(/^text 2$/, 15000);
    const typed = target.lines.filter((l) => l.startsWith('text ')).map((l) => l.slice(5)).join('');
    assert.equal(typed, 'Hello 42');
  });

  // Figures for the record, never asserted: the page's frame rate and its renderer's CPU.
  await t.test('figures: frames/s and renderer CPU while typing and while the whole screen changes', async () => {
    const measure = async (label, during) => {
      const renderers = h.descendants(chromium.process().pid).filter((pid) => h.commandLine(pid).includes('--type=renderer'));
      const cpu = () => renderers.reduce((sum, pid) => sum + h.cpuSeconds(pid), 0);
      const frames0 = await page.evaluate(() => window.quillmarchSession.frames);
      const bytes0 = await page.evaluate(() => window.quillmarchSession.bytes);
      const cpu0 = cpu();
      const t0 = performance.now();
      await during();
      const seconds = (performance.now() - t0) / 1000;
      const frames = (await page.evaluate(() => window.quillmarchSession.frames)) - frames0;
      const bytes = (await page.evaluate(() => window.quillmarchSession.bytes)) - bytes0;
      console.log(`# figure: ${label} at 1920x1080 (fit to a 1280x900 window): ${(frames / seconds).toFixed(1)} frames/s, ` +
        `${(bytes / seconds / 1024).toFixed(0)} KB/s, Chromium renderer CPU ${(100 * (cpu() - cpu0) / seconds).toFixed(0)} % of one core over ${seconds.toFixed(1)} s`);
    };
    await measure('typing (about 15 keys/s into a window on the desktop)', () => page.keyboard.type('the quick brown fox jumps over the lazy dog '.repeat(2), { delay: 66 }));
    const painter = h.run(opts.person, ['--display', x.display, 'paint']);
    await painter.waitLine(/^ready$/);
    await measure('the whole screen changing about 30 times a second', () => new Promise((r) => setTimeout(r, 6000)));
    painter.stdin.end();
    await painter.exited;
  });

  await t.test('ending the session shows why', async () => {
    await page.click('#end');
    await page.waitForSelector('#view-ended:not([hidden])');
    assert.equal(await page.$eval('#ended-reason', (e) => e.textContent), 'You ended the session.');
  });
  await h.stop(agent);

  await t.test('a declined invite shows its sentence', async () => {
    await page.click('#ended-back');
    const made = await makeInvite(page);
    startAgent(join(dir, 'home2'), x, relay.site, made.linkId);
    await page.waitForSelector('#check:not([hidden])', { timeout: 60000 });
    const decline = h.run(opts.person, ['--display', x.display, 'press', 'decline', '--timeout', '60']);
    await decline.waitLine(/^pressed /, 65000);
    await page.waitForSelector('#view-ended:not([hidden])', { timeout: 30000 });
    assert.equal(await page.$eval('#ended-reason', (e) => e.textContent), 'They declined. Nothing was shared.');
  });
});
