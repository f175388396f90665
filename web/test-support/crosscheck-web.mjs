// The page's protocol modules (WebCrypto) computing what tests/e2e/crosscheck.mjs computes
// with Node's crypto module, from the same input file, printed as the same JSON. The C++
// cross-check runs both against the library's own results; web/test/proto-e2e.test.mjs compares the
// two scripts directly.
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { concat, fromHex, toHex, utf8 } from '../src/proto/bytes.js';
import {
  COMMIT_LABEL,
  HOST_LABEL,
  LABEL,
  PROOF_PREFIX,
  SecureSession,
  agree,
  checkCodeOf,
  commitment,
  deriveKeyBlock,
  hostId,
  hostSecret,
} from '../src/proto/e2e.js';
import { proof, proofKeyFromBytes } from '../src/proto/unattended.js';
import { readUint32 } from '../src/proto/bytes.js';

const subtle = globalThis.crypto.subtle;

// A P-256 private key from its 32-byte scalar (PKCS #8 without the public key, which WebCrypto
// computes), and its public key from the JWK form.
export async function importScalar(scalar) {
  const der = concat(
    fromHex('3041020100301306072a8648ce3d020106082a8648ce3d030107042730250201010420'),
    scalar,
  );
  const privateKey = await subtle.importKey('pkcs8', der, { name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
  const jwk = await subtle.exportKey('jwk', privateKey);
  const b64url = (s) => Uint8Array.from(Buffer.from(s, 'base64url'));
  return { privateKey, publicKey: concat(Uint8Array.of(4), b64url(jwk.x), b64url(jwk.y)) };
}

function keysOf(block) {
  return {
    viewerToAgent: toHex(block.subarray(0, 32)),
    agentToViewer: toHex(block.subarray(32, 64)),
    checkCode: checkCodeOf(readUint32(block, 64)),
  };
}

/** The results crosscheck.mjs prints, for one input object. */
export async function compute(input) {
  // The labels are ours; the input names them so that both scripts can be checked against them.
  if (input.label !== 'QMShare-1' || toHex(utf8(input.label)) !== toHex(LABEL)) throw new Error('label');
  if (toHex(utf8(input.hostLabel)) !== toHex(HOST_LABEL)) throw new Error('hostLabel');
  if (input.proofPrefix !== PROOF_PREFIX) throw new Error('proofPrefix');
  if (toHex(utf8(input.commitLabel)) !== toHex(COMMIT_LABEL)) throw new Error('commitLabel');

  const viewer = await importScalar(fromHex(input.viewerPrivate));
  const agent = await importScalar(fromHex(input.agentPrivate));
  const statik = await importScalar(fromHex(input.staticPrivate));
  const nonces = fromHex(input.handshakeNonces);

  const ephemeral = await agree(viewer.privateKey, agent.publicKey);
  const withStatic = concat(ephemeral, await agree(viewer.privateKey, statik.publicKey));

  const session = await SecureSession.fromRawKeys(fromHex(input.sealKey), fromHex(input.sealKey));
  session.sent = BigInt(input.counter);
  const sealed = await session.seal(input.kind, fromHex(input.payload));

  const secret = await hostSecret(statik.publicKey);
  const key = await proofKeyFromBytes(fromHex(input.proofKey));
  return {
    commitment: toHex(await commitment(agent.publicKey, nonces.subarray(0, 32))),
    viewerPub: toHex(viewer.publicKey),
    agentPub: toHex(agent.publicKey),
    staticPub: toHex(statik.publicKey),
    ephemeral: keysOf(await deriveKeyBlock(ephemeral, viewer.publicKey, agent.publicKey, null, nonces)),
    withStatic: keysOf(
      await deriveKeyBlock(withStatic, viewer.publicKey, agent.publicKey, statik.publicKey, nonces),
    ),
    sealed: toHex(sealed),
    hostSecret: secret,
    hostId: await hostId(secret),
    viewerProof: await proof(key, 'viewer', input.agentNonce, input.viewerNonce),
    agentProof: await proof(key, 'agent', input.agentNonce, input.viewerNonce),
  };
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
  console.log(JSON.stringify(await compute(input)));
}
