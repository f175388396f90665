// The RFB client against small scripted servers: what a hostile or unusual computer sends is
// refused with a sentence before it is believed; bell and clipboard reach the page; one zlib
// stream carries many rectangles.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import { RfbClient, ZlibStream } from '../src/proto/rfb.js';

/** A channel whose reads come from `script` (the server's bytes) and whose writes are kept. */
function scriptedChannel(script, { hold = false } = {}) {
  let data = script;
  const written = [];
  let closed = false;
  return {
    written,
    get closed() {
      return closed;
    },
    async read(n) {
      if (hold && !closed && data.length < n) return new Promise(() => {});
      if (closed || data.length < n) {
        closed = true;
        throw new Error('channel closed');
      }
      const out = data.slice(0, n);
      data = data.subarray(n);
      return out;
    },
    async write(bytes) {
      written.push(bytes);
    },
    close() {
      closed = true;
    },
  };
}

const u8 = (...parts) => Uint8Array.from(parts.flatMap((p) => (typeof p === 'number' ? [p] : [...p])));
const be16 = (v) => [(v >> 8) & 0xff, v & 0xff];
const be32 = (v) => [(v >>> 24) & 0xff, (v >>> 16) & 0xff, (v >>> 8) & 0xff, v & 0xff];
const ascii = (s) => [...s].map((c) => c.charCodeAt(0));

// Version, the None security type, SecurityResult OK, and ServerInit with this size and name.
function greeting(width = 4, height = 2, name = 'test') {
  return u8(ascii('RFB 003.008\n'), [1, 1], be32(0), be16(width), be16(height), new Array(16).fill(0), be32(name.length), ascii(name));
}
const rect = (x, y, w, h, enc) => [...be16(x), ...be16(y), ...be16(w), ...be16(h), ...be32(enc >>> 0)];
const update = (count, ...parts) => u8([0, 0], be16(count), ...parts);

/** Runs a session over the script; resolves with what the handlers saw and the close reason. */
async function session(script) {
  const channel = scriptedChannel(script);
  const seen = { updates: [], clipboard: [], bells: 0, resizes: [] };
  const client = new RfbClient(channel, {
    onUpdate: (rects, fb) => seen.updates.push({ rects, fb: Uint8Array.from(fb) }),
    onClipboard: (t) => seen.clipboard.push(t),
    onBell: () => (seen.bells += 1),
    onResize: (w, h) => seen.resizes.push(`${w}x${h}`),
  });
  let startError = null;
  await client.start().catch((e) => {
    startError = e;
  });
  seen.reason = await client.closed;
  seen.startError = startError;
  seen.channel = channel;
  seen.client = client;
  return seen;
}

const pixel = (r, g, b) => [r, g, b, 0];

test('rfb client refuses what it must not believe, with a sentence', async (t) => {
  // 8 MiB of text in a few kilobytes: more than the client takes.
  const bomb = zlib.deflateSync(Buffer.concat([Buffer.from([0, 0x80, 0, 0]), Buffer.alloc(8 << 20, 0x61)]));
  const garbage = [0x78, 0x9c, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff];
  const cases = [
    ['clipboard text that inflates past the bound', u8(greeting(), [3, 0, 0, 0], be32(-(4 + bomb.length) >>> 0), be32((1 << 28) | 1), bomb), /clipboard text that is too large/],
    ['clipboard data that is not zlib', u8(greeting(), [3, 0, 0, 0], be32(-(4 + garbage.length) >>> 0), be32((1 << 28) | 1), garbage), /clipboard text that could not be read/],
    ['a zlib rectangle that is not zlib', u8(greeting(), update(1, rect(0, 0, 2, 2, 6), be32(garbage.length), garbage)), /could not be decompressed/],
    ['a rectangle past the right edge', u8(greeting(), update(1, rect(2, 0, 3, 1, 0), new Array(12).fill(0))), /rectangle outside its screen/],
    ['a rectangle below the bottom', u8(greeting(), update(1, rect(0, 1, 1, 2, 0), new Array(8).fill(0))), /rectangle outside its screen/],
    ['a screen larger than 16384', u8(greeting(16385, 10)), /larger than this page takes/],
    ['a screen of too many pixels', u8(greeting(16384, 16384)), /larger than this page takes/],
    ['a DesktopSize past the bound', u8(greeting(), update(1, rect(0, 0, 20000, 20000, -223))), /larger than this page takes/],
    ['cut text of 100 MiB', u8(greeting(), [3, 0, 0, 0], be32(100 * 1024 * 1024)), /clipboard text that is too large/],
    ['an extended clipboard message of 100 MiB', u8(greeting(), [3, 0, 0, 0], be32(-100 * 1024 * 1024)), /clipboard text that is too large/],
    ['a zlib rectangle longer than its pixels could need', u8(greeting(), update(1, rect(0, 0, 1, 1, 6), be32(1 << 20))), /compressed rectangle that is too large/],
    ['an encoding never asked for', u8(greeting(), update(1, rect(0, 0, 1, 1, 5))), /encoding this page didn't ask for \(5\)/],
    ['a colour map', u8(greeting(), [1]), /unknown message \(1\)/],
    ['a name of 1 GiB', u8(ascii('RFB 003.008\n'), [1, 1], be32(0), be16(4), be16(2), new Array(16).fill(0), be32(1 << 30)), /name that is too long/],
    ['a server that is not RFB', u8(ascii('HTTP/1.1 200')), /doesn't speak VNC/],
    ['no security type we speak', u8(ascii('RFB 003.008\n'), [1, 2]), /sign-in this page doesn't speak/],
  ];
  for (const [name, script, sentence] of cases) {
    await t.test(name, async () => {
      const seen = await session(script);
      assert.match(seen.reason ?? '', sentence);
      assert.equal(seen.updates.length, 0);
      assert.ok(seen.channel.closed);
    });
  }
});

test('rfb client shows the computer\'s refusal (no security types, a reason)', async () => {
  const reason = 'Not now.';
  const seen = await session(u8(ascii('RFB 003.008\n'), [0], be32(reason.length), ascii(reason)));
  assert.equal(seen.startError?.message, reason);
  assert.equal(seen.reason, reason);
});

test('rfb client handshake and first messages are those of RFB 3.8 with an RGBA format', async () => {
  const channel = scriptedChannel(greeting(4, 2, 'desk'), { hold: true });
  const client = new RfbClient(channel);
  await client.start();
  while (channel.written.length < 6) await new Promise((resolve) => setImmediate(resolve));
  const sent = channel.written;
  assert.deepEqual([...sent[0]], ascii('RFB 003.008\n'));
  assert.deepEqual([...sent[1]], [1]); // security None
  assert.deepEqual([...sent[2]], [1]); // shared
  // SetPixelFormat: 32 bpp, depth 24, little-endian, true colour, maxima 255, R 0, G 8, B 16.
  assert.deepEqual([...sent[3]], [0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16, 0, 0, 0]);
  // SetEncodings: zlib, raw, DesktopSize, extended clipboard.
  assert.deepEqual([...sent[4]], [2, 0, 0, 4, ...be32(6), ...be32(0), ...be32(-223 >>> 0), ...be32(0xc0a1e5ce)]);
  // A full FramebufferUpdateRequest for the whole screen.
  assert.deepEqual([...sent[5]], [3, 0, 0, 0, 0, 0, 0, 4, 0, 2]);
  assert.equal(client.name, 'desk');
  client.close();
});

test('rfb client applies raw rectangles as opaque RGBA, resizes, rings and takes cut text', async () => {
  const latin = 'caf\u00e9';
  const script = u8(
    greeting(2, 2),
    update(1, rect(0, 0, 2, 1, 0), pixel(1, 2, 3), pixel(4, 5, 6)),
    update(1, rect(1, 1, 1, 1, 0), pixel(7, 8, 9)),
    [2], // bell
    [3, 0, 0, 0],
    be32(latin.length),
    [...latin].map((c) => c.charCodeAt(0)),
    update(2, rect(0, 0, 3, 1, -223), rect(2, 0, 1, 1, 0), pixel(10, 11, 12)),
  );
  const seen = await session(script);
  assert.equal(seen.reason, null); // the script simply ended
  assert.deepEqual(seen.resizes, ['2x2', '3x1']);
  assert.deepEqual([...seen.updates[0].fb], [1, 2, 3, 255, 4, 5, 6, 255, 0, 0, 0, 0, 0, 0, 0, 0]);
  assert.deepEqual([...seen.updates[1].fb], [1, 2, 3, 255, 4, 5, 6, 255, 0, 0, 0, 0, 7, 8, 9, 255]);
  assert.deepEqual([...seen.updates[2].fb], [0, 0, 0, 0, 0, 0, 0, 0, 10, 11, 12, 255]);
  assert.deepEqual(seen.updates[2].rects, [{ x: 2, y: 0, width: 1, height: 1, encoding: 0 }]);
  assert.equal(seen.bells, 1);
  assert.deepEqual(seen.clipboard, [latin]);
  assert.equal(seen.client.frames, 3);
  assert.equal(seen.client.bytes, script.length);
});

test('rfb client takes the extended clipboard: capabilities answered, provided UTF-8 text read', async () => {
  const text = 'z\u00fcrich \u20ac\r\nline';
  const utf8 = new TextEncoder().encode(text + '\0');
  const packed = zlib.deflateSync(u8(be32(utf8.length), [...utf8]));
  const caps = [3, 0, 0, 0, ...be32(-8 >>> 0), ...be32((1 << 24) | (1 << 28) | 1), ...be32(1 << 20)];
  const provide = [3, 0, 0, 0, ...be32(-(4 + packed.length) >>> 0), ...be32((1 << 28) | 1), ...packed];
  const seen = await session(u8(greeting(), caps, provide));
  assert.deepEqual(seen.clipboard, ['z\u00fcrich \u20ac\nline']);
  assert.deepEqual(seen.client.clipboardCaps, { text: true, provide: true, maxText: 1 << 20 });
  // Our capabilities: a cut-text message of 8 bytes: flags, then the size for text.
  const answer = seen.channel.written.find((m) => m[0] === 6);
  assert.deepEqual([...answer], [6, 0, 0, 0, ...be32(-8 >>> 0), ...be32((1 << 24) | (1 << 27) | (1 << 28) | 1), ...be32(4 << 20)]);
});

test('rfb client sends clipboard text as Latin-1 to a computer without the extended clipboard', async () => {
  const channel = scriptedChannel(greeting(), { hold: true });
  const client = new RfbClient(channel);
  await client.start();
  assert.equal(client.clipboardCaps, null);
  await client.clipboard('a\u00e9\u20ac');
  assert.deepEqual([...channel.written.at(-1)], [6, 0, 0, 0, 0, 0, 0, 3, 0x61, 0xe9, 0x3f]);
  client.close();
});

// One deflate stream, each rectangle ended with a sync flush, as a server makes them.
async function syncFlushed(pieces) {
  const deflater = zlib.createDeflate({ level: 1 });
  let pending = [];
  deflater.on('data', (d) => pending.push(d));
  const out = [];
  for (const p of pieces) {
    deflater.write(Buffer.from(p));
    await new Promise((resolve) => deflater.flush(zlib.constants.Z_SYNC_FLUSH, resolve));
    out.push(new Uint8Array(Buffer.concat(pending)));
    pending = [];
  }
  deflater.close();
  return out;
}

function pseudoRandomRects(sizes) {
  let seed = 7;
  return sizes.map((size) => {
    const p = new Uint8Array(size);
    for (let i = 0; i < size; ++i) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      // Runs and noise, so both matches reaching into earlier rectangles and literals occur.
      p[i] = i % 97 < 40 ? (i >> 3) & 0xff : seed >>> 24;
    }
    return p;
  });
}

test('ZlibStream inflates 300 rectangles of one stream, each to exactly its bytes', async () => {
  const sizes = Array.from({ length: 300 }, (_, i) => 4 * (1 + ((i * 577) % 4096)));
  const plain = pseudoRandomRects(sizes);
  const packed = await syncFlushed(plain);
  const z = new ZlibStream();
  for (let i = 0; i < sizes.length; ++i) {
    const out = await z.inflate(packed[i], sizes[i]);
    assert.equal(out.length, sizes[i]);
    assert.ok(Buffer.from(out).equals(Buffer.from(plain[i])), `rectangle ${i}`);
  }
  z.close();
});

test('rfb client decodes zlib rectangles across updates on one stream, and refuses one that inflates too far', async () => {
  // 3 × 2 screen: rows of one stream, then a rectangle whose data inflates to twice its size.
  const rows = [u8(pixel(1, 1, 1), pixel(2, 2, 2), pixel(3, 3, 3)), u8(pixel(4, 4, 4), pixel(5, 5, 5), pixel(6, 6, 6))];
  const packed = await syncFlushed([...rows, u8(pixel(9, 9, 9), pixel(9, 9, 9))]);
  const script = u8(
    greeting(3, 2),
    update(1, rect(0, 0, 3, 1, 6), be32(packed[0].length), packed[0]),
    update(1, rect(0, 1, 3, 1, 6), be32(packed[1].length), packed[1]),
    // 8 bytes of pixels sent for a 1 × 1 rectangle
    update(1, rect(0, 0, 1, 1, 6), be32(packed[2].length), packed[2]),
  );
  const seen = await session(script);
  assert.equal(seen.updates.length, 2);
  assert.deepEqual([...seen.updates[1].fb], [...rows[0], ...rows[1]].map((v, i) => (i % 4 === 3 ? 255 : v)));
  assert.match(seen.reason ?? '', /more pixels than its rectangle holds/);
});

test('rfb client input messages: pointer clamped to the screen, wheel press and release, keys', async () => {
  const channel = scriptedChannel(new Uint8Array(0));
  const client = new RfbClient(channel);
  client.width = 100;
  client.height = 50;
  client.pointer(-5, 70.6, 1 | 4);
  client.wheel(10, 10, 1, 0, 1);
  client.key(0xffe1, true);
  await client.key(0x01000100 + 0x20ac - 0x100, false);
  assert.deepEqual(
    channel.written.map((m) => [...m]),
    [
      [5, 5, 0, 0, 0, 49],
      [5, 17, 0, 10, 0, 10],
      [5, 1, 0, 10, 0, 10],
      [4, 1, 0, 0, 0, 0, 0xff, 0xe1],
      [4, 0, 0, 0, 0x01, 0x00, 0x20, 0xac],
    ],
  );
});
