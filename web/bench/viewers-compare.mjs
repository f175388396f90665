// Measures the helper's page beside our command-line viewer and libvncclient, in one run on one
// 1920x1080 Xvfb with one agent program and one development relay: frames (updates) per
// second, bytes per second and the viewing process's CPU while someone types and while the
// whole screen changes. Only measures; asserts nothing. Everything listens on 127.0.0.1.
//
//   node web/bench/viewers-compare.mjs --relay PATH --agent PATH --person PATH(x11-person)
//        --viewer PATH(quillmarch-viewer) --vnc-count PATH [--seconds 10]
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import * as h from '../e2e/harness.mjs';

const opts = h.args();
for (const need of ['relay', 'agent', 'person', 'viewer', 'vnc-count']) {
  if (!opts[need]) {
    console.error(`usage: node web/bench/viewers-compare.mjs --relay R --agent A --person P --viewer V --vnc-count C [--seconds S]`);
    process.exit(2);
  }
}
const seconds = Number(opts.seconds || 10);
const TOKEN = 'helper-token';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function bytesRead(pid) {
  try {
    return Number(readFileSync(`/proc/${pid}/io`, 'latin1').match(/^rchar: (\d+)/m)[1]);
  } catch {
    return NaN;
  }
}

const dir = h.tempDir('viewers-compare');
const x = await h.xvfb();
const relay = await h.relay(opts.relay, dir, TOKEN);
let homes = 0;

function startAgent(link) {
  const home = join(dir, `home${++homes}`);
  mkdirSync(join(home, 'config'), { recursive: true });
  return h.run(opts.agent, [link], {
    env: { ...process.env, DISPLAY: x.display, QUILLMARCH_SITE: relay.site, HOME: home, XDG_CONFIG_HOME: join(home, 'config'), QT_QPA_PLATFORM: 'xcb' },
  });
}

async function allow() {
  const press = h.run(opts.person, ['--display', x.display, 'press', 'allow', '--timeout', '60']);
  await press.waitLine(/^pressed /, 65000);
  return performance.now();
}

// The load on the desktop, the same whatever views it: typing into a line, or the whole screen
// redrawn about 30 times a second.
async function startLoad(scenario) {
  const load = h.run(opts.person, ['--display', x.display, scenario === 'typing' ? 'type' : 'paint']);
  await load.waitLine(/^ready$/);
  return async () => { load.stdin.end(); await load.exited; };
}

const viewerEnv = (home) => ({ ...process.env, HOME: home, QUILLMARCH_SITE: relay.site, QUILLMARCH_TOKEN: TOKEN });

// The helper's page in headless Chromium: frames counted by the page, CPU of its renderers.
async function pageRun(scenario, chromium, page) {
  const made = await h.makeInvite(page);
  const agent = startAgent(`quillmarch:?join=${made.linkId}`);
  await page.waitForSelector('#check:not([hidden])', { timeout: 60000 });
  const allowedAt = await allow();
  await page.waitForFunction(() => window.quillmarchSession && window.quillmarchSession.width === 1920 && window.quillmarchSession.frames > 0, { timeout: 30000 });
  const firstFrame = performance.now() - allowedAt;
  const endLoad = await startLoad(scenario);
  await sleep(1000);
  const renderers = h.descendants(chromium.process().pid).filter((pid) => h.commandLine(pid).includes('--type=renderer'));
  const cpu = () => renderers.reduce((sum, pid) => sum + h.cpuSeconds(pid), 0);
  const counts = () => page.evaluate(() => [window.quillmarchSession.frames, window.quillmarchSession.bytes]);
  const [f0, b0] = await counts();
  const c0 = cpu();
  const t0 = performance.now();
  await sleep(seconds * 1000);
  const [f1, b1] = await counts();
  const elapsed = (performance.now() - t0) / 1000;
  const result = { fps: (f1 - f0) / elapsed, kbps: (b1 - b0) / elapsed / 1024, cpu: 100 * (cpu() - c0) / elapsed, firstFrame };
  await endLoad();
  await page.click('#end');
  await page.waitForSelector('#view-ended:not([hidden])');
  await page.click('#ended-back');
  await h.stop(agent);
  return result;
}

// `quillmarch-viewer invite --snapshot`: its own client counts the updates and reports them at
// the end; its CPU is sampled from /proc while the load runs.
async function snapshotRun(scenario) {
  const home = join(dir, `viewer${++homes}`);
  mkdirSync(home, { recursive: true });
  const endLoad = await startLoad(scenario);
  const viewer = h.run(opts.viewer, ['invite', '--snapshot', join(home, 'shot.png'), '--snapshot-after', String(seconds + 3)], { env: viewerEnv(home) });
  const link = (await viewer.waitLine(/^link: /)).slice('link: '.length);
  const agent = startAgent(link);
  await viewer.waitLine(/^security check: /, 60000);
  await allow();
  await sleep(2000);
  let c0 = h.cpuSeconds(viewer.pid);
  let t0 = performance.now();
  let c1 = c0, t1 = t0;
  while (viewer.exitCode === null && viewer.signalCode === null) {
    const c = h.cpuSeconds(viewer.pid);
    if (!Number.isNaN(c)) { c1 = c; t1 = performance.now(); }
    await sleep(200);
  }
  const line = viewer.lines.find((l) => l.startsWith('session: ')) || '';
  const m = line.match(/^session: (\d+) frames?, (\d+) bytes, first complete frame after (\d+) ms, taken after (\d+) ms/);
  await endLoad();
  await h.stop(agent);
  if (!m) return { error: `no figures from the viewer (${viewer.lines.slice(-3).join(' | ')})` };
  const [, frames, bytes, first, taken] = m.map(Number);
  const span = (taken - first) / 1000;
  if (Number.isNaN(c0)) c0 = c1;
  return { fps: frames / span, kbps: bytes / (taken / 1000) / 1024, cpu: 100 * (c1 - c0) / ((t1 - t0) / 1000), firstFrame: first };
}

// libvncclient through the viewer's bridge: the test's own counting viewer.
async function libvncRun(scenario) {
  const home = join(dir, `viewer${++homes}`);
  mkdirSync(home, { recursive: true });
  const viewer = h.run(opts.viewer, ['invite'], { env: viewerEnv(home) });
  const link = (await viewer.waitLine(/^link: /)).slice('link: '.length);
  const agent = startAgent(link);
  await viewer.waitLine(/^security check: /, 60000);
  const allowedAt = await allow();
  const bridge = (await viewer.waitLine(/^bridge: /, 30000)).slice('bridge: '.length);
  const client = h.run(opts['vnc-count'], [bridge, ...(opts.encodings ? [opts.encodings] : [])]);
  await client.waitLine(/^ready /, 30000);
  const firstFrame = performance.now() - allowedAt;
  const endLoad = await startLoad(scenario);
  await sleep(1000);
  let asked = 0;
  const count = async () => {
    client.stdin.write('\n');
    ++asked;
    const lines = () => client.lines.filter((l) => l.startsWith('count '));
    while (lines().length < asked) await sleep(20);
    return Number(lines()[asked - 1].split(' ')[1]);
  };
  const f0 = await count();
  const c0 = h.cpuSeconds(client.pid), r0 = bytesRead(client.pid);
  const t0 = performance.now();
  await sleep(seconds * 1000);
  const f1 = await count();
  const elapsed = (performance.now() - t0) / 1000;
  const result = { fps: (f1 - f0) / elapsed, kbps: (bytesRead(client.pid) - r0) / elapsed / 1024, cpu: 100 * (h.cpuSeconds(client.pid) - c0) / elapsed, firstFrame };
  await endLoad();
  client.stdin.end();
  await client.exited;
  await h.stop(viewer);
  await h.stop(agent);
  return result;
}

const rows = [];
try {
  const chromium = await h.browser(join(dir, 'profile'));
  const page = await chromium.newPage();
  await h.signIn(page, relay.site, TOKEN);
  for (const scenario of ['typing', 'full screen']) {
    rows.push(['the page (Chromium renderer)', scenario, await pageRun(scenario, chromium, page)]);
    rows.push(['quillmarch-viewer --snapshot', scenario, await snapshotRun(scenario)]);
    rows.push(['libvncclient via the bridge', scenario, await libvncRun(scenario)]);
  }
  await chromium.close();
} finally {
  await h.stopAll();
  h.cleanup(dir);
}
console.log(`\nviewers of one 1920x1080 desktop, ${seconds} s a scenario (typing: a 200x30 line, 10 characters/s; full screen: redrawn ~30 times/s)`);
console.log('first frame: from Allow to the first whole picture (page, libvncclient); from the start of the session (quillmarch-viewer)\n');
console.log('| viewer | scenario | frames/s | KB/s | CPU, % of one core | first frame |');
console.log('|---|---|---|---|---|---|');
for (const [viewer, scenario, r] of rows) {
  if (r.error) { console.log(`| ${viewer} | ${scenario} | ${r.error} | | | |`); continue; }
  console.log(`| ${viewer} | ${scenario} | ${r.fps.toFixed(1)} | ${r.kbps.toFixed(0)} | ${r.cpu.toFixed(0)} | ${Math.round(r.firstFrame)} ms |`);
}
