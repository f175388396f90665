// A small WebSocket client for the tests under Node 20 (which has no global WebSocket without
// a flag), with the browser's interface that relay.js takes from its socket factory. Unlike a
// browser it can add request headers (the native clients' Authorization) and reports the HTTP
// status of a refused upgrade as `httpStatus` on the close event. Loopback test use only.
import { randomBytes, createHash } from 'node:crypto';
import http from 'node:http';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const MAX_MESSAGE = 16 * 1048576;

export class NodeWebSocket {
  /** @param {string} url ws://… @param {{headers?: object}} [options] */
  constructor(url, { headers = {} } = {}) {
    this.url = url;
    this.binaryType = 'arraybuffer';
    this.onopen = null;
    this.onmessage = null;
    this.onclose = null;
    this.onerror = null;
    this.readyState = 0;
    this._closed = false;
    const target = new URL(url.replace(/^ws/, 'http'));
    const key = randomBytes(16).toString('base64');
    const request = http.request({
      host: target.hostname,
      port: target.port,
      path: target.pathname + target.search,
      headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': key, ...headers },
    });
    request.on('upgrade', (response, socket, head) => {
      const accept = createHash('sha1').update(key + GUID).digest('base64');
      if (response.headers['sec-websocket-accept'] !== accept) {
        socket.destroy();
        this._finish(1006, '', 0);
        return;
      }
      this._socket = socket;
      this._buffer = Buffer.alloc(0);
      this._fragments = null;
      this.readyState = 1;
      socket.on('data', (data) => this._data(data));
      socket.on('close', () => this._finish(this._closeCode ?? 1006, this._closeReason ?? ''));
      socket.on('error', () => {});
      this.onopen?.({});
      if (head.length) this._data(head);
    });
    request.on('response', (response) => {
      response.resume();
      this._finish(1006, '', response.statusCode);
    });
    request.on('error', () => this._finish(1006, '', 0));
    request.end();
  }

  _finish(code, reason, httpStatus) {
    if (this._closed) return;
    this._closed = true;
    this.readyState = 3;
    this.onclose?.({ code, reason, httpStatus });
  }

  _data(data) {
    this._buffer = Buffer.concat([this._buffer, data]);
    for (;;) {
      const b = this._buffer;
      if (b.length < 2) return;
      const fin = (b[0] & 0x80) !== 0;
      const opcode = b[0] & 0x0f;
      let length = b[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (b.length < 4) return;
        length = b.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (b.length < 10) return;
        length = Number(b.readBigUInt64BE(2));
        at = 10;
      }
      if (length > MAX_MESSAGE) {
        this.close(1009);
        return;
      }
      if (b.length < at + length) return;
      const payload = b.subarray(at, at + length);
      this._buffer = b.subarray(at + length);
      this._frame(fin, opcode, Buffer.from(payload));
    }
  }

  _frame(fin, opcode, payload) {
    if (opcode === 8) {
      this._closeCode = payload.length >= 2 ? payload.readUInt16BE(0) : 1005;
      this._closeReason = payload.length > 2 ? payload.subarray(2).toString('utf8') : '';
      if (this.readyState === 1) this._write(8, payload.subarray(0, 2));
      this.readyState = 2;
      this._socket.end();
      return;
    }
    if (opcode === 9) return this._write(10, payload);
    if (opcode === 10) return;
    if (opcode !== 0) this._fragments = { opcode, parts: [] };
    if (!this._fragments) return;
    this._fragments.parts.push(payload);
    if (!fin) return;
    const whole = Buffer.concat(this._fragments.parts);
    const text = this._fragments.opcode === 1;
    this._fragments = null;
    const data = text
      ? whole.toString('utf8')
      : whole.buffer.slice(whole.byteOffset, whole.byteOffset + whole.length);
    this.onmessage?.({ data });
  }

  _write(opcode, payload) {
    if (!this._socket || this._socket.destroyed) return;
    const length = payload.length;
    const head = length < 126 ? Buffer.alloc(2) : length < 65536 ? Buffer.alloc(4) : Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    if (length < 126) head[1] = 0x80 | length;
    else if (length < 65536) {
      head[1] = 0x80 | 126;
      head.writeUInt16BE(length, 2);
    } else {
      head[1] = 0x80 | 127;
      head.writeBigUInt64BE(BigInt(length), 2);
    }
    const mask = randomBytes(4);
    const masked = Buffer.from(payload);
    for (let i = 0; i < masked.length; ++i) masked[i] ^= mask[i & 3];
    this._socket.write(Buffer.concat([head, mask, masked]));
  }

  send(data) {
    if (this.readyState !== 1) throw new Error('the WebSocket is not open');
    if (typeof data === 'string') this._write(1, Buffer.from(data, 'utf8'));
    else this._write(2, Buffer.from(data.buffer ?? data, data.byteOffset ?? 0, data.byteLength));
  }

  close(code = 1000, reason = '') {
    if (this.readyState === 1) {
      const payload = Buffer.alloc(2 + Buffer.byteLength(reason));
      payload.writeUInt16BE(code, 0);
      payload.write(reason, 2);
      this._write(8, payload);
      this.readyState = 2;
      this._closeCode = code;
      this._closeReason = reason;
      // The relay answers with its own close; the connection goes when it does, or soon.
      setTimeout(() => this._socket?.destroy(), 2000).unref();
    } else if (this.readyState === 0) {
      this._finish(code, reason, 0);
    }
  }
}

/** A socket factory for relay.js. */
export const nodeSocketFactory = (headers) => (url) => new NodeWebSocket(url, { headers });
