// The byte helpers: Base64 and hexadecimal both ways, against Node's Buffer, refusals of
// malformed text, big-endian numbers and the constant-time comparison.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  concat,
  equalConstantTime,
  fromBase64,
  fromHex,
  readUint32,
  toBase64,
  toBigEndian,
  toHex,
  fromUtf8,
  utf8,
} from '../src/proto/bytes.js';

test('Base64 and hexadecimal agree with Node for every length around the padding', () => {
  for (let length = 0; length < 70; ++length) {
    const bytes = Uint8Array.from({ length }, (_, i) => (i * 151 + length * 7) & 0xff);
    const b64 = Buffer.from(bytes).toString('base64');
    assert.equal(toBase64(bytes), b64);
    assert.deepEqual(fromBase64(b64), bytes);
    assert.deepEqual(fromBase64(b64.replace(/=+$/, '')), bytes, 'padding is optional');
    assert.equal(toHex(bytes), Buffer.from(bytes).toString('hex'));
    assert.deepEqual(fromHex(toHex(bytes).toUpperCase()), bytes);
  }
});

test('malformed Base64 and hexadecimal are refused, not guessed', () => {
  for (const text of ['A', 'AB=C', 'AB==C', 'A===', 'AB$=', 'QQ=', 'QR==', 'Zm9v\n', '-_8=', 'é']) {
    assert.equal(fromBase64(text), null, text);
  }
  for (const text of ['a', 'zz', '0g', ' 00']) assert.equal(fromHex(text), null, text);
  assert.equal(fromBase64(undefined), null);
});

test('big-endian numbers and UTF-8', () => {
  assert.deepEqual(toBigEndian(1099511627777n, 8), Uint8Array.of(0, 0, 1, 0, 0, 0, 0, 1));
  assert.deepEqual(toBigEndian(258, 2), Uint8Array.of(1, 2));
  assert.throws(() => toBigEndian(256, 1), RangeError);
  assert.throws(() => toBigEndian(-1, 4), RangeError);
  assert.equal(readUint32(Uint8Array.of(0xff, 0xfe, 0xfd, 0xfc)), 0xfffefdfc);
  assert.deepEqual(concat(Uint8Array.of(1), new Uint8Array(0), Uint8Array.of(2, 3)), Uint8Array.of(1, 2, 3));
  assert.equal(fromUtf8(utf8('Grüße → 🖥')), 'Grüße → 🖥');
  assert.throws(() => fromUtf8(Uint8Array.of(0xc3)));
});

test('the constant-time comparison', () => {
  const a = Uint8Array.of(1, 2, 3, 4);
  assert.equal(equalConstantTime(a, Uint8Array.of(1, 2, 3, 4)), true);
  for (const b of [Uint8Array.of(1, 2, 3, 5), Uint8Array.of(0, 2, 3, 4), Uint8Array.of(1, 2, 3), new Uint8Array(0)]) {
    assert.equal(equalConstantTime(a, b), false);
  }
});
