// The page's end-to-end encryption: the same bytes as Node's crypto module computes (the
// script the C++ cross-check holds to the agent's library), the handshake with an agent end
// written on Node's crypto module, and the refusals: a broken commitment, the older handshake
// without one, a key off the curve, a tampered, reordered or replayed record.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { compute } from '../test-support/crosscheck-web.mjs';
import { SENTENCES, hostId, hostSecret } from '../src/proto/e2e.js';
import { RelayLink } from '../src/proto/relay.js';
import { AgentEnd, socketPair } from '../test-support/agent-end.mjs';

const NODE_SCRIPT = fileURLToPath(new URL('../../tests/e2e/crosscheck.mjs', import.meta.url));
const digest = (text) => createHash('sha256').update(text).digest('hex');

test('known answers: the page computes what Node crypto computes (commitment, keys, check number, record, host ID, proofs)', async () => {
  // Inputs other than the C++ cross-check's (which runs crosscheck-web.mjs on its own ones).
  const input = {
    label: 'QMShare-1',
    hostLabel: 'QMHost-v1:',
    proofPrefix: 'QMProof-v1:',
    commitLabel: 'QMCommit-1',
    viewerPrivate: digest('viewer'),
    agentPrivate: digest('agent'),
    staticPrivate: digest('static'),
    sealKey: digest('seal'),
    counter: '18446744073709551614',
    kind: 1,
    payload: Buffer.from('{"type":"allow"}').toString('hex'),
    proofKey: digest('proof'),
    agentNonce: 'bm9uY2Ugb2YgdGhlIGFnZW50',
    viewerNonce: 'dGhlIHZpZXdlcidzIG5vbmNl',
    handshakeNonces: digest('agent nonce') + digest('viewer nonce'),
  };
  const folder = mkdtempSync(join(tmpdir(), 'qm-proto-'));
  try {
    writeFileSync(join(folder, 'input.json'), JSON.stringify(input));
    const node = JSON.parse(execFileSync(process.execPath, [NODE_SCRIPT, join(folder, 'input.json')], { encoding: 'utf8' }));
    assert.deepEqual(await compute(input), node);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});

const STATIC = digest('the installed computer');

/** A viewer link and an agent end over an in-memory socket pair. */
async function pair(faults = {}, tap) {
  const [a, b] = socketPair(tap);
  const link = new RelayLink(a, 'relay.test');
  const agent = new AgentEnd(b, faults);
  await link.opened;
  return { link, agent, a, b };
}

async function installedId() {
  const { createECDH } = await import('node:crypto');
  const ecdh = createECDH('prime256v1');
  ecdh.setPrivateKey(Buffer.from(STATIC, 'hex'));
  return { id: await hostId(await hostSecret(ecdh.getPublicKey())), pub: ecdh.getPublicKey() };
}

test('the handshake agrees with the agent end: the same check number, sealed messages and bytes both ways', async (t) => {
  const installed = await installedId();
  const cases = [
    { name: 'an invite', options: {}, faults: {} },
    { name: 'an installed computer', options: { expectedHostId: installed.id }, faults: { staticPrivate: STATIC } },
    {
      name: 'an installed computer with its saved static key',
      options: { expectedHostId: installed.id, expectedStaticKey: new Uint8Array(installed.pub) },
      faults: { staticPrivate: STATIC },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { link, agent } = await pair(c.faults);
      const [viewerCode, agentCode] = await Promise.all([link.secureAsViewer(c.options), agent.secure()]);
      assert.match(viewerCode, /^[0-9]{3} [0-9]{3}$/);
      assert.equal(viewerCode, agentCode);
      agent.sendSealedJson({ type: 'allow' });
      assert.deepEqual(await link.readMessage(), { type: 'allow' });
      const channel = link.channel();
      const big = Uint8Array.from({ length: 1048576 + 3000 }, (_, i) => (i * 7) & 0xff);
      await channel.write(Uint8Array.of(1, 2, 3));
      await channel.write(big);
      assert.deepEqual(await agent.open(), { kind: 2, payload: Buffer.from([1, 2, 3]) });
      // More than a record holds goes in two records, in order.
      const first = await agent.open();
      const second = await agent.open();
      assert.equal(first.payload.length, 1048576);
      assert.deepEqual(new Uint8Array(Buffer.concat([first.payload, second.payload])), big);
      agent.sendPayload(Buffer.from('RFB 003.008\n'));
      agent.sendPayload(Buffer.from([9, 8]));
      assert.equal(Buffer.from(await channel.read(12)).toString(), 'RFB 003.008\n');
      assert.deepEqual(await channel.read(2), Uint8Array.of(9, 8));
      await link.send({ type: 'bye' });
      assert.deepEqual(await agent.openJson(), { type: 'bye' });
      link.close();
    });
  }
});

test('the handshake refuses what the agent never sends', async (t) => {
  const installed = await installedId();
  const cases = [
    { name: 'a broken commitment', faults: { revealOther: true }, want: SENTENCES.commitBroken },
    { name: 'the older handshake without a commitment', faults: { noCommit: true }, want: SENTENCES.viewerOutOfDate },
    {
      name: 'the older handshake from an installed computer',
      faults: { noCommit: true, staticPrivate: STATIC },
      options: { expectedHostId: installed.id },
      want: SENTENCES.installedOutOfDate,
    },
    { name: 'a key that is no point on the curve', faults: { badKey: true }, want: SENTENCES.keyUnreadable },
    { name: 'another message instead of the reveal', faults: { notReveal: true }, want: SENTENCES.unexpected },
    {
      name: 'another computer than the saved one',
      faults: { staticPrivate: STATIC, otherStatic: true },
      options: { expectedHostId: installed.id },
      want: SENTENCES.notTheComputer,
    },
    {
      name: 'the saved computer without its static key',
      faults: {},
      options: { expectedHostId: installed.id },
      want: SENTENCES.notTheComputer,
    },
    { name: 'silence (an invite)', faults: { silent: true }, options: { helloTimeoutMs: 30 }, want: SENTENCES.helloOutOfDate },
    {
      name: 'silence (an installed computer)',
      faults: { silent: true },
      options: { helloTimeoutMs: 30, expectedHostId: installed.id },
      want: SENTENCES.stoppedResponding,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { link, agent } = await pair(c.faults);
      const agentSide = agent.secure().catch(() => null);
      await assert.rejects(link.secureAsViewer(c.options ?? {}), (error) => {
        assert.equal(error.message, c.want);
        return true;
      });
      assert.equal(link.secured, false, 'nothing is sealed after a refused handshake');
      link.close();
      await agentSide;
    });
  }
});

test('an installed computer whose relay session ends in the handshake is reported as gone', async () => {
  const installed = await installedId();
  const { link, b } = await pair({ silent: true });
  const attempt = link.secureAsViewer({ expectedHostId: installed.id });
  setTimeout(() => b.close(1000, 'The session ended.'), 10);
  await assert.rejects(attempt, { message: SENTENCES.disconnectedInHandshake, computerUnavailable: true });
});

test('sealed records that were changed, reordered or replayed end the link', async (t) => {
  const cases = [
    { name: 'a flipped bit', send: (agent) => [flip(agent.seal(2, Buffer.from('hello')))] },
    { name: 'a cut tag', send: (agent) => [agent.seal(2, Buffer.from('hello')).subarray(0, 20)] },
    { name: 'only a tag', send: (agent) => [agent.seal(2, Buffer.alloc(0)).subarray(0, 16)] },
    {
      name: 'two records in the wrong order',
      send: (agent) => {
        const one = agent.seal(2, Buffer.from('one'));
        const two = agent.seal(2, Buffer.from('two'));
        return [two, one];
      },
    },
    {
      name: 'a record played twice',
      send: (agent) => {
        const one = agent.seal(2, Buffer.from('one'));
        return [one, one];
      },
      good: 1,
    },
    { name: 'a JSON record where session bytes belong', send: (agent) => [agent.seal(1, Buffer.from('{}'))] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { link, agent, b } = await pair();
      await Promise.all([link.secureAsViewer(), agent.secure()]);
      const closed = new Promise((resolve) => {
        const previous = b.onclose;
        b.onclose = (event) => {
          previous?.(event);
          resolve(event.code);
        };
      });
      for (const record of c.send(agent)) b.send(record);
      const channel = link.channel();
      for (let i = 0; i < (c.good ?? 0); ++i) assert.ok(await channel.read(3));
      await assert.rejects(channel.read(1), { name: 'ChannelClosed' });
      assert.equal(await closed, 1000, 'the viewer closes the link');
      const ended = await channel.ended;
      assert.equal(ended.failed, true);
      if (c.name !== 'a JSON record where session bytes belong') assert.equal(ended.reason, SENTENCES.tampered);
    });
  }
});

test('a tampered sealed JSON message is refused with the tamper sentence', async () => {
  const { link, agent, b } = await pair();
  await Promise.all([link.secureAsViewer(), agent.secure()]);
  b.send(flip(agent.seal(1, Buffer.from('{"type":"allow"}'))));
  await assert.rejects(link.readMessage(), { message: SENTENCES.tampered });
});

function flip(record) {
  const out = Buffer.from(record);
  out[3] ^= 0x10;
  return out;
}

test('the channel gives exactly the bytes asked for, across and within records, and refuses absurd reads', async () => {
  const { link, agent, b } = await pair();
  await Promise.all([link.secureAsViewer(), agent.secure()]);
  const stream = Uint8Array.from({ length: 6000 }, (_, i) => (i * 31 + 7) & 0xff);
  let at = 0;
  for (const size of [1, 2, 0, 3, 4000, 1994]) {
    agent.sendPayload(stream.subarray(at, at + size));
    at += size;
  }
  const channel = link.channel();
  await assert.rejects(channel.read(256 * 1048576 + 1), RangeError);
  await assert.rejects(channel.read(-1), RangeError);
  const got = [];
  for (const size of [2, 3, 1, 0, 3000, 994, 2000]) got.push(...(await channel.read(size)));
  assert.deepEqual(Uint8Array.from(got), stream);
  assert.equal(channel.bytesIn, 6000);
  b.close(1000, 'The person stopped sharing.');
  await assert.rejects(channel.read(1), { name: 'ChannelClosed', message: 'The person stopped sharing.' });
  assert.deepEqual(await channel.ended, { reason: 'The person stopped sharing.', failed: false });
});

test('sends made at once leave sealed in the order they were made, however long each sealing takes', async () => {
  const { link, agent } = await pair();
  await Promise.all([link.secureAsViewer(), agent.secure()]);
  // A browser may finish a large encryption after a small one that began later.
  const seal = link.secure.seal.bind(link.secure);
  link.secure.seal = (kind, payload) =>
    seal(kind, payload).then((record) => new Promise((resolve) => setTimeout(() => resolve(record), payload.length > 1000 ? 15 : 0)));
  const channel = link.channel();
  const sizes = Array.from({ length: 40 }, (_, i) => (i % 7 === 0 ? 200000 + i : i + 1));
  const sends = sizes.map((size, i) =>
    i % 10 === 5 ? link.send({ type: 'note', i }) : channel.write(new Uint8Array(size).fill(i)),
  );
  await Promise.all(sends);
  for (const [i, size] of sizes.entries()) {
    const record = await agent.open(); // fails unless each record comes under the next counter
    if (i % 10 === 5) {
      assert.equal(record.kind, 1);
      assert.deepEqual(JSON.parse(record.payload), { type: 'note', i });
    } else {
      assert.equal(record.kind, 2);
      assert.equal(record.payload.length, size);
      assert.equal(record.payload[0], i);
    }
  }
});
