// An independent computation of our nonce commitment, key derivation, check code, sealed
// record, host secret, computer ID and password proofs with Node's built-in crypto module.
// Reads one JSON object of inputs (hex bytes and texts) from the file named by its argument,
// prints the results as JSON. The C++ tests compare them with ours byte for byte.
import { createCipheriv, createECDH, createHash, createHmac, hkdfSync } from 'node:crypto';
import { readFileSync } from 'node:fs';

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const hex = (s) => Buffer.from(s, 'hex');

const ecdh = (privateHex) => {
  const key = createECDH('prime256v1');
  key.setPrivateKey(hex(privateHex));
  return key;
};
const viewer = ecdh(input.viewerPrivate);
const agent = ecdh(input.agentPrivate);
const statik = ecdh(input.staticPrivate);
const viewerPub = viewer.getPublicKey();
const agentPub = agent.getPublicKey();
const staticPub = statik.getPublicKey();
const label = Buffer.from(input.label, 'ascii');

// The handshake's nonces, the agent's then the viewer's, end the transcript.
const nonces = hex(input.handshakeNonces);

function derive(ikm, withStatic) {
  const transcript = Buffer.concat([
    label, viewerPub, agentPub, ...(withStatic ? [staticPub] : []), nonces,
  ]);
  const salt = createHash('sha256').update(transcript).digest();
  const block = Buffer.from(hkdfSync('sha256', ikm, salt, label, 68));
  const m = block.readUInt32BE(64) % 1000000;
  const three = (n) => String(n).padStart(3, '0');
  return {
    viewerToAgent: block.subarray(0, 32).toString('hex'),
    agentToViewer: block.subarray(32, 64).toString('hex'),
    checkCode: `${three(Math.floor(m / 1000))} ${three(m % 1000)}`,
  };
}

const ephemeral = viewer.computeSecret(agentPub);
const withStatic = Buffer.concat([ephemeral, viewer.computeSecret(staticPub)]);

const nonce = Buffer.alloc(12);
nonce.writeBigUInt64BE(BigInt(input.counter), 4);
const cipher = createCipheriv('aes-256-gcm', hex(input.sealKey), nonce);
const sealed = Buffer.concat([
  cipher.update(Buffer.concat([Buffer.from([input.kind]), hex(input.payload)])),
  cipher.final(),
  cipher.getAuthTag(),
]);

const hostSecret = createHash('sha256')
  .update(Buffer.concat([Buffer.from(input.hostLabel, 'ascii'), staticPub]))
  .digest('hex');
const hostId = createHash('sha256').update(hostSecret, 'utf8').digest('hex').slice(0, 32);
const proof = (role) =>
  createHmac('sha256', hex(input.proofKey))
    .update(`${input.proofPrefix}${role}\n${input.agentNonce}\n${input.viewerNonce}`, 'utf8')
    .digest('base64');

const commitment = createHash('sha256')
  .update(Buffer.concat([Buffer.from(input.commitLabel, 'ascii'), agentPub, nonces.subarray(0, 32)]))
  .digest('hex');

console.log(JSON.stringify({
  commitment,
  viewerPub: viewerPub.toString('hex'),
  agentPub: agentPub.toString('hex'),
  staticPub: staticPub.toString('hex'),
  ephemeral: derive(ephemeral, false),
  withStatic: derive(withStatic, true),
  sealed: sealed.toString('hex'),
  hostSecret,
  hostId,
  viewerProof: proof('viewer'),
  agentProof: proof('agent'),
}));
