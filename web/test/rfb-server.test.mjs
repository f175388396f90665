// The RFB client against rfb-testserver: every update leaves the client holding exactly one of
// the synthetic screen's frames, computed here independently; zlib over many rectangles on one
// stream; DesktopSize; input and clipboard reach the server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RfbClient, encodings } from '../src/proto/rfb.js';
import { connect, isFrame, startTestServer } from '../test-support/rfb-support.mjs';

function parseSize(text) {
  const [width, height] = text.split('x').map(Number);
  return { width, height };
}

/**
 * Connects to the server and checks every update: afterwards the framebuffer must equal frame
 * n of the scenario for some n no earlier than the last one matched (frames only move on).
 * Runs until `enough(stats)` says so; returns the stats.
 */
async function watch(server, scenario, base, enough, options = {}) {
  const channel = await connect(server.port);
  const stats = { updates: 0, rects: 0, zlibRects: 0, rawRects: 0, resizes: [], frames: [], partial: 0 };
  let lastFrame = 0;
  let failure = null;
  let finished = false;
  let settle;
  const done = new Promise((resolve) => {
    settle = resolve;
  });
  const finish = () => {
    finished = true;
    settle();
  };
  const client = new RfbClient(
    channel,
    {
      onResize(width, height) {
        stats.resizes.push(`${width}x${height}`);
      },
      onUpdate(rects, framebuffer) {
        if (finished) return;
        stats.updates += 1;
        for (const r of rects) {
          stats.rects += 1;
          if (r.encoding === encodings.zlib) stats.zlibRects += 1;
          if (r.encoding === encodings.raw) stats.rawRects += 1;
          if (r.width * r.height < client.width * client.height) stats.partial += 1;
        }
        // The server runs ahead of us by however long we took: look a generous way forward.
        let matched = -1;
        for (let n = lastFrame; n < lastFrame + 400 && matched < 0; ++n) {
          if (isFrame(scenario, base, n, framebuffer, client.width, client.height)) matched = n;
        }
        if (matched < 0) {
          failure = new Error(`update ${stats.updates} matches no frame from ${lastFrame} on`);
          finish();
          return;
        }
        lastFrame = matched;
        stats.frames.push(matched);
        if (enough(stats)) finish();
      },
      onClose(reason) {
        if (!finished) failure = new Error(`session closed: ${reason}`);
        finish();
      },
    },
    options,
  );
  const init = await client.start();
  assert.equal(init.name, 'rfb-testserver');
  assert.deepEqual({ width: init.width, height: init.height }, base);
  await done;
  client.close();
  if (failure) throw failure;
  stats.bytes = client.bytes;
  stats.frameCount = client.frames;
  return stats;
}

const scenarios = [
  // scenario, size, updates to see; each leaves the client on an exact frame
  { scenario: 'typing', size: '1920x1080', updates: 12 },
  { scenario: 'scroll', size: '1280x900', updates: 10 },
  { scenario: 'video', size: '1280x720', updates: 8 },
  { scenario: 'fullscreen', size: '800x600', updates: 4 },
];

for (const { scenario, size, updates } of scenarios) {
  test(`rfb client holds exact frames: ${scenario} ${size}, zlib on one stream`, { timeout: 60000 }, async () => {
    const base = parseSize(size);
    const server = await startTestServer(['--scenario', scenario, '--size', size]);
    try {
      const stats = await watch(server, scenario, base, (s) => s.updates >= updates);
      assert.ok(stats.zlibRects >= updates, `zlib rectangles: ${stats.zlibRects}`);
      assert.equal(stats.rawRects, 0);
      assert.equal(stats.frameCount, stats.updates);
      // Frames moved on: the decoder followed changes, not one picture.
      assert.ok(stats.frames.at(-1) > stats.frames[0], `frames ${stats.frames}`);
      if (scenario !== 'fullscreen') assert.ok(stats.partial > 0, 'some updates carried changed tiles only');
    } finally {
      await server.stop();
    }
  });
}

test('rfb client: zlib across many rectangles keeps one inflate stream (scroll, 200 rectangles)', { timeout: 90000 }, async () => {
  const base = { width: 1280, height: 900 };
  const server = await startTestServer(['--scenario', 'scroll', '--size', '1280x900']);
  try {
    const stats = await watch(server, 'scroll', base, (s) => s.zlibRects >= 200);
    assert.ok(stats.zlibRects >= 200);
  } finally {
    await server.stop();
  }
});

test('rfb client: raw rectangles when zlib is not asked for', { timeout: 60000 }, async () => {
  const base = { width: 1024, height: 768 };
  const server = await startTestServer(['--scenario', 'typing', '--size', '1024x768']);
  try {
    const stats = await watch(server, 'typing', base, (s) => s.updates >= 6, { zlib: false });
    assert.equal(stats.zlibRects, 0);
    assert.ok(stats.rawRects >= 6);
  } finally {
    await server.stop();
  }
});

test('rfb client follows DesktopSize both ways (resize scenario)', { timeout: 60000 }, async () => {
  const base = { width: 1024, height: 768 };
  const server = await startTestServer(['--scenario', 'resize', '--size', '1024x768']);
  try {
    const stats = await watch(server, 'resize', base, (s) => s.resizes.filter((r) => r === '1024x768').length >= 2);
    // ServerInit's size, the other size, and back; each followed by an exact frame.
    assert.deepEqual(stats.resizes.slice(0, 3), ['1024x768', '1440x900', '1024x768']);
  } finally {
    await server.stop();
  }
});

test('rfb client input reaches the server: pointer, wheel, keys, clipboard as UTF-8', { timeout: 30000 }, async () => {
  const server = await startTestServer(['--scenario', 'idle', '--size', '640x480']);
  try {
    const channel = await connect(server.port);
    let firstUpdate;
    const updated = new Promise((resolve) => {
      firstUpdate = resolve;
    });
    const client = new RfbClient(channel, { onUpdate: () => firstUpdate() });
    await client.start();
    await updated; // the server's clipboard capabilities come before its first update
    assert.ok(client.clipboardCaps?.provide && client.clipboardCaps.text);
    const cases = [
      [() => client.pointer(10, 20, 1), 'pointer 10 20 buttons 1'],
      [() => client.pointer(5000, 5000, 0), 'pointer 639 479 buttons 0'],
      [() => client.wheel(30, 40, 0, 0, -1), 'pointer 30 40 buttons 8'],
      [() => client.wheel(30, 40, 0, 1, 0), 'pointer 30 40 buttons 64'],
      [() => client.key(0xff0d, true), 'key 0xff0d down'],
      [() => client.key(0x010020ac, false), 'key 0x10020ac up'],
      // "héllo €" is 10 bytes of UTF-8; as Latin-1 the euro sign would not survive.
      [() => client.clipboard('héllo €'), 'clipboard 10 bytes'],
    ];
    for (const [act, line] of cases) {
      await act();
      await server.waitFor((l) => l.endsWith(line));
    }
    client.close();
  } finally {
    await server.stop();
  }
});
