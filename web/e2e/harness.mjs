// What the browser tests start and stop: a private Xvfb, the development relay serving the
// page, headless Chromium, and the programs on the desktop. Everything listens on 127.0.0.1
// only and every process started here is ended here, by its own id.
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';

export const webDir = resolve(new URL('..', import.meta.url).pathname);
const started = [];

export function args() {
  const out = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i + 1 < argv.length; i += 2) out[argv[i].replace(/^--/, '')] = argv[i + 1];
  return out;
}

export function tempDir(name) {
  return mkdtempSync(join(tmpdir(), `quillmarch-${name}-`));
}

/** A process whose stdout lines can be awaited. */
export function run(command, argv, options = {}) {
  const child = spawn(command, argv, { stdio: ['pipe', 'pipe', 'pipe', ...(options.extra || [])], ...options });
  started.push(child);
  const lines = [];
  const waiters = [];
  const feed = (line) => {
    lines.push(line);
    for (const w of [...waiters]) if (w.test(line)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line); }
  };
  createInterface({ input: child.stdout }).on('line', feed);
  child.stderr.on('data', (d) => { if (process.env.QUILLMARCH_E2E_VERBOSE) process.stderr.write(d); });
  child.lines = lines;
  child.waitLine = (re, ms = 30000) => {
    const found = lines.find((l) => re.test(l));
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const w = { test: (l) => re.test(l), resolve };
      waiters.push(w);
      // A line that came in time leaves its timer behind: it must not keep the test running.
      setTimeout(() => reject(new Error(`${command}: no line matching ${re} within ${ms} ms`)), ms).unref();
    });
  };
  child.exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  return child;
}

export async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await child.exited;
  clearTimeout(timer);
}

export async function stopAll() {
  for (const child of started.reverse()) await stop(child);
}

/** A private X server; resolves with its display name. */
export async function xvfb(size = '1920x1080x24') {
  const x = run('Xvfb', ['-displayfd', '3', '-screen', '0', size, '-nolisten', 'tcp'], { extra: ['pipe'] });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    x.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    setTimeout(() => reject(new Error('Xvfb did not start')), 20000).unref();
  });
  x.display = `:${number}`;
  return x;
}

/** The development relay with one helper account. */
export async function relay(binary, home, token) {
  const accounts = join(home, 'accounts.json');
  writeFileSync(accounts, JSON.stringify({ accounts: [{ token, name: 'Helen Helper', email: 'helen@example.com', provider: 'google' }] }));
  // The relay serves this working copy's page under its own origin, as it serves the installed one.
  const r = run(binary, ['--accounts', accounts, '--web', webDir]);
  const first = await r.waitLine(/^listening on /);
  r.site = `http://${first.slice('listening on '.length).trim()}`;
  return r;
}

/** Headless Chromium from Debian, with a new empty profile. */
export async function browser(profile) {
  const puppeteer = (await import('puppeteer-core')).default;
  return puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    userDataDir: profile,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-dev-shm-usage'],
    defaultViewport: { width: 1280, height: 900 },
  });
}

/** A PPM (P6) picture as {width, height, rgb}. */
export function readPpm(path) {
  const data = readFileSync(path);
  const header = data.subarray(0, 64).toString('latin1').match(/^P6\s+(\d+)\s+(\d+)\s+255\s/);
  if (!header) throw new Error(`${path} is not a P6 picture`);
  return { width: Number(header[1]), height: Number(header[2]), rgb: data.subarray(header[0].length) };
}

/** CPU seconds (user + system) a process has used, from /proc. */
export function cpuSeconds(pid) {
  try {
    const fields = readFileSync(`/proc/${pid}/stat`, 'latin1').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) / 100;
  } catch {
    return NaN;
  }
}

/** The ids of every process below `pid`, from /proc. */
export function descendants(pid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const parent = Number(readFileSync(`/proc/${entry}/stat`, 'latin1').split(') ')[1].split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch { /* gone meanwhile */ }
  }
  const out = [];
  const walk = (p) => { for (const c of children.get(p) || []) { out.push(c); walk(c); } };
  walk(pid);
  return out;
}

export function commandLine(pid) {
  try { return readFileSync(`/proc/${pid}/cmdline`, 'latin1').replace(/\0/g, ' '); } catch { return ''; }
}

export function cleanup(dir) {
  rmSync(dir, { recursive: true, force: true });
}

// --- the page -----------------------------------------------------------------------------

/** What the page shows, for a failure's message. */
export function shown(page) {
  return page.evaluate(() => [...document.querySelectorAll('main > section:not([hidden]), #problem:not([hidden])')]
    .map((s) => `${s.id}: ${s.textContent.replace(/\s+/g, ' ').slice(0, 300)}`));
}

export async function signIn(page, origin, token) {
  await page.goto(`${origin}/index.html`);
  await page.waitForSelector('#view-signin:not([hidden])');
  await page.type('#helper-name', 'Helen Helper');
  await page.type('#token', token);
  await page.click('#signin-form button[type=submit]');
  await page.waitForSelector('#view-invite:not([hidden])');
}

/** Makes the invite the form is set up for; its code and the link's id. */
export async function makeInvite(page) {
  await page.click('#make-invite');
  await page.waitForFunction(() => /^\d{3} \d{3} \d{3}$/.test(document.getElementById('invite-code').textContent), { timeout: 15000 });
  const link = await page.$eval('#invite-link', (a) => a.textContent);
  return { code: await page.$eval('#invite-code', (e) => e.textContent), linkId: link.slice(link.lastIndexOf('/') + 1) };
}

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

/**
 * How many pixels of the page's canvas differ from X display `display` (taken by x11-person
 * `person`), outside the pointer at (px, py); retried a while, since the canvas catches up
 * with the desktop. -1 when the sizes differ.
 */
export async function differingFromScreen(page, person, display, dir, px, py) {
  let differing = -1;
  for (let attempt = 0; attempt < 40 && differing !== 0; ++attempt) {
    const screen = join(dir, 'screen.ppm');
    const shot = run(person, ['--display', display, 'screen', screen]);
    await shot.exited;
    const picture = readPpm(screen);
    differing = await page.evaluate(canvasMismatches, Buffer.from(picture.rgb).toString('base64'), px, py);
    if (differing !== 0) await new Promise((r) => setTimeout(r, 250));
  }
  return differing;
}
