// The agent's end of the secure handshake and sealed records, written for the tests with
// Node's crypto module (not WebCrypto, not the page's modules), following the agent's own
// handshake: hello with its commitment, the viewer's nonce, the reveal. Faults can be asked
// for, to see the page refuse them.
import { createCipheriv, createDecipheriv, createECDH, createHash, hkdfSync, randomBytes } from 'node:crypto';

const LABEL = Buffer.from('QMShare-1');
const COMMIT_LABEL = Buffer.from('QMCommit-1');

/** Frames of a WebSocket-like object, read one at a time. */
export class Frames {
  constructor(socket) {
    this.socket = socket;
    this.queue = [];
    this.waiters = [];
    this.closed = null;
    socket.binaryType = 'arraybuffer';
    socket.onmessage = (event) => {
      const frame = typeof event.data === 'string' ? { text: event.data } : { binary: Buffer.from(event.data) };
      const waiter = this.waiters.shift();
      if (waiter) waiter(frame);
      else this.queue.push(frame);
    };
    const previous = socket.onclose;
    socket.onclose = (event) => {
      previous?.(event);
      this.closed = event;
      for (const waiter of this.waiters.splice(0)) waiter(null);
    };
  }

  /** The next frame ({text} or {binary}), or null once closed. */
  next() {
    if (this.queue.length) return Promise.resolve(this.queue.shift());
    if (this.closed) return Promise.resolve(null);
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  /** The next text frame as JSON (binary frames are not expected here). */
  async json() {
    const frame = await this.next();
    if (!frame) throw new Error('closed');
    if (frame.text === undefined) throw new Error('a binary frame came');
    return JSON.parse(frame.text);
  }
}

function nonce(counter) {
  const out = Buffer.alloc(12);
  out.writeBigUInt64BE(BigInt(counter), 4);
  return out;
}

/**
 * The agent's side over `socket` (a WebSocket-like object already paired).
 * Faults: { noCommit, revealOther, badKey, silent, staticPrivate (hex, an installed computer) }.
 */
export class AgentEnd {
  constructor(socket, faults = {}) {
    this.socket = socket;
    this.frames = faults.frames ?? new Frames(socket);
    this.faults = faults;
    this.sent = 0n;
    this.received = 0n;
  }

  sendJson(message) {
    this.socket.send(JSON.stringify(message));
  }

  /** Runs the handshake; resolves with the check number. */
  async secure() {
    const f = this.faults;
    const ecdh = createECDH('prime256v1');
    const agentPub = ecdh.generateKeys();
    const statik = f.staticPrivate ? createECDH('prime256v1') : null;
    if (statik) statik.setPrivateKey(Buffer.from(f.staticPrivate, 'hex'));
    const staticPub = statik ? statik.getPublicKey() : null;
    const agentNonce = randomBytes(32);
    const hello = { type: 'secure', v: 1, pub: (f.badKey ? Buffer.alloc(65, 4) : agentPub).toString('base64') };
    if (staticPub) hello.static = (f.otherStatic ? createECDH('prime256v1').generateKeys() : staticPub).toString('base64');
    if (!f.noCommit) {
      hello.commit = createHash('sha256').update(Buffer.concat([COMMIT_LABEL, agentPub, agentNonce])).digest('base64');
    }
    if (f.silent) return null;
    this.sendJson(hello);
    const theirs = await this.frames.json();
    if (theirs.type !== 'secure' || theirs.v !== 1 || theirs.nonces !== 1) throw new Error('not a current hello');
    const viewerPub = Buffer.from(theirs.pub, 'base64');
    const step = await this.frames.json();
    if (step.type !== 'secure-nonce') throw new Error('no nonce');
    const viewerNonce = Buffer.from(step.nonce, 'base64');
    if (f.notReveal) {
      this.sendJson({ type: 'something-else' });
      return null;
    }
    const revealed = f.revealOther ? randomBytes(32) : agentNonce;
    this.sendJson({ type: 'secure-reveal', nonce: revealed.toString('base64') });
    let ikm = ecdh.computeSecret(viewerPub);
    if (statik) ikm = Buffer.concat([ikm, statik.computeSecret(viewerPub)]);
    const transcript = Buffer.concat([LABEL, viewerPub, agentPub, ...(staticPub ? [staticPub] : []), agentNonce, viewerNonce]);
    const salt = createHash('sha256').update(transcript).digest();
    const block = Buffer.from(hkdfSync('sha256', ikm, salt, LABEL, 68));
    this.viewerToAgent = block.subarray(0, 32);
    this.agentToViewer = block.subarray(32, 64);
    const m = block.readUInt32BE(64) % 1000000;
    const three = (n) => String(n).padStart(3, '0');
    this.checkCode = `${three(Math.floor(m / 1000))} ${three(m % 1000)}`;
    return this.checkCode;
  }

  /** One sealed record, as the agent would send it (not sent). */
  seal(kind, payload) {
    const cipher = createCipheriv('aes-256-gcm', this.agentToViewer, nonce(this.sent++));
    return Buffer.concat([cipher.update(Buffer.concat([Buffer.from([kind]), payload])), cipher.final(), cipher.getAuthTag()]);
  }

  sendSealedJson(message) {
    this.socket.send(this.seal(1, Buffer.from(JSON.stringify(message))));
  }

  sendPayload(bytes) {
    this.socket.send(this.seal(2, Buffer.from(bytes)));
  }

  /** The next record from the viewer, opened: {kind, payload}. */
  async open() {
    const frame = await this.frames.next();
    if (!frame?.binary) throw new Error('no record');
    const record = frame.binary;
    const decipher = createDecipheriv('aes-256-gcm', this.viewerToAgent, nonce(this.received++));
    decipher.setAuthTag(record.subarray(record.length - 16));
    const plain = Buffer.concat([decipher.update(record.subarray(0, record.length - 16)), decipher.final()]);
    return { kind: plain[0], payload: plain.subarray(1) };
  }

  async openJson() {
    const { kind, payload } = await this.open();
    if (kind !== 1) throw new Error('not a JSON record');
    return JSON.parse(payload.toString('utf8'));
  }
}

/**
 * Two connected WebSocket-like ends in memory. `tap(frame, fromA)` may change or drop (return
 * null) a frame in flight; frames are strings or ArrayBuffers.
 */
export function socketPair(tap = (frame) => frame) {
  const make = () => ({
    binaryType: 'arraybuffer',
    readyState: 0,
    onopen: null,
    onmessage: null,
    onclose: null,
    onerror: null,
  });
  const a = make();
  const b = make();
  const wire = (from, to, fromA) => {
    from.send = (data) => {
      if (from.readyState !== 1) throw new Error('not open');
      let frame = typeof data === 'string' ? data : new Uint8Array(data).slice().buffer;
      frame = tap(frame, fromA);
      if (frame === null) return;
      setImmediate(() => to.readyState === 1 && to.onmessage?.({ data: frame }));
    };
    from.close = (code = 1000, reason = '') => {
      if (from.readyState === 3) return;
      from.readyState = 3;
      setImmediate(() => {
        from.onclose?.({ code, reason });
        if (to.readyState !== 3) {
          to.readyState = 3;
          to.onclose?.({ code, reason });
        }
      });
    };
  };
  wire(a, b, true);
  wire(b, a, false);
  setImmediate(() => {
    a.readyState = 1;
    b.readyState = 1;
    a.onopen?.({});
    b.onopen?.({});
  });
  return [a, b];
}
