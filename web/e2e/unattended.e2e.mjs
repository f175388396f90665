// Unattended access from the page: the install offer through the agent program on a private
// Xvfb (the person presses "Allow & Install"), then the installed daemon and screen helper,
// and the page connecting to the saved computer: a wrong password gets the gate's sentence,
// the right one shows the desktop in the canvas pixel for pixel.
//
// The system is a temporary root folder (QUILLMARCH_ROOT): systemctl and pkill there only
// record their calls, and pkexec is a script that asks nothing and runs its command with the
// root moved there. Nothing of the machine's own services or login state is touched.
//
//   node e2e/unattended.e2e.mjs --relay PATH --agent PATH --person PATH(x11-person)
import test from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { chmodSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import * as h from './harness.mjs';

const opts = h.args();
const TOKEN = 'helper-token';
const PASSWORD = 'correct horse battery';
const notRoot = process.getuid() !== 0 && 'the installer and the daemon run as root, and so must this test';
const SKIP = (!opts.relay || !opts.agent || !opts.person) ? 'needs --relay, --agent and --person' : notRoot;

function script(path, text) {
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, text);
  chmodSync(path, 0o755);
}

// logind's state as a daemon with root folder `root` reads it: the active session of seat0 is
// a login-window session of this user, and process `pid` is in it.
function putOnConsole(root, pid) {
  const uid = process.getuid();
  mkdirSync(join(root, 'run/systemd/seats'), { recursive: true });
  mkdirSync(join(root, 'run/systemd/sessions'), { recursive: true });
  writeFileSync(join(root, 'run/systemd/seats/seat0'), `ACTIVE=c1\nACTIVE_UID=${uid}\n`);
  writeFileSync(join(root, 'run/systemd/sessions/c1'), `UID=${uid}\nSEAT=seat0\nTYPE=wayland\nCLASS=greeter\n`);
  mkdirSync(join(root, 'proc', String(pid)), { recursive: true });
  writeFileSync(join(root, 'proc', String(pid), 'cgroup'), `0::/user.slice/user-${uid}.slice/session-c1.scope\n`);
}

// Connects from Computers to the first saved computer with `password`; resolves with the
// problem the page shows, or null once a session has started.
async function connect(page, password) {
  await page.click('#nav-computers');
  await page.waitForSelector('#computer-list li button');
  await page.click('#computer-list li button');
  await page.$eval('#connect-password', (e) => { e.value = ''; });
  await page.type('#connect-password', password);
  await page.click('#connect-go');
  await page.waitForFunction(() => !document.getElementById('problem').hidden ||
    (window.quillmarchSession && window.quillmarchSession.frames > 0), { timeout: 30000 });
  const problem = await page.$eval('#problem', (e) => (e.hidden ? null : e.textContent));
  return problem;
}

test('the install offer from the page, then the saved computer with its password', { skip: SKIP }, async (t) => {
  const dir = h.tempDir('web-unattended');
  const closing = [];
  t.after(async () => {
    for (const close of closing.reverse()) await close();
    await h.stopAll();
    h.cleanup(dir);
  });
  const root = join(dir, 'root');
  const commands = join(dir, 'commands');
  for (const tool of ['systemctl', 'pkill']) script(join(root, 'usr/bin', tool), `#!/bin/sh\necho "${tool} $*" >> '${commands}'\n`);
  mkdirSync(join(root, 'run/systemd/seats'), { recursive: true });
  mkdirSync(join(root, 'run/systemd/sessions'), { recursive: true });
  writeFileSync(join(root, 'run/systemd/seats/seat0'), 'ACTIVE=4\nACTIVE_UID=1000\n');
  writeFileSync(join(root, 'run/systemd/sessions/4'), 'UID=1000\nCLASS=user\n');
  script(join(dir, 'bin/pkexec'), `#!/bin/sh\nexec env QUILLMARCH_ROOT='${root}' "$@"\n`);
  mkdirSync(join(dir, 'tmp'));
  mkdirSync(join(dir, 'home/config'), { recursive: true });

  const x = await h.xvfb('1280x800x24');
  const relay = await h.relay(opts.relay, dir, TOKEN);
  const origin = relay.site;
  const environment = {
    ...process.env, DISPLAY: x.display, QUILLMARCH_SITE: relay.site, HOME: join(dir, 'home'),
    XDG_CONFIG_HOME: join(dir, 'home/config'), QT_QPA_PLATFORM: 'xcb', QUILLMARCH_LOG_STDERR: '1',
    PATH: `${join(dir, 'bin')}:${process.env.PATH}`, TMPDIR: join(dir, 'tmp'),
  };
  const chromium = await h.browser(join(dir, 'profile'));
  closing.push(() => chromium.close());
  const page = await chromium.newPage();
  // Wider than the desktop, so that the computer sends it unscaled.
  await page.setViewport({ width: 1600, height: 1000 });
  page.on('pageerror', (e) => console.log(`# page error: ${e.message}`));
  await h.signIn(page, origin, TOKEN);

  let px = 0, py = 0;
  await t.test('the person allows and installs; the page saves the computer', async () => {
    await page.click('#purpose-install');
    await page.type('#install-password', PASSWORD);
    await page.type('#install-password2', PASSWORD);
    const made = await h.makeInvite(page);
    h.run(opts.agent, [`quillmarch:?join=${made.linkId}`], { env: environment });
    await page.waitForSelector('#check:not([hidden])', { timeout: 60000 });
    const press = h.run(opts.person, ['--display', x.display, 'press', 'allow', '--timeout', '60']);
    [, px, py] = (await press.waitLine(/^pressed /, 65000)).split(' ').map(Number);
    await page.waitForSelector('#view-ended:not([hidden])', { timeout: 60000 }).catch(async (e) => {
      throw new Error(`${e.message}; the page shows ${JSON.stringify(await h.shown(page))}`);
    });
    const sentence = await page.$eval('#ended-reason', (e) => e.textContent);
    assert.match(sentence, /^Unattended access is set up: .+ is saved under Computers\.$/);
    const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('quillmarch.computers')).computers);
    assert.equal(saved.length, 1);
    const installed = JSON.parse(readFileSync(join(root, 'var/lib/quillmarch-agent/agent.json'), 'utf8'));
    assert.equal(saved[0].id, installed.hostId);
    assert.equal(saved[0].site, origin);
    assert.ok(!JSON.stringify(saved).includes(PASSWORD), 'the password is kept in the page');
    // The program installs for the built-in site; this installation is to use the test's relay,
    // as a deployment's own build would.
    installed.site = relay.site;
    writeFileSync(join(root, 'var/lib/quillmarch-agent/agent.json'), JSON.stringify(installed, null, 2));
  });

  // The installed services, started here since the recording systemctl starts nothing. The
  // screen helper runs as this test's user, so no other user may be on the console.
  rmSync(join(root, 'run/systemd'), { recursive: true, force: true });
  const serviceEnvironment = { ...environment, QUILLMARCH_ROOT: root };
  const installed = join(root, 'opt/quillmarch-agent/quillmarch-agent');
  h.run(installed, ['--daemon'], { env: serviceEnvironment });
  const helper = h.run(installed, ['--screen'], { env: serviceEnvironment });
  putOnConsole(root, helper.pid);

  await t.test('a wrong password gets the gate\'s sentence', async () => {
    // Until the daemon is at the relay and the helper has said hello, the computer is offline
    // or its screen unavailable; the gate's answer comes after.
    let problem = null;
    for (let attempt = 0; attempt < 60; ++attempt) {
      problem = await connect(page, 'not the password');
      if (problem && problem.includes('password')) break;
      await new Promise((r) => setTimeout(r, 500));
    }
    let log = '';
    try { log = readFileSync(join(root, 'var/log/quillmarch-agent.log'), 'utf8'); } catch { /* none yet */ }
    assert.equal(problem, 'Wrong password for this computer.', log);
  });

  await t.test('the right password shows the desktop in the canvas', async () => {
    assert.equal(await connect(page, PASSWORD), null);
    assert.equal(await page.evaluate(() => window.quillmarchSession.width), 1280);
    const differing = await h.differingFromScreen(page, opts.person, x.display, dir, px, py);
    assert.equal(differing, 0, `${differing} pixels differ`);
  });
});
