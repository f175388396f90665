// Test support for the RFB client: a byte channel over a node:net socket, rfb-testserver
// started on a free loopback port, and the synthetic screen's frames computed independently.
import net from 'node:net';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

/** The channel shape RfbClient reads from, over a connected socket. */
export function socketChannel(socket) {
  const chunks = [];
  let buffered = 0;
  let ended = false;
  let failure = null;
  let waiter = null;
  const wake = () => {
    const w = waiter;
    waiter = null;
    if (w) w();
  };
  socket.on('data', (d) => {
    chunks.push(new Uint8Array(d.buffer, d.byteOffset, d.length));
    buffered += d.length;
    wake();
  });
  socket.on('end', () => {
    ended = true;
    wake();
  });
  socket.on('close', () => {
    ended = true;
    wake();
  });
  socket.on('error', (e) => {
    failure = e;
    wake();
  });
  return {
    async read(n) {
      while (buffered < n) {
        if (failure || ended) throw failure ?? new Error('channel closed');
        await new Promise((resolve) => {
          waiter = resolve;
        });
      }
      const out = new Uint8Array(n);
      let at = 0;
      while (at < n) {
        const head = chunks[0];
        const take = Math.min(head.length, n - at);
        out.set(head.subarray(0, take), at);
        at += take;
        if (take === head.length) chunks.shift();
        else chunks[0] = head.subarray(take);
      }
      buffered -= n;
      return out;
    },
    write(bytes) {
      return new Promise((resolve, reject) => {
        if (ended || socket.destroyed) return reject(new Error('channel closed'));
        socket.write(bytes, (e) => (e ? reject(e) : resolve()));
      });
    },
    close() {
      ended = true;
      socket.destroy();
      wake();
    },
  };
}

export function connect(port, host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ port, host }, () => {
      socket.setNoDelay(true);
      resolve(socketChannel(socket));
    });
    socket.once('error', reject);
  });
}

// The server the C++ build makes; QUILLMARCH_RFB_TESTSERVER names another build's.
export const testServerPath =
  process.env.QUILLMARCH_RFB_TESTSERVER ?? path.join(root, 'build/tools/rfb-testserver/rfb-testserver');

/**
 * Starts rfb-testserver on a free loopback port. Resolves with { port, lines, stop() }, where
 * `lines` collects what it prints (one line per event a viewer sent).
 */
export function startTestServer(args = []) {
  if (!existsSync(testServerPath)) {
    return Promise.reject(new Error(`${testServerPath} is missing: build the rfb-testserver target first`));
  }
  const child = spawn(testServerPath, ['--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  let partial = '';
  const watchers = [];
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (text) => {
    partial += text;
    const parts = partial.split('\n');
    partial = parts.pop();
    for (const line of parts) {
      lines.push(line);
      for (const w of [...watchers]) w(line);
    }
  });
  const stop = () =>
    new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      child.once('exit', resolve);
      child.kill('SIGTERM');
    });
  /** Resolves with the first line (already printed or to come) that `test` accepts. */
  const waitFor = (test) =>
    new Promise((resolve, reject) => {
      const seen = lines.find(test);
      if (seen) return resolve(seen);
      const onExit = () => reject(new Error('rfb-testserver exited'));
      const w = (line) => {
        if (!test(line)) return;
        watchers.splice(watchers.indexOf(w), 1);
        child.off('exit', onExit);
        resolve(line);
      };
      watchers.push(w);
      child.once('exit', onExit);
    });
  return waitFor((l) => l.startsWith('listening on ')).then((line) => ({
    port: Number(line.split(':').pop()),
    lines,
    waitFor,
    stop,
  }));
}

// ---- The synthetic screen, computed here from its definition, independently of the server.

const mask64 = (1n << 64n) - 1n;

function noise(seed) {
  let s = BigInt.asUintN(64, BigInt(seed));
  s ^= s >> 33n;
  s = (s * 0xff51afd7ed558ccdn) & mask64;
  s ^= s >> 33n;
  s = (s * 0xc4ceb9fe1a85ec53n) & mask64;
  s ^= s >> 33n;
  return Number(s & 0xffffffffn);
}

const fps = { idle: 0, typing: 10, scroll: 20, video: 30, fullscreen: 5, resize: 1 };
export const framesPerSecond = (scenario) => fps[scenario];

export function sizeAt(scenario, base, frame) {
  if (scenario === 'resize' && Math.floor(frame / 2) % 2 === 1) return { width: 1440, height: 900 };
  return base;
}

const background = (x, y) => ((x & 0xff) | ((y & 0xff) << 8) | ((((x ^ y) >> 2) & 0xff) << 16)) >>> 0;

function clip(r, size) {
  return {
    x: r.x,
    y: r.y,
    width: Math.max(0, Math.min(r.width, size.width - r.x)),
    height: Math.max(0, Math.min(r.height, size.height - r.y)),
  };
}

const inside = (r, x, y) => x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;

/** Frame `frame` of a scenario: its size and its colour (0xRRGGBB) at each pixel. */
export function frameAt(scenario, base, frame) {
  const size = sizeAt(scenario, base, frame);
  const memo = new Map();
  const n = (seed) => {
    let v = memo.get(seed);
    if (v === undefined) memo.set(seed, (v = noise(seed)));
    return v;
  };
  let colour = background;
  if (scenario === 'typing') {
    const r = clip({ x: 100, y: 100, width: 200, height: 30 }, size);
    const glyphs = frame % 25;
    colour = (x, y) => {
      if (!inside(r, x, y)) return background(x, y);
      const glyph = Math.floor((x - r.x) / 8);
      const ink = glyph < glyphs && ((n(glyph * 131 + Math.floor((y - r.y) / 3)) >>> x % 8) & 1) === 1;
      return ink ? 0x202020 : 0xf8f8f8;
    };
  } else if (scenario === 'scroll') {
    const r = clip({ x: 200, y: 150, width: 1000, height: 700 }, size);
    colour = (x, y) => {
      if (!inside(r, x, y)) return background(x, y);
      const line = y - r.y + frame * 8;
      const text = line % 20 < 12 && (n(Math.floor(line / 20) * 977 + Math.floor((x - r.x) / 6)) & 3) !== 0;
      return text ? 0x303030 : 0xffffff;
    };
  } else if (scenario === 'video') {
    const r = clip({ x: 600, y: 300, width: 640, height: 360 }, size);
    colour = (x, y) => {
      if (!inside(r, x, y)) return background(x, y);
      const cell = Math.floor((y - r.y) / 4) * 1000 + Math.floor((x - r.x) / 4);
      return n(cell * 7919 + frame) & 0xffffff;
    };
  } else if (scenario === 'fullscreen') {
    colour = (x, y) => (background(x + frame * 37, y) ^ 0x404040) >>> 0;
  }
  return { ...size, colour };
}

/**
 * Whether `rgba` (width × height) is frame `frame` exactly, alpha 255 included. Stops at the
 * first wrong pixel, so trying the wrong frames costs little.
 */
export function isFrame(scenario, base, frame, rgba, width, height) {
  const f = frameAt(scenario, base, frame);
  if (f.width !== width || f.height !== height || rgba.length !== width * height * 4) return false;
  for (let y = 0, at = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x, at += 4) {
      const c = f.colour(x, y);
      if (rgba[at] !== c >>> 16 || rgba[at + 1] !== ((c >>> 8) & 0xff) || rgba[at + 2] !== (c & 0xff) || rgba[at + 3] !== 255) {
        return false;
      }
    }
  }
  return true;
}
