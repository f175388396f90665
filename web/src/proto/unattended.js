/**
 * Reaching an installed computer with the owner's password: the relay link by computer ID
 * (with the helper's bearer token, or in the page a connect ticket), the handshake checked
 * against the saved ID and static key, then the computer's password challenge answered with a
 * proof (the password itself is never sent), and the computer's own proof checked before
 * anything is believed. Also remote removal ("uninstall").
 *
 * API:
 * - `proofKey(password, salt, iterations)` → non-extractable HMAC CryptoKey (PBKDF2-HMAC-SHA-256)
 * - `proof(key, role, agentNonce, viewerNonce)` → Base64 HMAC-SHA-256 of
 *   "QMProof-v1:" + role + "\n" + agentNonce + "\n" + viewerNonce (role "viewer" or "agent")
 * - `checkProof(key, role, agentNonce, viewerNonce, mac)` → boolean
 * - `connectInstalled({site, hostId, password, viewerName, action, staticKey?, maxHeight?,
 *   viewport?, getTicket?, socketFactory?, challengeTimeoutMs?, helloTimeoutMs?})` → a
 *   secured RelayLink (for "screen": the session's channel comes from `link.channel()`).
 *   Rejects with UnattendedError (message: the sentence the native viewer shows;
 *   `computerUnavailable` when the computer is offline or stopped answering).
 * - `uninstall(options)` → resolves once the computer has proved the password and accepted
 *   its removal; the caller then forgets it from the store.
 *
 * Wire (sealed JSON): computer → {"type":"challenge","salt":B64,"iterations":n,"nonce":text};
 * viewer → {"type":"proof","nonce":text,"action":"screen"|"uninstall","mac":B64
 * [,"maxHeight","viewportWidth","viewportHeight"]}; computer → {"type":"allow"|"uninstalled",
 * "mac":B64} or {"type":"denied","reason":text}.
 */
import { equalConstantTime, fromBase64, randomBytes, toBase64, utf8, wipe } from './bytes.js';
import { PROOF_PREFIX, isHostId } from './e2e.js';
import { CLOSE, RelayError, connect } from './relay.js';

export const UNATTENDED_SENTENCES = Object.freeze({
  noValidId: 'This saved computer has no valid computer ID. Remove it and add it again.',
  offline:
    "This computer isn't online right now: it's off or asleep, has no internet, or its Quillmarch Agent isn't running.",
  noProof: "The computer couldn't prove it is the one you set up. Nothing was shared.",
  refused: 'The computer refused the connection.',
  questionUnreadable: "The computer's question couldn't be read.",
  unexpectedAnswer: 'The computer answered something unexpected.',
  stoppedResponding:
    'The Quillmarch Agent stopped responding. The computer may be asleep or disconnected.',
  // The gate's own refusals arrive as the "denied" reason and are shown as they come; these
  // are the ones it sends today.
  wrongPassword: 'Wrong password for this computer.',
  lockedOut: 'Too many wrong passwords. Try again in 15 minutes.',
});

export class UnattendedError extends Error {
  constructor(sentence, computerUnavailable = false) {
    super(sentence);
    this.name = 'UnattendedError';
    this.computerUnavailable = computerUnavailable;
  }
}

const subtle = () => globalThis.crypto.subtle;

/** @returns {Promise<CryptoKey>} the password's verifier key, as an HMAC-SHA-256 key */
export async function proofKey(password, salt, iterations) {
  const secret = utf8(password);
  try {
    const base = await subtle().importKey('raw', secret, 'PBKDF2', false, ['deriveKey']);
    return await subtle().deriveKey(
      { name: 'PBKDF2', hash: 'SHA-256', salt, iterations },
      base,
      { name: 'HMAC', hash: 'SHA-256', length: 256 },
      false,
      ['sign'],
    );
  } finally {
    wipe(secret);
  }
}

/** @param {Uint8Array} raw 32 bytes @returns {Promise<CryptoKey>} an HMAC key of raw bytes */
export function proofKeyFromBytes(raw) {
  return subtle().importKey('raw', raw, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
}

async function proofCode(key, role, agentNonce, viewerNonce) {
  const message = utf8(`${PROOF_PREFIX}${role}\n${agentNonce}\n${viewerNonce}`);
  return new Uint8Array(await subtle().sign('HMAC', key, message));
}

/** @returns {Promise<string>} the Base64 proof of `role` */
export async function proof(key, role, agentNonce, viewerNonce) {
  return toBase64(await proofCode(key, role, agentNonce, viewerNonce));
}

/** Whether `mac` is the proof for these inputs; false for a missing, long or malformed one. */
export async function checkProof(key, role, agentNonce, viewerNonce, mac) {
  if (typeof mac !== 'string' || mac.length > 200) return false;
  const given = fromBase64(mac);
  if (!given || given.length !== 32) return false;
  return equalConstantTime(await proofCode(key, role, agentNonce, viewerNonce), given);
}

function denial(message) {
  return new UnattendedError(
    typeof message.reason === 'string' && message.reason !== '' ? message.reason : UNATTENDED_SENTENCES.refused,
  );
}

/** The computer's challenge within the time-out; "denied" rejects with its reason. */
async function readChallenge(link, timeoutMs) {
  let timer;
  let fired = false;
  const watchdog = new Promise((resolve) => {
    timer = setTimeout(() => {
      fired = true;
      link.close();
      resolve();
    }, timeoutMs);
  });
  try {
    for (;;) {
      const message = await Promise.race([link.readMessage(), watchdog]).catch((error) => {
        if (fired) return undefined;
        throw error;
      });
      if (fired) throw new UnattendedError(UNATTENDED_SENTENCES.stoppedResponding, true);
      if (message.type === 'denied') throw denial(message);
      if (message.type === 'challenge') return message;
    }
  } finally {
    clearTimeout(timer);
  }
}

const VALID_HEIGHT = (h) => Number.isInteger(h) && h >= 1 && h <= 16384;

/** After pairing: the handshake, the challenge and the answer. */
async function exchange(link, options) {
  for (;;) {
    const message = await link.readMessage();
    if (message.type === 'paired') break;
  }
  const staticKey = options.staticKey ? fromBase64(options.staticKey) : null;
  await link.secureAsViewer({
    expectedHostId: options.hostId,
    expectedStaticKey: staticKey && staticKey.length === 65 ? staticKey : undefined,
    helloTimeoutMs: options.helloTimeoutMs,
  });
  const challenge = await readChallenge(link, options.challengeTimeoutMs ?? 60000);
  const salt = typeof challenge.salt === 'string' ? fromBase64(challenge.salt) : null;
  const { iterations, nonce } = challenge;
  if (
    !salt ||
    !Number.isInteger(iterations) ||
    iterations < 10000 ||
    iterations > 10000000 ||
    typeof nonce !== 'string' ||
    nonce.length < 16 ||
    nonce.length > 64
  ) {
    throw new UnattendedError(UNATTENDED_SENTENCES.questionUnreadable);
  }
  const key = await proofKey(options.password, salt, iterations);
  const viewerNonce = toBase64(randomBytes(16));
  const answer = {
    type: 'proof',
    nonce: viewerNonce,
    action: options.action,
    mac: await proof(key, 'viewer', nonce, viewerNonce),
  };
  if (options.action === 'screen') {
    if (VALID_HEIGHT(options.maxHeight)) answer.maxHeight = options.maxHeight;
    if (options.viewport) {
      answer.viewportWidth = options.viewport.width;
      answer.viewportHeight = options.viewport.height;
    }
  }
  await link.send(answer);
  const reply = await link.readMessage();
  if (reply.type === 'allow' || reply.type === 'uninstalled') {
    if (!(await checkProof(key, 'agent', nonce, viewerNonce, reply.mac))) {
      throw new UnattendedError(UNATTENDED_SENTENCES.noProof);
    }
    return reply.type;
  }
  if (reply.type === 'denied') throw denial(reply);
  throw new UnattendedError(UNATTENDED_SENTENCES.unexpectedAnswer);
}

/**
 * Connects to an installed computer and passes its gate.
 * @param {object} options
 * @param {string} options.site @param {string} options.hostId @param {string} options.password
 * @param {string} options.viewerName @param {'screen'|'uninstall'} options.action
 * @param {string} [options.staticKey] the saved static key (Base64), pinned when given
 * @param {number} [options.maxHeight] @param {{width: number, height: number}} [options.viewport]
 * @param {() => Promise<string>} [options.getTicket] @param {Function} [options.socketFactory]
 * @param {number} [options.challengeTimeoutMs] @param {number} [options.helloTimeoutMs]
 * @returns {Promise<import('./relay.js').RelayLink>}
 */
export async function connectInstalled(options) {
  if (!isHostId(options.hostId)) throw new UnattendedError(UNATTENDED_SENTENCES.noValidId);
  const link = await connect({
    site: options.site,
    path: '/api/share/connect',
    query: [
      ['id', options.hostId],
      ['name', options.viewerName],
    ],
    bearer: true,
    getTicket: options.getTicket,
    socketFactory: options.socketFactory,
    explain: (status) =>
      status === 404 ? new RelayError(UNATTENDED_SENTENCES.offline, { status, computerUnavailable: true }) : null,
  });
  try {
    await exchange(link, options);
  } catch (error) {
    link.close(CLOSE.normal);
    throw error;
  }
  return link;
}

/**
 * Removes the agent from an installed computer: the same gate with the action "uninstall";
 * resolves once the computer has proved it accepted. The link is then closed.
 * @param {object} options as connectInstalled, without `action`
 */
export async function uninstall(options) {
  const link = await connectInstalled({ ...options, action: 'uninstall' });
  link.close();
}
