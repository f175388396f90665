/**
 * The viewer's side of the relay: making an invite, joining as its viewer over WebSocket, the
 * relay's and the agent's JSON messages, and, once secured, the remote session as a byte
 * channel. Runs in the page and under Node; no DOM.
 *
 * ## Injected pieces
 * - `fetch`: (url, init) → Promise<Response> (default globalThis.fetch). The page's calls carry
 *   the helper's bearer token.
 * - `socketFactory`: (url: string) → a WebSocket-like object (the browser's `WebSocket`
 *   interface: `binaryType`, `send(data)`, `close(code?, reason?)`, `onopen`, `onmessage({data:
 *   string|ArrayBuffer})`, `onerror`, `onclose({code, reason})`). Default:
 *   `(url) => new globalThis.WebSocket(url)`. A factory may set `httpStatus` on the close event
 *   of a refused upgrade (a browser cannot), so refusals can be told apart.
 * - `getTicket`: () → Promise<string>: a short-lived, single-use connect ticket, sent as the
 *   query item `ticket=` of the WebSocket URL, because a page cannot send an Authorization
 *   header on a WebSocket. `requestConnectTicket({site, token, fetch})` makes one.
 *
 * ## ByteChannel: the secured remote session, as rfb.js uses it
 * ```
 * interface ByteChannel {
 *   // Exactly `count` bytes (at most MAX_READ, 256 MiB); rejects with ChannelClosed (its
 *   // message: why the session ended) once the link has ended and fewer remain. One read at
 *   // a time. The bytes may be a view into the received record: do not write into them.
 *   read(count: number): Promise<Uint8Array>;
 *   // Bytes in order, sealed in pieces of at most 1 MiB; rejects with ChannelClosed when the
 *   // link is gone. Writes may overlap: they leave in call order.
 *   write(bytes: Uint8Array): Promise<void>;
 *   // Ends the session (WebSocket close 1000). Pending reads reject with ChannelClosed.
 *   close(): void;
 *   // Resolves, once, with {reason: string, failed: boolean} when the link has ended.
 *   readonly ended: Promise<{reason: string, failed: boolean}>;
 *   // Bytes received and sent so far (payload, not counting sealing).
 *   readonly bytesIn: number; readonly bytesOut: number;
 * }
 * ```
 *
 * ## Flow of an invite (one-off)
 * ```
 * const invite = await createInvite({site, token, name});            // invite.code, .link
 * const link = await connectViewer({site, invite});
 * await waitForPartner(link, {onWaiting});                            // "paired"
 * const checkCode = await link.secureAsViewer();                     // show it
 * await waitForAllow(link);                                           // throws on decline
 * const channel = link.channel();                                     // RFB over it
 * ```
 * Failures reject with `RelayError` (its message is the sentence to show).
 */
import { E2EError, RECORD_JSON, RECORD_PAYLOAD, secureAsViewer as handshake } from './e2e.js';
import { fromUtf8, utf8 } from './bytes.js';

/** Close codes the relay uses. */
export const CLOSE = Object.freeze({
  normal: 1000,
  goingAway: 1001,
  abnormal: 1006,
  policyViolation: 1008,
  messageTooBig: 1009,
  tryAgainLater: 1013,
  computerOffline: 4404,
});

const MAX_JSON = 65536;
const PIECE = 1048576;
// Room for what arrives before the page reads it; an RFB client reads as fast as it comes, so
// this much unread means a hostile sender.
const MAX_UNREAD = 64 * 1048576;

export const DECLINED = 'They declined. Nothing was shared.';
const UNEXPECTED = 'The other side sent something unexpected.';

/**
 * A failure with the sentence to show. `ending` ('computerOffline', 'closedWithReason',
 * 'closed', 'lost') says how the link ended when it did; `computerUnavailable` marks an
 * installed computer that is not there.
 */
export class RelayError extends Error {
  constructor(sentence, { ending = null, closeCode = null, computerUnavailable = false, status = 0 } = {}) {
    super(sentence);
    this.name = 'RelayError';
    this.ending = ending;
    this.closeCode = closeCode;
    this.computerUnavailable = computerUnavailable;
    this.status = status;
  }
}

/** The end of a byte channel. */
export class ChannelClosed extends Error {
  constructor(reason = 'The session ended.') {
    super(reason);
    this.name = 'ChannelClosed';
  }
}

/** @param {string} site @returns {string} the host (with port when given) sentences name */
export function siteHostName(site) {
  try {
    const url = new URL(site);
    if (url.host) return url.host;
  } catch {
    // not a URL: named as it is
  }
  const text = String(site);
  return text.length > 64 ? `${text.slice(0, 64)}…` : text;
}

/** @param {string} code @returns {string} nine characters as three groups of three */
export function formatCode(code) {
  return typeof code === 'string' && code.length === 9
    ? `${code.slice(0, 3)} ${code.slice(3, 6)} ${code.slice(6)}`
    : code;
}

/**
 * The relay endpoint for a site: ws for http sites, wss otherwise; the site's host and port,
 * `path`, and only the given query items (in order). Null when the site has no host.
 * @param {string} site @param {string} path @param {Array<[string, string]>} query
 */
export function endpointUrl(site, path, query) {
  let url;
  try {
    url = new URL(site);
  } catch {
    return null;
  }
  if (!url.host) return null;
  const scheme = url.protocol === 'http:' ? 'ws:' : 'wss:';
  const items = query.map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v)}`);
  return `${scheme}//${url.host}${path}${items.length ? `?${items.join('&')}` : ''}`;
}

/** A URL under the site's own path: its path with `parts` appended; null for no URL. */
export function siteUrl(site, parts) {
  let url;
  try {
    url = new URL(site);
  } catch {
    return null;
  }
  url.search = '';
  url.hash = '';
  let path = url.pathname;
  if (!path.endsWith('/')) path += '/';
  url.pathname = path + parts.join('/');
  return url.toString();
}

/** @param {string} site @returns {string|null} the invite URL: the site's path + api/share/invites */
export function inviteUrl(site) {
  return siteUrl(site, ['api', 'share', 'invites']);
}

async function readBody(response) {
  try {
    return await response.text();
  } catch {
    return '';
  }
}

function jsonObjectOf(text) {
  if (typeof text !== 'string' || text.length > MAX_JSON) return null;
  try {
    const value = JSON.parse(text);
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

/**
 * Asks the service for a new invite.
 * @param {object} a
 * @param {string} a.site the service site (the page's own origin)
 * @param {string} a.token the helper's bearer token
 * @param {string} a.name the helper's name as the person sees it
 * @param {string} [a.purpose] "install" for an invite with the install offer
 * @param {typeof fetch} [a.fetch]
 * @returns {Promise<{id: string, code: string, link: string, viewerKey: string, expiresIn: number}>}
 */
export async function createInvite({ site, token, name, purpose, fetch = globalThis.fetch }) {
  const host = siteHostName(site);
  const url = inviteUrl(site);
  if (!url) throw new RelayError(`${host} couldn't be reached (the site address is not valid).`);
  const body = { name };
  if (purpose !== undefined && purpose !== null) body.purpose = purpose;
  let response;
  try {
    response = await fetch(url, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      credentials: 'omit',
    });
  } catch (error) {
    throw new RelayError(`${host} couldn't be reached (${error?.message ?? error}).`);
  }
  const text = await readBody(response);
  const json = jsonObjectOf(text);
  if (response.status === 200) {
    const ok =
      json &&
      typeof json.id === 'string' &&
      typeof json.code === 'string' &&
      typeof json.link === 'string' &&
      typeof json.viewerKey === 'string' &&
      Number.isInteger(json.expiresIn) &&
      /^[0-9]{9}$/.test(json.code) &&
      json.id.length === 10;
    if (ok) {
      const { id, code, link, viewerKey, expiresIn } = json;
      return { id, code, link, viewerKey, expiresIn };
    }
    throw new RelayError(`${host}'s answer couldn't be read.`);
  }
  if (json && typeof json.error === 'string') throw new RelayError(json.error, { status: response.status });
  throw new RelayError(`${host} answered ${response.status}.`, { status: response.status });
}

/**
 * A short-lived, single-use connect ticket for one WebSocket (POST api/share/tickets under the
 * site's path, with the bearer token). The answer is {"ticket": text, "expiresIn": seconds}.
 * @param {{site: string, token: string, fetch?: typeof fetch}} a @returns {Promise<string>}
 */
export async function requestConnectTicket({ site, token, fetch = globalThis.fetch }) {
  const host = siteHostName(site);
  const url = siteUrl(site, ['api', 'share', 'tickets']);
  if (!url) throw new RelayError(`${host} couldn't be reached (the site address is not valid).`);
  let response;
  try {
    response = await fetch(url, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}` },
      credentials: 'omit',
    });
  } catch (error) {
    throw new RelayError(`${host} couldn't be reached (${error?.message ?? error}).`);
  }
  const json = jsonObjectOf(await readBody(response));
  if (response.status === 200) {
    if (json && typeof json.ticket === 'string' && json.ticket.length > 0) return json.ticket;
    throw new RelayError(`${host}'s answer couldn't be read.`, { status: 200 });
  }
  if (json && typeof json.error === 'string') throw new RelayError(json.error, { status: response.status });
  if (response.status === 401) {
    throw new RelayError('Sign in to your Quillmarch account to connect (Settings → Account).', { status: 401 });
  }
  throw new RelayError(`${host} answered ${response.status}.`, { status: response.status });
}

function refusal(host, status, bearer, explain) {
  if (!status) {
    return new RelayError(`${host} couldn't be reached. Check the internet connection and try again.`);
  }
  if (status === 429) return new RelayError('Too many tries. Wait a minute and try again.', { status });
  if (status === 401 && bearer) {
    return new RelayError('Sign in to your Quillmarch account to connect (Settings → Account).', { status });
  }
  const explained = explain?.(status);
  if (explained) return explained;
  return new RelayError(`${host} refused the connection (${status}).`, { status });
}

const defaultSocketFactory = (url) => new globalThis.WebSocket(url);

/**
 * Opens a relay link and waits for the relay's first message, which the link keeps pending.
 * @param {object} a
 * @param {string} a.site @param {string} a.path @param {Array<[string, string]>} a.query
 * @param {boolean} [a.bearer] whether the native client would send the bearer token (then the
 *   ticket stands for it, and a 401 is the sign-in sentence)
 * @param {(status: number) => RelayError|null} [a.explain]
 * @param {() => Promise<string>} [a.getTicket]
 * @param {(url: string) => object} [a.socketFactory]
 * @param {number} [a.timeoutMs] for the upgrade and the first message (20 s)
 * @returns {Promise<RelayLink>}
 */
export async function connect({ site, path, query, bearer = false, explain, getTicket, socketFactory, timeoutMs = 20000 }) {
  const host = siteHostName(site);
  const items = [...query];
  if (getTicket) items.push(['ticket', await getTicket()]);
  const url = endpointUrl(site, path, items);
  if (!url) throw refusal(host, 0, bearer, explain);
  const socket = (socketFactory ?? defaultSocketFactory)(url);
  const link = new RelayLink(socket, host);
  let timer;
  let timedOut = false;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => {
      timedOut = true;
      reject(refusal(host, 0, bearer, explain));
    }, timeoutMs);
  });
  try {
    const first = await Promise.race([link.opened.then(() => link.receiveJSON()), expiry]);
    link.setPending(first);
    return link;
  } catch (error) {
    link.close(CLOSE.goingAway);
    // A relay that does not answer in time counts as unreachable, whether or not it upgraded.
    if (timedOut) throw error;
    if (error instanceof RelayError && error.computerUnavailable) throw error;
    if (!link.wasOpen) throw refusal(host, link.httpStatus, bearer, explain);
    if (link.tooLarge) throw new RelayError(`${host} sent a message too large to read.`);
    if (error instanceof RelayError && error.ending === null) throw new RelayError(`${host}'s answer couldn't be read.`);
    throw error;
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Joins the relay as the viewer of an invite (the invite's id and viewer key).
 * @param {{site: string, invite: {id: string, viewerKey: string}, socketFactory?: Function,
 *   getTicket?: () => Promise<string>}} a
 */
export function connectViewer({ site, invite, socketFactory, getTicket }) {
  return connect({
    site,
    path: '/api/share/viewer',
    query: [
      ['id', invite.id],
      ['key', invite.viewerKey],
    ],
    socketFactory,
    getTicket,
    explain: (status) =>
      status === 404
        ? new RelayError("This invite isn't valid any more (it expired, or was used). Make a new one.", { status })
        : null,
  });
}

/**
 * Reads the relay's messages until the person has joined ("paired"); `onWaiting` hears each
 * "waiting". Returns the "paired" message.
 * @param {RelayLink} link @param {{onWaiting?: () => void}} [options]
 */
export async function waitForPartner(link, { onWaiting } = {}) {
  for (;;) {
    const message = await link.readMessage();
    if (message.type === 'paired') return message;
    if (message.type === 'waiting') onWaiting?.();
  }
}

/**
 * After the check number: reads until the person allows. A decline rejects with RelayError
 * (its reason, or "They declined. Nothing was shared.") marked `declined`.
 * @param {RelayLink} link
 */
export async function waitForAllow(link) {
  for (;;) {
    const message = await link.readMessage();
    if (message.type === 'allow') return message;
    if (message.type === 'decline') {
      link.close();
      const error = new RelayError(typeof message.reason === 'string' ? message.reason : DECLINED);
      error.declined = true;
      throw error;
    }
  }
}

/**
 * One WebSocket to the relay from the viewer's end: JSON messages (clear until secured, sealed
 * after) and the remote session's bytes. One reader at a time; sends leave in call order.
 */
export class RelayLink {
  /** @param {object} socket WebSocket-like @param {string} serviceHost for sentences */
  constructor(socket, serviceHost) {
    this.socket = socket;
    this.serviceHost = serviceHost;
    this.pending = null;
    this.secure = null;
    this.checkCode = null;
    this.staticKey = null;
    this.wasOpen = false;
    this.httpStatus = 0;
    this.closeCode = null;
    this.closeReasonText = '';
    this.tooLarge = false;
    this.ending = null;
    this._frames = [];
    this._unread = 0;
    this._waiter = null;
    this._ended = false;
    this._sendChain = Promise.resolve();
    this._endListeners = [];
    socket.binaryType = 'arraybuffer';
    this.opened = new Promise((resolve, reject) => {
      socket.onopen = () => {
        this.wasOpen = true;
        resolve();
      };
      socket.onclose = (event) => {
        if (!this.wasOpen) {
          this.httpStatus = event?.httpStatus ?? 0;
          reject(new RelayError('closed before open'));
        }
        this._end(event?.code ?? CLOSE.abnormal, event?.reason ?? '');
      };
    });
    this.opened.catch(() => {});
    socket.onerror = () => {};
    socket.onmessage = (event) => this._push(event.data);
  }

  _push(data) {
    if (this._ended) return;
    const frame =
      typeof data === 'string' ? { binary: false, data: utf8(data) } : { binary: true, data: new Uint8Array(data) };
    this._unread += frame.data.length;
    if (this._unread > MAX_UNREAD) {
      this.tooLarge = true;
      this.close(CLOSE.messageTooBig);
      return;
    }
    this._frames.push(frame);
    this._wake();
  }

  _wake() {
    const waiter = this._waiter;
    this._waiter = null;
    waiter?.();
  }

  _end(code, reason) {
    if (this._ended) return;
    this._ended = true;
    this.closeCode = code;
    this.closeReasonText = reason;
    this._wake();
    for (const listener of this._endListeners) listener();
  }

  /** The next frame, or null once the link has ended and nothing is left. */
  async _nextFrame() {
    while (this._frames.length === 0) {
      if (this._ended) return null;
      await new Promise((resolve) => {
        this._waiter = resolve;
      });
    }
    const frame = this._frames.shift();
    this._unread -= frame.data.length;
    return frame;
  }

  /** The reason the other end closed with, when non-empty; else null. */
  get closeReason() {
    return this.closeReasonText ? this.closeReasonText : null;
  }

  get secured() {
    return this.secure !== null;
  }

  setPending(message) {
    this.pending = message;
  }

  /** The next JSON message: a pending one first. */
  async readMessage() {
    if (this.pending) {
      const message = this.pending;
      this.pending = null;
      return message;
    }
    return this.receiveJSON();
  }

  /** Exactly one frame as a JSON message; rejects with RelayError saying how the link ended. */
  async receiveJSON() {
    const frame = await this._nextFrame();
    if (!frame) {
      const code = this.closeCode;
      if (code === CLOSE.computerOffline) {
        this.ending = 'computerOffline';
        throw new RelayError("This computer isn't online right now. Try again in a minute.", {
          ending: this.ending,
          closeCode: code,
          computerUnavailable: true,
        });
      }
      if (this.closeReason) {
        this.ending = 'closedWithReason';
        throw new RelayError(this.closeReason, { ending: this.ending, closeCode: code });
      }
      if (code !== null && code !== CLOSE.abnormal) {
        this.ending = 'closed';
        throw new RelayError('The other side ended the session.', { ending: this.ending, closeCode: code });
      }
      this.ending = 'lost';
      throw new RelayError(`The connection to ${this.serviceHost} was lost.`, { ending: this.ending, closeCode: code });
    }
    if (frame.binary && this.secure) {
      const opened = await this.secure.open(frame.data); // throws the tamper sentence
      if (opened.kind === RECORD_JSON) {
        const message = parseJsonBytes(opened.payload);
        if (message) return message;
      }
      throw new RelayError(UNEXPECTED);
    }
    if (!frame.binary && !this.secure) {
      const message = parseJsonBytes(frame.data);
      if (message) return message;
    }
    throw new RelayError(UNEXPECTED);
  }

  /** Sends a JSON message, sealed once secured. */
  send(message) {
    const payload = utf8(JSON.stringify(message));
    if (!this.secure) return this._enqueue(() => this.socket.send(JSON.stringify(message)));
    return this._sendSealed(RECORD_JSON, payload);
  }

  _enqueue(write) {
    const step = this._sendChain.then(async () => {
      if (this._ended) throw new ChannelClosed(this._reasonText());
      await write();
    });
    this._sendChain = step.catch(() => {});
    return step;
  }

  _sendSealed(kind, payload) {
    // The counter is taken now, so records are sealed and sent in call order.
    const sealing = this.secure.seal(kind, payload);
    sealing.catch(() => {});
    return this._enqueue(async () => {
      const record = await sealing;
      if (this._ended) throw new ChannelClosed(this._reasonText());
      this.socket.send(record);
    });
  }

  /**
   * The next piece of the remote session's bytes, or null once the link has ended. A record
   * that does not open, or a JSON record now, closes the link and gives null.
   */
  async receiveData() {
    for (;;) {
      const frame = await this._nextFrame();
      if (!frame) return null;
      if (!frame.binary) continue;
      if (!this.secure) return frame.data;
      try {
        const opened = await this.secure.open(frame.data);
        if (opened.kind === RECORD_PAYLOAD) return opened.payload;
        this.failure = UNEXPECTED;
      } catch (error) {
        this.failure = error.message;
      }
      this.close();
      return null;
    }
  }

  /** Sends session bytes, sealed in pieces of at most 1 MiB once secured. */
  async sendData(bytes) {
    if (!this.secure) return this._enqueue(() => this.socket.send(bytes));
    const sends = [];
    for (let at = 0; at < bytes.length; at += PIECE) {
      sends.push(this._sendSealed(RECORD_PAYLOAD, bytes.subarray(at, Math.min(bytes.length, at + PIECE))));
    }
    await Promise.all(sends);
  }

  /** Closes the WebSocket (1000 unless another code is given). */
  close(code = CLOSE.normal, reason) {
    try {
      if (reason === undefined) this.socket.close(code);
      else this.socket.close(code, reason);
    } catch {
      // A browser lets a page close only with 1000 or 3000-4999: any other code becomes 1000.
      try {
        this.socket.close(CLOSE.normal);
      } catch {
        // already closing
      }
    }
    // Nothing that was still on its way is read after the link was closed on this side.
    this._frames = [];
    this._unread = 0;
    this._end(this.closeCode ?? code, this.closeReasonText);
  }

  /** Calls `listener` once the link has ended (at once when it already has). */
  onEnd(listener) {
    if (this._ended) listener();
    else this._endListeners.push(listener);
  }

  _reasonText() {
    if (this.failure) return this.failure;
    if (this.closeReason) return this.closeReason;
    if (this.closeCode === CLOSE.normal) return 'The session ended.';
    if (this.closeCode !== null && this.closeCode !== CLOSE.abnormal) {
      return `The relay ended the session (code ${this.closeCode}).`;
    }
    return `The connection to ${this.serviceHost} was lost.`;
  }

  /**
   * The handshake as the viewer, once paired; afterwards everything on the link is sealed.
   * @param {{expectedHostId?: string, expectedStaticKey?: Uint8Array, helloTimeoutMs?: number}} [options]
   * @returns {Promise<string>} the check number
   */
  async secureAsViewer(options = {}) {
    const result = await handshake(
      { send: (m) => this.send(m), readMessage: () => this.readMessage(), close: () => this.close() },
      options,
    );
    this.secure = result.session;
    this.checkCode = result.checkCode;
    this.staticKey = result.staticKey;
    return result.checkCode;
  }

  /** The remote session as a ByteChannel (see the top of this file). */
  channel() {
    return new RelayChannel(this);
  }
}

function parseJsonBytes(bytes) {
  if (bytes.length > MAX_JSON) return null;
  try {
    return jsonObjectOf(fromUtf8(bytes));
  } catch {
    return null;
  }
}

/** The most one read may ask for: far above a whole 8K screen in raw pixels. */
export const MAX_READ = 256 * 1048576;

/** The ByteChannel over a secured link. */
export class RelayChannel {
  constructor(link) {
    this.link = link;
    this.chunks = [];
    this.offset = 0; // into chunks[0]
    this.available = 0;
    this.bytesIn = 0;
    this.bytesOut = 0;
    this.ended = new Promise((resolve) => {
      link.onEnd(() => resolve({ reason: link._reasonText(), failed: isFailure(link) }));
    });
  }

  async read(count) {
    if (!Number.isInteger(count) || count < 0 || count > MAX_READ) {
      throw new RangeError(`a read of ${count} bytes`);
    }
    while (this.available < count) {
      const chunk = await this.link.receiveData();
      if (!chunk) throw new ChannelClosed(this.link._reasonText());
      this.bytesIn += chunk.length;
      if (chunk.length === 0) continue;
      this.chunks.push(chunk);
      this.available += chunk.length;
    }
    this.available -= count;
    const first = this.chunks[0];
    // Most reads lie within one record: a view, no copy.
    if (count === 0) return new Uint8Array(0);
    if (first.length - this.offset >= count) {
      const out = first.subarray(this.offset, this.offset + count);
      this._advance(count);
      return out;
    }
    const out = new Uint8Array(count);
    for (let at = 0; at < count; ) {
      const chunk = this.chunks[0];
      const take = Math.min(chunk.length - this.offset, count - at);
      out.set(chunk.subarray(this.offset, this.offset + take), at);
      at += take;
      this._advance(take);
    }
    return out;
  }

  _advance(count) {
    this.offset += count;
    if (this.offset === this.chunks[0].length) {
      this.chunks.shift();
      this.offset = 0;
    }
  }

  async write(bytes) {
    this.bytesOut += bytes.length;
    await this.link.sendData(bytes);
  }

  close() {
    this.link.close();
  }
}

function isFailure(link) {
  return Boolean(link.failure) || (link.closeCode !== CLOSE.normal && link.closeCode !== null);
}

export { E2EError };
