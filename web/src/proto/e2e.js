/**
 * End-to-end encryption between the helper's page and the agent, byte for byte as the agent
 * speaks it. WebCrypto only (globalThis.crypto.subtle); private keys and session keys are
 * non-extractable CryptoKeys.
 *
 * Wire facts:
 * - Keys: P-256, public keys as 65-byte uncompressed X9.63 points (0x04, X, Y), in Base64.
 * - Key block: HKDF-SHA-256 with ikm = ECDH(ephemeral, agent ephemeral) [|| ECDH(ephemeral,
 *   computer's static key) for an installed computer], salt = SHA-256(LABEL || viewerPub ||
 *   agentPub [|| staticPub] || agentNonce || viewerNonce), info = LABEL, 68 bytes: the
 *   viewer-to-agent key, the agent-to-viewer key, and a 32-bit number whose value mod 10^6 is
 *   the check number "ddd ddd".
 * - Commit-then-reveal: the agent's hello carries SHA-256(COMMIT_LABEL || agentPub ||
 *   agentNonce); the viewer sends its nonce ("secure-nonce") only after holding it; the agent
 *   then reveals its nonce ("secure-reveal"), checked against the commitment.
 * - Records: AES-256-GCM, nonce = 4 zero bytes || the direction's record counter (64-bit
 *   big-endian, from 0, one per record), plaintext = kind byte || payload, tag appended. Kind 1
 *   is a JSON message, kind 2 remote-session payload. A record that does not open under the
 *   next counter (changed, dropped, replayed or reordered) ends the link.
 *
 * The older handshake without the commitment is refused, as the agent and the native viewer
 * refuse it: falling back would let the relay search for matching check numbers.
 *
 * API:
 * - `E2EError` (message: the sentence to show; `computerUnavailable` for an installed
 *   computer that stopped answering).
 * - `newKeyPair()` → {privateKey: CryptoKey, publicKey: Uint8Array(65)}
 * - `agree(privateKey, peerPublic)` → Uint8Array(32) raw ECDH secret.
 * - `deriveKeyBlock(ikm, viewerPub, agentPub, staticPub|null, nonces64)` → Uint8Array(68)
 * - `deriveSessionKeys(...same)` → {viewerToAgent: CryptoKey, agentToViewer: CryptoKey, checkCode}
 * - `commitment(agentPub, nonce)` → Uint8Array(32); `recordNonce(counter)` → Uint8Array(12)
 * - `checkCodeOf(n)` → "ddd ddd"; `hostSecret(staticPub)` → 64 hex; `hostId(secret)` → 32 hex;
 *   `isHostId(text)`
 * - `SecureSession` (seal(kind, payload) / open(record) → {kind, payload}; `sent`, `received`,
 *   `checkCode`); `SecureSession.fromRawKeys(sendRaw, receiveRaw, checkCode)`.
 * - `secureAsViewer(transport, options)` → {session, checkCode, staticKey} runs the viewer's
 *   handshake over a clear JSON transport {send(object), readMessage(), close()}.
 */
import {
  concat,
  equalConstantTime,
  fromBase64,
  readUint32,
  toBase64,
  toBigEndian,
  toHex,
  randomBytes,
  utf8,
  wipe,
} from './bytes.js';

const subtle = () => globalThis.crypto.subtle;

/** First element of the transcript and the HKDF info. */
export const LABEL = utf8('QMShare-1');
/** Prefix of the agent's nonce commitment. */
export const COMMIT_LABEL = utf8('QMCommit-1');
/** Prefix of an installed computer's static key in its host secret. */
export const HOST_LABEL = utf8('QMHost-v1:');
/** Prefix of a password proof's role label. */
export const PROOF_PREFIX = 'QMProof-v1:';
export const NONCE_LENGTH = 32;
export const RECORD_JSON = 1;
export const RECORD_PAYLOAD = 2;

/** The sentences this module shows, exactly as the native viewer shows them. */
export const SENTENCES = Object.freeze({
  keyUnreadable: "The other side's encryption key couldn't be read.",
  unexpected: 'The other side sent something unexpected.',
  commitBroken: "The encrypted connection couldn't be checked, so nothing was shared. Try again.",
  tampered:
    'The encrypted connection was interrupted or changed on the way, so it was closed. Try again.',
  stoppedResponding:
    'The Quillmarch Agent stopped responding. The computer may be asleep or disconnected.',
  disconnectedInHandshake:
    'The Quillmarch Agent disconnected before completing the encrypted handshake. The computer may be asleep or disconnected.',
  viewerOutOfDate:
    'Their Quillmarch Agent is out of date. Ask them to download it again from the link, then make a new invite.',
  installedOutOfDate:
    "This computer's Quillmarch Agent sent an unsupported encryption handshake. Update the installed agent, then reconnect.",
  helloOutOfDate:
    'Their Quillmarch Agent is out of date (from before encryption). Ask them to download it again from the link, then make a new invite.',
  notTheComputer: "The computer couldn't prove it is the one you set up. Nothing was shared.",
});

/** A failure with the sentence to show as its message. */
export class E2EError extends Error {
  /** @param {string} sentence @param {boolean} [computerUnavailable] */
  constructor(sentence, computerUnavailable = false) {
    super(sentence);
    this.name = 'E2EError';
    this.computerUnavailable = computerUnavailable;
  }
}

const EC = { name: 'ECDH', namedCurve: 'P-256' };

/** @returns {Promise<{privateKey: CryptoKey, publicKey: Uint8Array}>} a fresh P-256 key pair */
export async function newKeyPair() {
  const pair = await subtle().generateKey(EC, false, ['deriveBits']);
  const publicKey = new Uint8Array(await subtle().exportKey('raw', pair.publicKey));
  return { privateKey: pair.privateKey, publicKey };
}

/**
 * The raw ECDH secret with a peer's uncompressed public key. Throws E2EError (keyUnreadable)
 * for anything but 65 bytes starting 0x04 that are a point on the curve.
 * @param {CryptoKey} privateKey @param {Uint8Array} peer @returns {Promise<Uint8Array>}
 */
export async function agree(privateKey, peer) {
  if (!(peer instanceof Uint8Array) || peer.length !== 65 || peer[0] !== 0x04) {
    throw new E2EError(SENTENCES.keyUnreadable);
  }
  try {
    const peerKey = await subtle().importKey('raw', peer, EC, true, []);
    return new Uint8Array(await subtle().deriveBits({ name: 'ECDH', public: peerKey }, privateKey, 256));
  } catch {
    throw new E2EError(SENTENCES.keyUnreadable);
  }
}

/** @param {Uint8Array} data @returns {Promise<Uint8Array>} SHA-256 */
export async function sha256(data) {
  return new Uint8Array(await subtle().digest('SHA-256', data));
}

/**
 * The 68-byte key block of a handshake.
 * @param {Uint8Array} ikm one or two joined ECDH secrets
 * @param {Uint8Array} viewerPub @param {Uint8Array} agentPub
 * @param {Uint8Array|null} staticPub the installed computer's static key, or null
 * @param {Uint8Array} nonces the agent's nonce then the viewer's (64 bytes)
 * @returns {Promise<Uint8Array>}
 */
export async function deriveKeyBlock(ikm, viewerPub, agentPub, staticPub, nonces) {
  if (nonces.length !== 2 * NONCE_LENGTH) throw new RangeError('two 32-byte nonces are needed');
  const transcript = concat(LABEL, viewerPub, agentPub, staticPub ?? new Uint8Array(0), nonces);
  const salt = await sha256(transcript);
  const key = await subtle().importKey('raw', ikm, 'HKDF', false, ['deriveBits']);
  const bits = await subtle().deriveBits({ name: 'HKDF', hash: 'SHA-256', salt, info: LABEL }, key, 68 * 8);
  return new Uint8Array(bits);
}

/** @param {number} n @returns {string} the check number of a 32-bit value, "ddd ddd" */
export function checkCodeOf(n) {
  const m = (n >>> 0) % 1000000;
  const three = (v) => String(v).padStart(3, '0');
  return `${three(Math.floor(m / 1000))} ${three(m % 1000)}`;
}

const GCM = 'AES-GCM';

async function gcmKey(raw) {
  return subtle().importKey('raw', raw, GCM, false, ['encrypt', 'decrypt']);
}

/**
 * Both directions' keys (non-extractable) and the check number; the key block is wiped.
 * @returns {Promise<{viewerToAgent: CryptoKey, agentToViewer: CryptoKey, checkCode: string}>}
 */
export async function deriveSessionKeys(ikm, viewerPub, agentPub, staticPub, nonces) {
  const block = await deriveKeyBlock(ikm, viewerPub, agentPub, staticPub, nonces);
  try {
    return {
      viewerToAgent: await gcmKey(block.subarray(0, 32)),
      agentToViewer: await gcmKey(block.subarray(32, 64)),
      checkCode: checkCodeOf(readUint32(block, 64)),
    };
  } finally {
    wipe(block);
  }
}

/** @returns {Promise<Uint8Array>} SHA-256(COMMIT_LABEL || agentPub || nonce) */
export async function commitment(agentPub, nonce) {
  return sha256(concat(COMMIT_LABEL, agentPub, nonce));
}

/** @param {number|bigint} counter @returns {Uint8Array} 4 zero bytes, the counter big-endian */
export function recordNonce(counter) {
  return concat(new Uint8Array(4), toBigEndian(counter, 8));
}

/** @param {Uint8Array} staticPub @returns {Promise<string>} the host secret, 64 lowercase hex */
export async function hostSecret(staticPub) {
  return toHex(await sha256(concat(HOST_LABEL, staticPub)));
}

/** @param {string} secret @returns {Promise<string>} the computer ID: 32 lowercase hex */
export async function hostId(secret) {
  return toHex(await sha256(utf8(secret))).slice(0, 32);
}

/** @param {unknown} text @returns {boolean} whether it has the form of a computer ID */
export function isHostId(text) {
  return typeof text === 'string' && /^[0-9a-f]{32}$/.test(text);
}

/**
 * The sealed records of one secured link: a key and a counter per direction. Seal and open
 * take their counter when called, so calls must be made in the order the records travel; a
 * record that fails to open breaks the session for good (the link is closed anyway).
 */
export class SecureSession {
  /** @param {CryptoKey} sendKey @param {CryptoKey} receiveKey @param {string} checkCode */
  constructor(sendKey, receiveKey, checkCode) {
    this.sendKey = sendKey;
    this.receiveKey = receiveKey;
    this.checkCode = checkCode;
    this.sent = 0n;
    this.received = 0n;
    this.broken = false;
  }

  /** A session from raw 32-byte keys (known-answer tests, and a test's agent end). */
  static async fromRawKeys(sendRaw, receiveRaw, checkCode = '') {
    return new SecureSession(await gcmKey(sendRaw), await gcmKey(receiveRaw), checkCode);
  }

  /**
   * One record under the next send counter.
   * @param {number} kind @param {Uint8Array} payload @returns {Promise<Uint8Array>}
   */
  async seal(kind, payload) {
    const counter = this.sent++;
    const plain = concat(Uint8Array.of(kind), payload);
    const iv = recordNonce(counter);
    return new Uint8Array(await subtle().encrypt({ name: GCM, iv, tagLength: 128 }, this.sendKey, plain));
  }

  /**
   * Opens the next record; throws E2EError (tampered) for one that is too short or does not
   * open under the expected counter.
   * @param {Uint8Array} record @returns {Promise<{kind: number, payload: Uint8Array}>}
   */
  async open(record) {
    if (this.broken || record.length <= 16) {
      this.broken = true;
      throw new E2EError(SENTENCES.tampered);
    }
    const counter = this.received++;
    let plain;
    try {
      plain = new Uint8Array(
        await subtle().decrypt({ name: GCM, iv: recordNonce(counter), tagLength: 128 }, this.receiveKey, record),
      );
    } catch {
      this.broken = true;
      throw new E2EError(SENTENCES.tampered);
    }
    return { kind: plain[0], payload: plain.subarray(1) };
  }
}

function hasType(message, type) {
  return message !== null && typeof message === 'object' && message.type === type;
}

function isHello(message) {
  return hasType(message, 'secure') && message.v === 1;
}

/** The Base64 value under `name` when it decodes to exactly `size` bytes, else null. */
function bytesIn(message, name, size) {
  const value = message?.[name];
  if (typeof value !== 'string') return null;
  const bytes = fromBase64(value);
  return bytes && bytes.length === size ? bytes : null;
}

/**
 * The viewer's side of the handshake on a freshly paired link, before anything is sealed.
 * @param {{send(message: object): Promise<void>, readMessage(): Promise<object>, close(): void}} transport
 *   the link's clear JSON messages; a failed read rejects with the link's error (whose
 *   `ending`, `closeCode` and `message` say how the link ended).
 * @param {object} [options]
 * @param {string} [options.expectedHostId] the installed computer's ID: its static key must
 *   match it (and `expectedStaticKey`, when saved).
 * @param {Uint8Array} [options.expectedStaticKey]
 * @param {number} [options.helloTimeoutMs] how long each of the other side's messages may take
 *   (30 s); the link is closed when it runs out.
 * @returns {Promise<{session: SecureSession, checkCode: string, staticKey: Uint8Array|null}>}
 */
export async function secureAsViewer(transport, options = {}) {
  const installed = typeof options.expectedHostId === 'string';
  const timeout = options.helloTimeoutMs ?? 30000;
  const own = await newKeyPair();
  await transport.send({ type: 'secure', v: 1, pub: toBase64(own.publicKey), nonces: 1 });

  const outdated = installed ? SENTENCES.installedOutOfDate : SENTENCES.helloOutOfDate;
  const hello = await readHandshakeMessage(transport, isHello, outdated, outdated, installed, timeout);
  const agentPub = bytesIn(hello, 'pub', 65);
  if (!agentPub) throw new E2EError(SENTENCES.keyUnreadable);
  const staticPub = bytesIn(hello, 'static', 65);
  if (installed) {
    const matches =
      staticPub !== null &&
      (await hostId(await hostSecret(staticPub))) === options.expectedHostId &&
      (!options.expectedStaticKey || equalConstantTime(options.expectedStaticKey, staticPub));
    if (!matches) throw new E2EError(SENTENCES.notTheComputer);
  }
  const committed = bytesIn(hello, 'commit', 32);
  if (!committed) throw new E2EError(installed ? SENTENCES.installedOutOfDate : SENTENCES.viewerOutOfDate);

  const ephemeral = await agree(own.privateKey, agentPub);
  let ikm = ephemeral;
  if (staticPub) {
    const share = await agree(own.privateKey, staticPub);
    ikm = concat(ephemeral, share);
    wipe(ephemeral);
    wipe(share);
  }

  // Our nonce goes out only now that the agent is bound to its own.
  const viewerNonce = randomBytes(NONCE_LENGTH);
  await transport.send({ type: 'secure-nonce', nonce: toBase64(viewerNonce) });
  const reveal = await readHandshakeMessage(
    transport,
    (m) => hasType(m, 'secure-reveal'),
    SENTENCES.unexpected,
    SENTENCES.unexpected,
    installed,
    timeout,
  );
  const agentNonce = bytesIn(reveal, 'nonce', NONCE_LENGTH);
  if (!agentNonce || !equalConstantTime(await commitment(agentPub, agentNonce), committed)) {
    wipe(ikm);
    throw new E2EError(SENTENCES.commitBroken);
  }
  const keys = await deriveSessionKeys(ikm, own.publicKey, agentPub, staticPub, concat(agentNonce, viewerNonce));
  wipe(ikm);
  return {
    session: new SecureSession(keys.viewerToAgent, keys.agentToViewer, keys.checkCode),
    checkCode: keys.checkCode,
    staticKey: staticPub,
  };
}

/** One handshake message within the time-out: `refused` for another message, `silent` for none. */
async function readHandshakeMessage(transport, accepted, refused, silent, installed, timeoutMs) {
  let timer;
  let fired = false;
  const expiry = new Promise((resolve) => {
    timer = setTimeout(() => {
      fired = true;
      resolve(null);
    }, timeoutMs);
  });
  const reading = transport.readMessage();
  let message;
  try {
    message = await Promise.race([reading, expiry]);
  } catch (error) {
    clearTimeout(timer);
    // The relay ends a partner's session with this close; for an installed computer it means
    // the daemon went away in the middle of the handshake.
    if (
      installed &&
      error?.ending === 'closedWithReason' &&
      error.closeCode === 1000 &&
      error.message === 'The session ended.'
    ) {
      throw new E2EError(SENTENCES.disconnectedInHandshake, true);
    }
    throw error;
  }
  clearTimeout(timer);
  if (fired) {
    reading.catch(() => {});
    transport.close();
    if (installed) throw new E2EError(SENTENCES.stoppedResponding, true);
    throw new E2EError(silent);
  }
  if (accepted(message)) return message;
  throw new E2EError(refused);
}
