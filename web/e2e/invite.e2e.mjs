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
  await h.signIn(page, origin, TOKEN);

  await t.test('an invite shows its code in groups of three and waits with the seconds waited', async () => {
    const made = await h.makeInvite(page);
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
        throw new Error(`${e.message}; the page shows ${JSON.stringify(await h.shown(page))}`);
      });
    const differing = await h.differingFromScreen(page, opts.person, x.display, dir, px, py);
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
    const made = await h.makeInvite(page);
    startAgent(join(dir, 'home2'), x, relay.site, made.linkId);
    await page.waitForSelector('#check:not([hidden])', { timeout: 60000 });
    const decline = h.run(opts.person, ['--display', x.display, 'press', 'decline', '--timeout', '60']);
    await decline.waitLine(/^pressed /, 65000);
    await page.waitForSelector('#view-ended:not([hidden])', { timeout: 30000 });
    assert.equal(await page.$eval('#ended-reason', (e) => e.textContent), 'They declined. Nothing was shared.');
  });
});
