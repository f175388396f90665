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
      setTimeout(() => reject(new Error(`${command}: no line matching ${re} within ${ms} ms`)), ms);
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
    setTimeout(() => reject(new Error('Xvfb did not start')), 20000);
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
