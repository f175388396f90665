// Byte helpers shared by the protocol modules: text and number forms of byte strings, joining
// them, and comparing secrets without leaking where they differ. Plain functions on
// Uint8Array; nothing here touches the network or the page.

const encoder = new TextEncoder();
const strictDecoder = new TextDecoder('utf-8', { fatal: true });

/** @param {string} text @returns {Uint8Array} the text's UTF-8 bytes */
export function utf8(text) {
  return encoder.encode(text);
}

/**
 * The text of UTF-8 bytes; throws a TypeError for bytes that are not valid UTF-8.
 * @param {Uint8Array} bytes @returns {string}
 */
export function fromUtf8(bytes) {
  return strictDecoder.decode(bytes);
}

/** @param {Uint8Array} bytes @returns {string} lowercase hexadecimal */
export function toHex(bytes) {
  let out = '';
  for (const b of bytes) out += b.toString(16).padStart(2, '0');
  return out;
}

/**
 * Bytes of a hexadecimal text (either case); null for an odd length or any other character.
 * @param {string} text @returns {Uint8Array|null}
 */
export function fromHex(text) {
  if (typeof text !== 'string' || text.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(text)) return null;
  const out = new Uint8Array(text.length / 2);
  for (let i = 0; i < out.length; ++i) out[i] = parseInt(text.substr(2 * i, 2), 16);
  return out;
}

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const VALUES = new Int16Array(128).fill(-1);
for (let i = 0; i < ALPHABET.length; ++i) VALUES[ALPHABET.charCodeAt(i)] = i;

/** @param {Uint8Array} bytes @returns {string} standard Base64 with padding */
export function toBase64(bytes) {
  let out = '';
  let i = 0;
  for (; i + 3 <= bytes.length; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63] + ALPHABET[(n >> 6) & 63] + ALPHABET[n & 63];
  }
  const rest = bytes.length - i;
  if (rest === 1) {
    const n = bytes[i] << 16;
    out += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63] + '==';
  } else if (rest === 2) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63] + ALPHABET[(n >> 6) & 63] + '=';
  }
  return out;
}

/**
 * Bytes of standard Base64, padding optional; null for any other character, a misplaced pad
 * or an impossible length.
 * @param {string} text @returns {Uint8Array|null}
 */
export function fromBase64(text) {
  if (typeof text !== 'string') return null;
  let end = text.length;
  if (end % 4 === 0 && end > 0 && text[end - 1] === '=') end -= text[end - 2] === '=' ? 2 : 1;
  if (end % 4 === 1) return null;
  const out = new Uint8Array(Math.floor((end * 3) / 4));
  let bits = 0;
  let value = 0;
  let at = 0;
  for (let i = 0; i < end; ++i) {
    const c = text.charCodeAt(i);
    const v = c < 128 ? VALUES[c] : -1;
    if (v < 0) return null;
    value = (value << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[at++] = (value >> bits) & 0xff;
    }
  }
  // Leftover bits must be zero, so that every byte string has exactly one form.
  if ((value & ((1 << bits) - 1)) !== 0) return null;
  return out;
}

/** @param {...Uint8Array} parts @returns {Uint8Array} the parts one after another */
export function concat(...parts) {
  let length = 0;
  for (const p of parts) length += p.length;
  const out = new Uint8Array(length);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

/**
 * `value` as `size` big-endian bytes (value: a non-negative integer Number or BigInt that fits).
 * @param {number|bigint} value @param {number} size @returns {Uint8Array}
 */
export function toBigEndian(value, size) {
  let n = BigInt(value);
  if (n < 0n || n >= 1n << BigInt(8 * size)) throw new RangeError('the number does not fit');
  const out = new Uint8Array(size);
  for (let i = size - 1; i >= 0; --i) {
    out[i] = Number(n & 0xffn);
    n >>= 8n;
  }
  return out;
}

/** @param {Uint8Array} bytes @param {number} at @returns {number} unsigned 16-bit big-endian */
export function readUint16(bytes, at = 0) {
  return (bytes[at] << 8) | bytes[at + 1];
}

/** @param {Uint8Array} bytes @param {number} at @returns {number} unsigned 32-bit big-endian */
export function readUint32(bytes, at = 0) {
  return ((bytes[at] << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3]) >>> 0;
}

/**
 * Whether two byte strings are equal, in time that depends only on their length (false when
 * the lengths differ).
 * @param {Uint8Array} a @param {Uint8Array} b @returns {boolean}
 */
export function equalConstantTime(a, b) {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; ++i) diff |= a[i] ^ b[i];
  return diff === 0;
}

/** Overwrites a buffer that held a secret. @param {Uint8Array} bytes */
export function wipe(bytes) {
  if (bytes) bytes.fill(0);
}

/** @param {number} count @returns {Uint8Array} bytes from the platform's CSPRNG */
export function randomBytes(count) {
  const out = new Uint8Array(count);
  // getRandomValues fills at most 65536 bytes per call.
  for (let at = 0; at < count; at += 65536) {
    globalThis.crypto.getRandomValues(out.subarray(at, Math.min(count, at + 65536)));
  }
  return out;
}
