/**
 * The install offer, the helper's side: on a paired, secured invite link, the helper's chosen
 * password becomes a verifier (PBKDF2-HMAC-SHA-256, a fresh 16-byte salt, 210000 iterations,
 * 32 bytes) that goes to the agent; the password itself never leaves the page. The agent
 * answers "installed" with its computer ID and static key, which the page saves.
 *
 * API:
 * - `MIN_PASSWORD_LENGTH` (8), `ITERATIONS` (210000)
 * - `passwordProblem(first, second)` → the sentence that refuses a chosen password, or null
 * - `makeVerifier(password, {salt?, iterations?})` → {salt, iterations, key} (Base64 texts)
 * - `install(link, password)` → {id, name, os, staticKey} to save (staticKey: Base64); rejects
 *   with InstallError (its message: the sentence; `declined` when the person said no).
 *
 * Wire: viewer → agent {"type":"install","salt":B64,"iterations":n,"key":B64}; the agent
 * answers {"type":"installed","id":hex32,"static":B64 65 bytes,"name","os"}, or "decline", or
 * {"type":"install-failed","reason"}; an agent too old for the offer answers "allow".
 */
import { fromBase64, randomBytes, toBase64, utf8, wipe } from './bytes.js';
import { hostId, hostSecret, isHostId } from './e2e.js';

export const MIN_PASSWORD_LENGTH = 8;
export const ITERATIONS = 210000;

export const INSTALL_SENTENCES = Object.freeze({
  declined: 'They declined. Nothing was installed.',
  unreadable: "The agent's answer couldn't be read.",
  outOfDate:
    'Their Quillmarch Agent is out of date. Ask them to download it again from the link, then make a new invite.',
  tooOld:
    'Their Quillmarch Agent is too old to install. Ask them to download it again from the link, then make a new invite.',
  empty: 'The password is empty.',
  short: `The password needs at least ${MIN_PASSWORD_LENGTH} characters.`,
  mismatch: "The two passwords don't match.",
});

export class InstallError extends Error {
  constructor(sentence, declined = false) {
    super(sentence);
    this.name = 'InstallError';
    this.declined = declined;
  }
}

/** @returns {string|null} why the chosen password (typed twice) cannot be used, or null */
export function passwordProblem(first, second) {
  if (!first) return INSTALL_SENTENCES.empty;
  if ([...first].length < MIN_PASSWORD_LENGTH) return INSTALL_SENTENCES.short;
  if (first !== second) return INSTALL_SENTENCES.mismatch;
  return null;
}

/**
 * PBKDF2-HMAC-SHA-256 of the password's UTF-8 bytes, 32 bytes.
 * @param {string} password @param {Uint8Array} salt @param {number} iterations
 * @returns {Promise<Uint8Array>}
 */
export async function pbkdf2(password, salt, iterations) {
  const subtle = globalThis.crypto.subtle;
  const secret = utf8(password);
  try {
    const key = await subtle.importKey('raw', secret, 'PBKDF2', false, ['deriveBits']);
    return new Uint8Array(await subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations }, key, 256));
  } finally {
    wipe(secret);
  }
}

/**
 * The verifier of a password as the agent keeps it.
 * @param {string} password
 * @param {{salt?: Uint8Array, iterations?: number}} [options] fixed only by tests
 * @returns {Promise<{salt: string, iterations: number, key: string}>}
 */
export async function makeVerifier(password, { salt = randomBytes(16), iterations = ITERATIONS } = {}) {
  const key = await pbkdf2(password, salt, iterations);
  const verifier = { salt: toBase64(salt), iterations, key: toBase64(key) };
  wipe(key);
  return verifier;
}

/** The first `count` characters (code points) of a text. */
function firstCharacters(text, count) {
  return Array.from(text).slice(0, count).join('');
}

/**
 * Sends the install offer on a secured link and waits for the agent's answer.
 * @param {{send(m: object): Promise<void>, readMessage(): Promise<object>}} link a secured RelayLink
 * @param {string} password
 * @param {{iterations?: number}} [options]
 * @returns {Promise<{id: string, name: string, os: string, staticKey: string}>}
 */
export async function install(link, password, { iterations = ITERATIONS } = {}) {
  const verifier = await makeVerifier(password, { iterations });
  await link.send({ type: 'install', salt: verifier.salt, iterations: verifier.iterations, key: verifier.key });
  for (;;) {
    const message = await link.readMessage();
    const text = (name) => (typeof message[name] === 'string' ? message[name] : null);
    switch (message.type) {
      case 'installed': {
        const id = text('id');
        if (!isHostId(id)) throw new InstallError(INSTALL_SENTENCES.unreadable);
        const statik = text('static');
        const pub = statik === null ? null : fromBase64(statik);
        if (!pub || pub.length !== 65 || (await hostId(await hostSecret(pub))) !== id) {
          throw new InstallError(INSTALL_SENTENCES.outOfDate);
        }
        const name = firstCharacters(text('name') ?? '', 64) || 'Computer';
        return { id, name, os: text('os') ?? '', staticKey: toBase64(pub) };
      }
      case 'decline':
        throw new InstallError(INSTALL_SENTENCES.declined, true);
      case 'install-failed': {
        const reason = text('reason');
        throw new InstallError(`The agent couldn't install itself: ${reason ? reason : 'no reason given.'}`);
      }
      case 'allow':
        throw new InstallError(INSTALL_SENTENCES.tooOld);
      default:
      // other messages are not for this step
    }
  }
}
