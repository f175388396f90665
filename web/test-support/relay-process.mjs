// The development relay for a test: built/relay/quillmarch-relay on a free loopback port with
// one helper account, started by the test and ended by it (SIGTERM to the process it started).
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const TOKEN = 'device-token-of-helper-for-the-page';
export const EMAIL = 'helper@example.com';

/** The relay program: $QUILLMARCH_RELAY, else the worktree's build. */
export function relayProgram() {
  const given = process.env.QUILLMARCH_RELAY;
  if (given) return given;
  return fileURLToPath(new URL('../../build/relay/quillmarch-relay', import.meta.url));
}

export function haveRelay() {
  return existsSync(relayProgram());
}

/** Starts the relay; resolves with {site, stop()}. */
export async function startRelay() {
  const folder = mkdtempSync(join(tmpdir(), 'qm-web-relay-'));
  const accounts = join(folder, 'accounts.json');
  writeFileSync(accounts, JSON.stringify({ accounts: [{ token: TOKEN, name: 'Helper', email: EMAIL, provider: 'local' }] }), {
    mode: 0o600,
  });
  const child = spawn(relayProgram(), ['--listen', '127.0.0.1:0', '--accounts', accounts], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let errors = '';
  child.stderr.on('data', (d) => {
    if (errors.length < 65536) errors += d;
  });
  const site = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`the relay did not start: ${errors}`)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      const match = /listening on (\S+)/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve(`http://${match[1]}`);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the relay ended (${code}): ${errors}`));
    });
  });
  child.stdout.resume();
  return {
    site,
    async stop() {
      if (child.exitCode === null) {
        const gone = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await gone;
      }
      rmSync(folder, { recursive: true, force: true });
    },
  };
}
