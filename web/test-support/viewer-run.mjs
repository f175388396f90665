// The page's viewer side, run under Node for the C++ tests that meet it with the agent's own
// library through the development relay. One line per step on standard output:
//   node viewer-run.mjs invite SITE INVITE_ID VIEWER_KEY
//     → "check: ddd ddd", "allowed", "got: TEXT" (the agent's first 20 bytes, then it sends
//       "hello from the page"), "ended: REASON"
//   node viewer-run.mjs connect SITE TOKEN HOST_ID PASSWORD
//     → "check: ddd ddd", "got: TEXT" (6 bytes), or "error: SENTENCE"
import { connectInstalled } from '../src/proto/unattended.js';
import { connectViewer, waitForAllow, waitForPartner } from '../src/proto/relay.js';
import { nodeSocketFactory } from './node-websocket.mjs';

const say = (line) => {
  process.stdout.write(`${line}\n`);
  if (process.env.QM_DEBUG) process.stderr.write(`viewer-run: ${line}\n`);
};
const text = (bytes) => new TextDecoder().decode(bytes);

async function invite(site, id, viewerKey) {
  const link = await connectViewer({ site, invite: { id, viewerKey }, socketFactory: nodeSocketFactory() });
  await waitForPartner(link);
  say(`check: ${await link.secureAsViewer()}`);
  await waitForAllow(link);
  say('allowed');
  const channel = link.channel();
  say(`got: ${text(await channel.read(20))}`);
  await channel.write(new TextEncoder().encode('hello from the page'));
  say(`ended: ${(await channel.ended).reason}`);
}

async function connect(site, token, hostId, password) {
  const link = await connectInstalled({
    site,
    hostId,
    password,
    viewerName: 'Helper',
    action: 'screen',
    // As the native viewer signs in; a page uses a connect ticket instead.
    socketFactory: nodeSocketFactory({ Authorization: `Bearer ${token}` }),
  });
  say(`check: ${link.checkCode}`);
  say(`got: ${text(await link.channel().read(6))}`);
  link.close();
}

const [mode, ...args] = process.argv.slice(2);
try {
  if (mode === 'invite') await invite(...args);
  else if (mode === 'connect') await connect(...args);
  else throw new Error(`unknown mode ${mode}`);
  process.exit(0);
} catch (error) {
  say(`error: ${error.message}`);
  process.exit(1);
}
