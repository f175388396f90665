// The page's protocol modules against the development relay (quillmarch-relay on loopback):
// an invite made with the helper's token, the person's agent joining with the code, pairing,
// the handshake through the relay, Allow or Decline, the session's bytes both ways; the install
// offer; an installed computer reached by its ID with the owner's password. The agent's and
// the installed computer's ends are written on Node's crypto module (support/agent-end.mjs),
// not on the page's modules.
import assert from 'node:assert/strict';
import { createECDH, createHmac, pbkdf2Sync, randomBytes } from 'node:crypto';
import { after, before, test } from 'node:test';
import { fromBase64, toBase64 } from '../src/proto/bytes.js';
import { hostId, hostSecret } from '../src/proto/e2e.js';
import { INSTALL_SENTENCES, install } from '../src/proto/install.js';
import {
  DECLINED,
  RelayError,
  connectViewer,
  createInvite,
  requestConnectTicket,
  waitForAllow,
  waitForPartner,
} from '../src/proto/relay.js';
import { ComputersStore } from '../src/proto/store.js';
import { UNATTENDED_SENTENCES, connectInstalled, uninstall } from '../src/proto/unattended.js';
import { AgentEnd, Frames } from '../test-support/agent-end.mjs';
import { NodeWebSocket, nodeSocketFactory } from '../test-support/node-websocket.mjs';
import { EMAIL, TOKEN, haveRelay, startRelay } from '../test-support/relay-process.mjs';

const skip = haveRelay() ? false : 'build quillmarch-relay first (ninja -C build quillmarch-relay) or set QUILLMARCH_RELAY';
let relay;
before(async () => {
  if (!skip) relay = await startRelay();
});
after(async () => {
  await relay?.stop();
});

const wsOf = (site) => site.replace(/^http/, 'ws');

async function readUntil(frames, type) {
  for (;;) {
    const message = await frames.json();
    if (message.type === type) return message;
  }
}

/** The person's agent joining an invite by its code. */
function agentJoins(code) {
  const socket = new NodeWebSocket(`${wsOf(relay.site)}/api/share/agent?code=${code}&name=Test%20Computer`);
  return { socket, frames: new Frames(socket) };
}

/** An invite, both ends paired and secured: the viewer's link and the agent's end. */
async function securedInvite(purpose) {
  const invite = await createInvite({ site: relay.site, token: TOKEN, name: 'Helper', purpose });
  assert.match(invite.code, /^[0-9]{9}$/);
  const link = await connectViewer({ site: relay.site, invite, socketFactory: nodeSocketFactory() });
  let waited = 0;
  const viewerPaired = waitForPartner(link, { onWaiting: () => ++waited });
  const person = agentJoins(invite.code);
  const paired = await readUntil(person.frames, 'paired');
  assert.equal(paired.email, EMAIL);
  assert.equal(paired.purpose, purpose);
  await viewerPaired;
  assert.ok(waited >= 1, 'the relay said "waiting" first');
  const agent = new AgentEnd(person.socket, { frames: person.frames });
  const [viewerCode, agentCode] = await Promise.all([link.secureAsViewer(), agent.secure()]);
  assert.equal(viewerCode, agentCode);
  return { link, agent, person };
}

test('an invite through the relay: paired, the same check number, Allow, the session bytes both ways', { skip }, async () => {
  const { link, agent } = await securedInvite(undefined);
  agent.sendSealedJson({ type: 'allow' });
  await waitForAllow(link);
  const channel = link.channel();
  await channel.write(new TextEncoder().encode('RFB 003.008\n'));
  const up = await agent.open();
  assert.equal(up.kind, 2);
  assert.equal(up.payload.toString(), 'RFB 003.008\n');
  const picture = randomBytes(3 * 1048576 + 17);
  for (let at = 0; at < picture.length; at += 1048576) agent.sendPayload(picture.subarray(at, at + 1048576));
  assert.deepEqual(Buffer.from(await channel.read(picture.length)), picture);
  assert.equal(channel.bytesIn, picture.length);
  agent.socket.close(1000, '');
  assert.equal((await channel.ended).failed, false);
});

test('a declined invite rejects with its sentence', { skip }, async () => {
  const { link, agent } = await securedInvite(undefined);
  agent.sendSealedJson({ type: 'decline' });
  await assert.rejects(waitForAllow(link), (e) => e.message === DECLINED && e.declined === true);
});

test('an invite that is no longer valid is refused with its sentence', { skip }, async () => {
  await assert.rejects(
    connectViewer({ site: relay.site, invite: { id: 'abcdefghij', viewerKey: 'nope' }, socketFactory: nodeSocketFactory() }),
    { message: "This invite isn't valid any more (it expired, or was used). Make a new one." },
  );
  await assert.rejects(createInvite({ site: relay.site, token: 'not-a-token', name: 'Helper' }), (e) => e.status === 401);
});

test('the install offer: the agent gets a verifier of the password, the page gets the computer to save', { skip }, async () => {
  const { link, agent } = await securedInvite('install');
  const statik = createECDH('prime256v1');
  const staticPub = statik.generateKeys();
  const id = await hostId(await hostSecret(staticPub));
  const password = 'correct horse battery';
  const installing = install(link, password);
  const offer = await agent.openJson();
  assert.equal(offer.type, 'install');
  assert.equal(offer.iterations, 210000);
  assert.equal(fromBase64(offer.salt).length, 16);
  const expected = pbkdf2Sync(password, Buffer.from(offer.salt, 'base64'), offer.iterations, 32, 'sha256');
  assert.equal(offer.key, expected.toString('base64'));
  assert.ok(!JSON.stringify(offer).includes(password));
  agent.sendSealedJson({ type: 'installed', id, static: staticPub.toString('base64'), name: 'Office PC', os: 'Debian 12' });
  const computer = await installing;
  assert.deepEqual(computer, { id, name: 'Office PC', os: 'Debian 12', staticKey: staticPub.toString('base64') });

  const items = new Map();
  const store = new ComputersStore({ getItem: (k) => items.get(k) ?? null, setItem: (k, v) => items.set(k, v) });
  store.add({ ...computer, site: relay.site, password });
  assert.ok(![...items.values()].join().includes(password), 'no password is ever saved');
  assert.deepEqual(store.find('Office PC'), { name: 'Office PC', id, site: relay.site, os: 'Debian 12', staticKey: computer.staticKey });
});

test('the install offer refused: declined, failed, an agent that proves another ID', { skip }, async (t) => {
  const cases = [
    { name: 'declined', answer: { type: 'decline' }, want: INSTALL_SENTENCES.declined },
    { name: 'failed', answer: { type: 'install-failed', reason: 'No room.' }, want: "The agent couldn't install itself: No room." },
    {
      name: 'another key',
      answer: { type: 'installed', id: 'a'.repeat(32), static: createECDH('prime256v1').generateKeys().toString('base64') },
      want: INSTALL_SENTENCES.outOfDate,
    },
    { name: 'too old', answer: { type: 'allow' }, want: INSTALL_SENTENCES.tooOld },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { link, agent } = await securedInvite('install');
      const installing = install(link, 'password1', { iterations: 10000 });
      await agent.openJson();
      agent.sendSealedJson(c.answer);
      await assert.rejects(installing, { message: c.want });
      link.close();
    });
  }
});

/** An installed computer's host link and the owner's gate, on Node's crypto module. */
async function installedComputer({ password, wrongProof = false }) {
  const statik = createECDH('prime256v1');
  const staticPub = statik.generateKeys();
  const secret = await hostSecret(staticPub);
  const id = await hostId(secret);
  const socket = new NodeWebSocket(`${wsOf(relay.site)}/api/share/host?id=${id}&name=Office`, {
    headers: { Authorization: `Agent ${secret}` },
  });
  const frames = new Frames(socket);
  assert.equal((await frames.json()).type, 'waiting');
  const salt = randomBytes(16);
  const iterations = 10000;
  const serve = async () => {
    const paired = await readUntil(frames, 'paired');
    const agent = new AgentEnd(socket, { frames, staticPrivate: statik.getPrivateKey('hex') });
    await agent.secure();
    const nonce = randomBytes(16).toString('base64');
    agent.sendSealedJson({ type: 'challenge', salt: salt.toString('base64'), iterations, nonce });
    const answer = await agent.openJson();
    const key = pbkdf2Sync(password, salt, iterations, 32, 'sha256');
    const mac = (role) => createHmac('sha256', key).update(`QMProof-v1:${role}\n${nonce}\n${answer.nonce}`).digest('base64');
    if (answer.mac !== mac('viewer')) {
      agent.sendSealedJson({ type: 'denied', reason: 'Wrong password for this computer.' });
    } else {
      const type = answer.action === 'uninstall' ? 'uninstalled' : 'allow';
      agent.sendSealedJson({ type, mac: wrongProof ? mac('viewer') : mac('agent') });
    }
    return { paired, answer, agent };
  };
  return { id, staticKey: staticPub.toString('base64'), serving: serve(), socket };
}

const asHelper = nodeSocketFactory({ Authorization: `Bearer ${TOKEN}` });

test('an installed computer: the owner is let in with the right password and the link is sealed', { skip }, async () => {
  const computer = await installedComputer({ password: 'the right one' });
  const link = await connectInstalled({
    site: relay.site,
    hostId: computer.id,
    staticKey: computer.staticKey,
    password: 'the right one',
    viewerName: 'Helper',
    action: 'screen',
    maxHeight: 1080,
    viewport: { width: 1280, height: 800 },
    socketFactory: asHelper,
  });
  const { paired, answer, agent } = await computer.serving;
  assert.equal(paired.email, EMAIL);
  assert.equal(answer.action, 'screen');
  assert.equal(answer.maxHeight, 1080);
  assert.deepEqual([answer.viewportWidth, answer.viewportHeight], [1280, 800]);
  assert.ok(link.secured);
  agent.sendPayload(Buffer.from('RFB 003.008\n'));
  assert.equal(Buffer.from(await link.channel().read(12)).toString(), 'RFB 003.008\n');
  link.close();
});

test('an installed computer refuses or fails to prove itself: the sentences the helper sees', { skip }, async (t) => {
  const cases = [
    { name: 'a wrong password', computer: { password: 'right' }, password: 'wrong', want: UNATTENDED_SENTENCES.wrongPassword },
    { name: 'a computer that cannot prove the password', computer: { password: 'right', wrongProof: true }, password: 'right', want: UNATTENDED_SENTENCES.noProof },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const computer = await installedComputer(c.computer);
      await assert.rejects(
        connectInstalled({ site: relay.site, hostId: computer.id, password: c.password, viewerName: 'Helper', action: 'screen', socketFactory: asHelper }),
        { message: c.want },
      );
      await computer.serving;
    });
  }
  await t.test('a saved static key another computer does not have', async () => {
    const computer = await installedComputer({ password: 'right' });
    const other = createECDH('prime256v1').generateKeys().toString('base64');
    await assert.rejects(
      connectInstalled({ site: relay.site, hostId: computer.id, staticKey: other, password: 'right', viewerName: 'Helper', action: 'screen', socketFactory: asHelper }),
      { message: UNATTENDED_SENTENCES.noProof },
    );
    computer.serving.catch(() => {});
    computer.socket.close();
  });
  await t.test('a computer that is not online', async () => {
    await assert.rejects(
      connectInstalled({ site: relay.site, hostId: 'b'.repeat(32), password: 'x', viewerName: 'Helper', action: 'screen', socketFactory: asHelper }),
      (e) => e.computerUnavailable === true && e.message === "This computer isn't online right now. Try again in a minute.",
    );
  });
  await t.test('a saved computer without a valid ID', async () => {
    await assert.rejects(connectInstalled({ site: relay.site, hostId: 'Office', password: 'x', viewerName: 'Helper', action: 'screen' }), {
      message: UNATTENDED_SENTENCES.noValidId,
    });
  });
});

test('remote removal asks the gate with the action "uninstall" and needs the computer\'s proof', { skip }, async () => {
  const computer = await installedComputer({ password: 'right' });
  await uninstall({ site: relay.site, hostId: computer.id, password: 'right', viewerName: 'Helper', socketFactory: asHelper });
  assert.equal((await computer.serving).answer.action, 'uninstall');
});

test('an installed computer reached as a page does: a connect ticket in the address, no Authorization header', { skip }, async (t) => {
  const getTicket = () => requestConnectTicket({ site: relay.site, token: TOKEN });
  try {
    await getTicket();
  } catch (error) {
    if (error instanceof RelayError && error.status === 404) return t.skip('this relay makes no connect tickets');
    throw error;
  }
  const computer = await installedComputer({ password: 'right' });
  const link = await connectInstalled({
    site: relay.site,
    hostId: computer.id,
    password: 'right',
    viewerName: 'Helper',
    action: 'screen',
    getTicket,
    socketFactory: nodeSocketFactory(),
  });
  assert.equal((await computer.serving).paired.email, EMAIL);
  assert.ok(link.secured);
  link.close();
  // Without a ticket or a token the relay does not let the page in.
  await assert.rejects(
    connectInstalled({ site: relay.site, hostId: computer.id, password: 'right', viewerName: 'Helper', action: 'screen', socketFactory: nodeSocketFactory() }),
    (e) => e.status === 401 && e.message === 'Sign in to your Quillmarch account to connect (Settings → Account).',
  );
});
