// The saved computers on an injected storage, and the install offer's password rules and
// verifier (PBKDF2 compared with Node's crypto module).
import assert from 'node:assert/strict';
import { pbkdf2Sync } from 'node:crypto';
import { test } from 'node:test';
import { INSTALL_SENTENCES, makeVerifier, passwordProblem } from '../src/proto/install.js';
import { ComputersStore, STORAGE_KEY } from '../src/proto/store.js';
import { checkProof, proof, proofKey } from '../src/proto/unattended.js';

function memoryStorage(initial) {
  const items = new Map(initial ? [[STORAGE_KEY, initial]] : []);
  return { items, getItem: (k) => items.get(k) ?? null, setItem: (k, v) => items.set(k, String(v)) };
}

test('saved computers: added, found by name then ID, renamed apart, replaced by ID, removed', () => {
  const storage = memoryStorage();
  const store = new ComputersStore(storage);
  assert.deepEqual(store.load(), []);
  const a = store.add({ name: 'Office', id: 'a'.repeat(32), site: 'https://r.example', os: 'Debian', staticKey: 'S1' });
  const b = store.add({ name: 'Office', id: 'b'.repeat(32), site: 'https://r.example', os: 'Debian', staticKey: 'S2' });
  assert.equal(a.name, 'Office');
  assert.equal(b.name, 'Office 2');
  assert.equal(store.find('b'.repeat(32)).name, 'Office 2');
  // A computer named like another's ID is found by its name first.
  store.add({ name: 'a'.repeat(32), id: 'c'.repeat(32), site: '', os: '' });
  assert.equal(store.find('a'.repeat(32)).id, 'c'.repeat(32));
  store.add({ name: 'Renamed', id: 'a'.repeat(32), site: 'https://r.example', os: 'Debian', staticKey: 'S1' });
  assert.deepEqual(
    store.load().map((c) => c.name),
    ['Office 2', 'a'.repeat(32), 'Renamed'],
  );
  assert.equal(store.remove('Office 2').id, 'b'.repeat(32));
  assert.equal(store.remove('Office 2'), null);
  assert.equal(store.load().length, 2);
  // The same form as the native viewer's computers.json.
  const saved = JSON.parse(storage.items.get(STORAGE_KEY));
  assert.deepEqual(saved.computers[1], { name: 'Renamed', id: 'a'.repeat(32), site: 'https://r.example', os: 'Debian', static: 'S1' });
});

test('saved computers keep only their fields, bounded and without control characters', () => {
  const storage = memoryStorage();
  const store = new ComputersStore(storage);
  const saved = store.add({ name: `Evil\u001b[2J${'x'.repeat(100)}`, id: 'd'.repeat(32), os: 'o'.repeat(50), site: 's', password: 'secret', token: 't' });
  assert.equal(saved.name, `Evil[2J${'x'.repeat(57)}`);
  assert.equal([...saved.name].length, 64);
  assert.equal(saved.os.length, 32);
  assert.ok(!storage.items.get(STORAGE_KEY).includes('secret'));
  assert.ok(!storage.items.get(STORAGE_KEY).includes('"token"'));
});

test('a broken or foreign saved list reads as what can be read of it', () => {
  for (const text of ['{', '[]', '{"computers": 3}', 'null']) {
    assert.deepEqual(new ComputersStore(memoryStorage(text)).load(), [], text);
  }
  const mixed = JSON.stringify({ computers: [null, { name: 'No ID' }, { name: 'Good', id: 'e'.repeat(32), static: 'K' }] });
  assert.deepEqual(new ComputersStore(memoryStorage(mixed)).load(), [
    { name: 'Good', id: 'e'.repeat(32), site: '', os: '', staticKey: 'K' },
  ]);
});

test('the chosen password: long enough and typed the same twice', () => {
  const cases = [
    ['', '', INSTALL_SENTENCES.empty],
    ['short12', 'short12', INSTALL_SENTENCES.short],
    ['ünïcødé', 'ünïcødé', INSTALL_SENTENCES.short],
    ['long enough', 'long enough!', INSTALL_SENTENCES.mismatch],
    ['long enough', 'long enough', null],
  ];
  for (const [first, second, want] of cases) assert.equal(passwordProblem(first, second), want, first);
});

test('the verifier and the password proofs are PBKDF2-HMAC-SHA-256 as Node computes them', async () => {
  const salt = Uint8Array.from({ length: 16 }, (_, i) => i * 3);
  const password = 'pässwörd with spaces';
  const verifier = await makeVerifier(password, { salt, iterations: 10000 });
  const expected = pbkdf2Sync(Buffer.from(password, 'utf8'), salt, 10000, 32, 'sha256');
  assert.deepEqual(verifier, { salt: Buffer.from(salt).toString('base64'), iterations: 10000, key: expected.toString('base64') });
  const fresh = await makeVerifier(password, { iterations: 10000 });
  assert.notEqual(fresh.salt, verifier.salt, 'each verifier has its own salt');

  const key = await proofKey(password, salt, 10000);
  const mac = await proof(key, 'agent', 'agentNonce0123456', 'viewerNonce012345');
  assert.equal(await checkProof(key, 'agent', 'agentNonce0123456', 'viewerNonce012345', mac), true);
  for (const wrong of [undefined, '', 'x'.repeat(201), mac.slice(0, -4), await proof(key, 'viewer', 'agentNonce0123456', 'viewerNonce012345')]) {
    assert.equal(await checkProof(key, 'agent', 'agentNonce0123456', 'viewerNonce012345', wrong), false);
  }
});
