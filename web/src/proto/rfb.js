/**
 * RFB 3.8 client (the helper's side of a remote desktop session), for the browser and Node 20.
 * No DOM: the page draws `client.framebuffer` into a canvas itself.
 *
 * Byte channel (the same shape the sealed relay link gives, and the test's TCP adapter):
 *   { read(n) → Promise<Uint8Array>   exactly n bytes; rejects when the stream ended,
 *     write(bytes) → Promise            sends all of it as one unit,
 *     close()                           ends the stream; pending reads then reject }
 *
 * Use:
 *   const client = new RfbClient(channel, {
 *     onResize(width, height) {},          // the framebuffer was (re)allocated, all black
 *     onUpdate(rects, framebuffer) {},     // one FramebufferUpdate applied; rects: [{x,y,width,height,encoding}]
 *     onClipboard(text) {},                // the computer's clipboard text
 *     onBell() {},
 *     onClose(reason) {},                  // once; reason: a sentence, or null for a plain end
 *   }, { zlib: true });                    // options: zlib false asks for raw only
 *   const { width, height, name } = await client.start();   // handshake; rejects with RfbError
 *   client.pointer(x, y, buttonMask);      // bits: 1 left, 2 middle, 4 right,
 *                                          // 8/16 wheel up/down, 32/64 wheel left/right
 *   client.wheel(x, y, buttonMask, dx, dy) // one press and release of the wheel buttons for a step
 *   client.key(keysym, down);              // X keysym (see keysyms.js)
 *   await client.clipboard(text);          // UTF-8 where the computer takes it, else Latin-1
 *   client.close(reason);                  // ends the session; onClose(reason) follows
 *   client.closed                          // Promise<reason>, settles when the session ended
 *
 * State: `width`, `height`, `name`, `framebuffer` (Uint8ClampedArray, width × height × 4 bytes,
 * RGBA, alpha 255, ready for `new ImageData(framebuffer, width, height)`), counters `frames`
 * (FramebufferUpdate messages applied) and `bytes` (bytes read from the channel).
 *
 * The client asks for 32-bit true colour, little-endian, red at shift 0, green 8, blue 16, so
 * every pixel arrives as the bytes R, G, B, x and lands in the framebuffer as is. Encodings:
 * zlib (one inflate stream for the whole session), raw, DesktopSize and the extended clipboard.
 * Everything the computer sends is bounded before it is believed: sizes, rectangles, lengths.
 */

/** A sentence meant for a person: why the session could not go on. */
export class RfbError extends Error {
  constructor(message) {
    super(message);
    this.name = 'RfbError';
  }
}

/** Bounds on what the computer may announce. */
export const limits = Object.freeze({
  maxSide: 16384,
  // 8192 × 4320: an 8K display, or three 4K ones side by side.
  maxPixels: 8192 * 4320,
  maxCutText: 4 * 1024 * 1024,
  maxName: 65536,
  maxReason: 65536,
  // What this page sends: the computer takes up to 1 MiB of text.
  maxSendText: 1024 * 1024,
});

export const encodings = Object.freeze({
  raw: 0,
  zlib: 6,
  desktopSize: -223,
  extendedClipboard: -1063131698, // 0xC0A1E5CE
});

// The first word of an extended clipboard message: formats in the low bits, one action above.
const clip = Object.freeze({
  text: 1,
  caps: 1 << 24,
  request: 1 << 25,
  peek: 1 << 26,
  notify: 1 << 27,
  provide: 1 << 28,
});

/** The pixel format asked for: the bytes of each pixel are R, G, B and one unused byte. */
export const rgbaFormat = Object.freeze({
  bitsPerPixel: 32,
  depth: 24,
  bigEndian: false,
  trueColour: true,
  redMax: 255,
  greenMax: 255,
  blueMax: 255,
  redShift: 0,
  greenShift: 8,
  blueShift: 16,
});

/** The 16 wire bytes of a pixel format. */
export function pixelFormatBytes(f) {
  const b = new Uint8Array(16);
  b[0] = f.bitsPerPixel;
  b[1] = f.depth;
  b[2] = f.bigEndian ? 1 : 0;
  b[3] = f.trueColour ? 1 : 0;
  const v = new DataView(b.buffer);
  v.setUint16(4, f.redMax);
  v.setUint16(6, f.greenMax);
  v.setUint16(8, f.blueMax);
  b[10] = f.redShift;
  b[11] = f.greenShift;
  b[12] = f.blueShift;
  return b;
}

const be16 = (b, at) => (b[at] << 8) | b[at + 1];
const be32 = (b, at) => ((b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]) >>> 0;
const s32 = (b, at) => be32(b, at) | 0;

function putBe16(b, at, v) {
  b[at] = (v >>> 8) & 0xff;
  b[at + 1] = v & 0xff;
}
function putBe32(b, at, v) {
  b[at] = (v >>> 24) & 0xff;
  b[at + 1] = (v >>> 16) & 0xff;
  b[at + 2] = (v >>> 8) & 0xff;
  b[at + 3] = v & 0xff;
}

function concat(parts, total) {
  const out = new Uint8Array(total);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

const latin1 = (bytes) => {
  let s = '';
  for (let i = 0; i < bytes.length; i += 8192) {
    s += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
  }
  return s;
};

// Compressed input is handed to the decompressor this much at a time.
const inflatePiece = 16384;

/**
 * One zlib stream inflated across many pieces of input, as the zlib encoding needs: every
 * rectangle continues the stream of the one before and ends on a flush boundary, so its input
 * inflates to exactly its pixels. A pump reads the decompressor's output continuously into a
 * queue; `inflate` feeds one rectangle's input and takes exactly the bytes it needs.
 */
export class ZlibStream {
  constructor() {
    const stream = new DecompressionStream('deflate');
    this.writer = stream.writable.getWriter();
    this.reader = stream.readable.getReader();
    this.queue = [];
    this.queued = 0;
    this.failure = null;
    this.waiter = null;
    this.pumping = this.pump();
  }

  async pump() {
    try {
      for (;;) {
        const { value, done } = await this.reader.read();
        if (done) throw new RfbError('The computer ended its compressed stream.');
        if (value.length === 0) continue;
        this.queue.push(value);
        this.queued += value.length;
        this.wake();
      }
    } catch (e) {
      this.failure = e instanceof RfbError ? e : new RfbError('The computer sent pixels that could not be decompressed.');
      this.wake();
    }
  }

  wake() {
    const w = this.waiter;
    this.waiter = null;
    if (w) w();
  }

  /**
   * Feeds `input` and returns exactly `size` inflated bytes. Input goes in small pieces, each
   * written only once the one before has been taken in, and output beyond `size` is refused
   * after each piece, so a stream that inflates far past what the rectangle holds costs at most
   * one piece's worth (deflate expands at most about a thousandfold). Data that inflates to
   * less than `size` leaves the session waiting for the rest, as a slow computer would.
   */
  async inflate(input, size) {
    for (let at = 0; at < input.length; at += inflatePiece) {
      try {
        await this.writer.write(input.subarray(at, at + inflatePiece));
      } catch {
        this.check(size);
        throw new RfbError('The computer sent pixels that could not be decompressed.');
      }
      this.check(size);
    }
    while (this.queued < size) {
      this.check(size);
      await new Promise((resolve) => {
        this.waiter = resolve;
      });
    }
    this.check(size);
    const parts = [];
    let need = size;
    while (need > 0) {
      const head = this.queue[0];
      if (head.length <= need) {
        parts.push(head);
        this.queue.shift();
        need -= head.length;
      } else {
        parts.push(head.subarray(0, need));
        this.queue[0] = head.subarray(need);
        need = 0;
      }
    }
    this.queued -= size;
    return parts.length === 1 ? parts[0] : concat(parts, size);
  }

  check(size) {
    if (this.failure) throw this.failure;
    if (this.queued > size) throw new RfbError('The computer sent more pixels than its rectangle holds.');
  }

  close() {
    this.writer.abort().catch(() => {});
    this.reader.cancel().catch(() => {});
  }
}

// One whole zlib stream (an extended clipboard message), inflated piece by piece and given up
// as soon as it passes `limit`.
async function inflateWhole(bytes, limit) {
  const stream = new DecompressionStream('deflate');
  const writer = stream.writable.getWriter();
  const reader = stream.readable.getReader();
  const parts = [];
  let total = 0;
  let tooLarge = false;
  let unreadable = false;
  const reading = (async () => {
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        total += value.length;
        if (total > limit) {
          tooLarge = true;
          reader.cancel().catch(() => {});
          writer.abort().catch(() => {});
          return;
        }
        parts.push(value);
      }
    } catch {
      unreadable = true;
    }
  })();
  try {
    for (let at = 0; at < bytes.length && !tooLarge; at += inflatePiece) {
      await writer.write(bytes.subarray(at, at + inflatePiece));
    }
    if (!tooLarge) await writer.close();
  } catch {
    unreadable = true;
  }
  await reading;
  if (tooLarge) throw new RfbError('The computer sent clipboard text that is too large.');
  if (unreadable) throw new RfbError('The computer sent clipboard text that could not be read.');
  return concat(parts, total);
}

async function deflateWhole(bytes) {
  const stream = new Blob([bytes]).stream().pipeThrough(new CompressionStream('deflate'));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

export class RfbClient {
  /**
   * @param {{read(n:number):Promise<Uint8Array>, write(b:Uint8Array):Promise<void>, close():void}} channel
   * @param {{onResize?:Function, onUpdate?:Function, onClipboard?:Function, onBell?:Function, onClose?:Function}} handlers
   * @param {{zlib?:boolean}} options  zlib: false asks for raw rectangles only
   */
  constructor(channel, handlers = {}, options = {}) {
    this.channel = channel;
    this.handlers = handlers;
    this.useZlib = options.zlib ?? true;
    this.width = 0;
    this.height = 0;
    this.name = '';
    this.framebuffer = new Uint8ClampedArray(0);
    this.frames = 0;
    this.bytes = 0;
    this.zlib = null;
    this.ended = false;
    this.sending = Promise.resolve();
    // What the computer said of the extended clipboard: null until it said anything.
    this.clipboardCaps = null;
    let settle;
    this.closed = new Promise((resolve) => {
      settle = resolve;
    });
    this.settleClosed = settle;
  }

  async read(n) {
    const b = await this.channel.read(n);
    if (b.length !== n) throw new RfbError('The connection to the computer broke.');
    this.bytes += n;
    return b;
  }

  /** The handshake; resolves with the computer's screen size and name, then serves updates. */
  async start() {
    try {
      const init = await this.handshake();
      this.send(this.setPixelFormat(rgbaFormat));
      const wanted = [encodings.raw, encodings.desktopSize, encodings.extendedClipboard];
      if (this.useZlib) wanted.unshift(encodings.zlib);
      this.send(this.setEncodings(wanted));
      this.requestUpdate(false);
      this.loop();
      return init;
    } catch (e) {
      const error = e instanceof RfbError ? e : new RfbError('The connection to the computer broke.');
      this.end(error.message);
      throw error;
    }
  }

  async handshake() {
    const version = latin1(await this.read(12));
    if (!/^RFB 003\.\d{3}\n$/.test(version)) throw new RfbError("The computer doesn't speak VNC.");
    const minor = Math.min(Number(version.slice(8, 11)), 8);
    await this.channel.write(new TextEncoder().encode(`RFB 003.00${minor >= 8 ? 8 : minor >= 7 ? 7 : 3}\n`));
    if (minor >= 7) {
      const [count] = await this.read(1);
      if (count === 0) throw new RfbError(await this.reason());
      const types = await this.read(count);
      if (!types.includes(1)) throw new RfbError("The computer asks for a sign-in this page doesn't speak.");
      await this.channel.write(Uint8Array.of(1));
      if (minor >= 8) {
        const result = be32(await this.read(4), 0);
        if (result !== 0) throw new RfbError(await this.reason());
      }
    } else {
      const type = be32(await this.read(4), 0);
      if (type === 0) throw new RfbError(await this.reason());
      if (type !== 1) throw new RfbError("The computer asks for a sign-in this page doesn't speak.");
    }
    await this.channel.write(Uint8Array.of(1)); // ClientInit: share the desktop
    const head = await this.read(24);
    const width = be16(head, 0);
    const height = be16(head, 2);
    const nameLength = be32(head, 20);
    if (nameLength > limits.maxName) throw new RfbError('The computer sent a name that is too long.');
    this.name = new TextDecoder().decode(await this.read(nameLength));
    this.resize(width, height);
    return { width, height, name: this.name };
  }

  async reason() {
    const length = be32(await this.read(4), 0);
    if (length > limits.maxReason) throw new RfbError('The computer refused the connection.');
    const text = new TextDecoder().decode(await this.read(length));
    return text || 'The computer refused the connection.';
  }

  resize(width, height) {
    if (width > limits.maxSide || height > limits.maxSide || width * height > limits.maxPixels) {
      throw new RfbError(`The computer's screen (${width}x${height}) is larger than this page takes.`);
    }
    this.width = width;
    this.height = height;
    this.framebuffer = new Uint8ClampedArray(width * height * 4);
    this.handlers.onResize?.(width, height);
  }

  async loop() {
    let reason = null;
    try {
      while (!this.ended) {
        const [type] = await this.read(1);
        switch (type) {
          case 0:
            await this.onFramebufferUpdate();
            break;
          case 2:
            this.handlers.onBell?.();
            break;
          case 3:
            await this.onServerCutText();
            break;
          default:
            throw new RfbError(`The computer sent an unknown message (${type}).`);
        }
      }
    } catch (e) {
      if (!this.ended) reason = e instanceof RfbError ? e.message : null;
    }
    this.end(reason);
  }

  async onFramebufferUpdate() {
    const head = await this.read(3);
    const count = be16(head, 1);
    const rects = [];
    for (let i = 0; i < count; ++i) {
      const r = await this.read(12);
      const x = be16(r, 0);
      const y = be16(r, 2);
      const width = be16(r, 4);
      const height = be16(r, 6);
      const encoding = s32(r, 8);
      if (encoding === encodings.desktopSize) {
        this.resize(width, height);
        rects.length = 0;
        continue;
      }
      if (x + width > this.width || y + height > this.height) {
        throw new RfbError('The computer sent a rectangle outside its screen.');
      }
      const size = width * height * 4;
      if (encoding === encodings.raw) {
        this.put(x, y, width, height, await this.read(size));
      } else if (encoding === encodings.zlib) {
        const length = be32(await this.read(4), 0);
        // Deflate never grows data by more than a few bytes a block.
        if (length > size + (size >>> 8) + 1024) {
          throw new RfbError('The computer sent a compressed rectangle that is too large.');
        }
        const data = await this.read(length);
        this.zlib ??= new ZlibStream();
        this.put(x, y, width, height, await this.zlib.inflate(data, size));
      } else {
        throw new RfbError(`The computer sent pixels in an encoding this page didn't ask for (${encoding}).`);
      }
      rects.push({ x, y, width, height, encoding });
    }
    this.frames += 1;
    this.handlers.onUpdate?.(rects, this.framebuffer);
    this.requestUpdate(true);
  }

  // Pixels arrive as R, G, B, x: copied row by row with the fourth byte made opaque.
  put(x, y, width, height, pixels) {
    const fb = this.framebuffer;
    const rowBytes = width * 4;
    for (let r = 0; r < height; ++r) {
      const at = ((y + r) * this.width + x) * 4;
      fb.set(pixels.subarray(r * rowBytes, (r + 1) * rowBytes), at);
      for (let i = at + 3, end = at + rowBytes; i < end; i += 4) fb[i] = 255;
    }
  }

  async onServerCutText() {
    const head = await this.read(7);
    const length = s32(head, 3);
    if (length >= 0) {
      if (length > limits.maxCutText) throw new RfbError('The computer sent clipboard text that is too large.');
      const text = latin1(await this.read(length));
      this.handlers.onClipboard?.(text);
      return;
    }
    const size = -length;
    if (size < 4 || size > limits.maxCutText + 65536) {
      throw new RfbError('The computer sent clipboard text that is too large.');
    }
    const body = await this.read(size);
    const flags = be32(body, 0);
    if (flags & clip.caps) {
      // The sizes follow, one for each format bit set, lowest first; text is the first.
      this.clipboardCaps = {
        text: (flags & clip.text) !== 0,
        provide: (flags & clip.provide) !== 0,
        maxText: flags & clip.text && size >= 8 ? be32(body, 4) : 0,
      };
      // Ours: text, which the computer may provide or tell us it has.
      const caps = new Uint8Array(16);
      caps[0] = 6;
      putBe32(caps, 4, -8 >>> 0);
      putBe32(caps, 8, clip.caps | clip.provide | clip.notify | clip.text);
      putBe32(caps, 12, limits.maxCutText);
      this.send(caps);
      return;
    }
    if (!(flags & clip.text)) return;
    if (flags & clip.notify) {
      const request = new Uint8Array(12);
      request[0] = 6;
      putBe32(request, 4, -4 >>> 0);
      putBe32(request, 8, clip.request | clip.text);
      this.send(request);
    } else if (flags & clip.provide) {
      const data = await inflateWhole(body.subarray(4), limits.maxCutText + 4);
      if (data.length < 4) return;
      const textLength = Math.min(be32(data, 0), data.length - 4);
      let text = new TextDecoder().decode(data.subarray(4, 4 + textLength));
      const nul = text.indexOf('\0');
      if (nul >= 0) text = text.slice(0, nul);
      this.handlers.onClipboard?.(text.replace(/\r\n/g, '\n'));
    }
  }

  setPixelFormat(format) {
    const m = new Uint8Array(20);
    m[0] = 0;
    m.set(pixelFormatBytes(format), 4);
    return m;
  }

  setEncodings(list) {
    const m = new Uint8Array(4 + 4 * list.length);
    m[0] = 2;
    putBe16(m, 2, list.length);
    list.forEach((e, i) => putBe32(m, 4 + 4 * i, e >>> 0));
    return m;
  }

  requestUpdate(incremental) {
    const m = new Uint8Array(10);
    m[0] = 3;
    m[1] = incremental ? 1 : 0;
    putBe16(m, 6, this.width);
    putBe16(m, 8, this.height);
    this.send(m);
  }

  // Writes go out one after another, in the order they were made.
  send(bytes) {
    if (this.ended) return this.sending;
    this.sending = this.sending
      .then(() => (this.ended ? undefined : this.channel.write(bytes)))
      .catch(() => this.end(null));
    return this.sending;
  }

  pointer(x, y, buttonMask) {
    const m = new Uint8Array(6);
    m[0] = 5;
    m[1] = buttonMask & 0xff;
    putBe16(m, 2, Math.max(0, Math.min(Math.round(x), Math.max(this.width - 1, 0))));
    putBe16(m, 4, Math.max(0, Math.min(Math.round(y), Math.max(this.height - 1, 0))));
    return this.send(m);
  }

  /** One wheel step: dy < 0 up, dy > 0 down, dx < 0 left, dx > 0 right. */
  wheel(x, y, buttonMask, dx, dy) {
    let bits = 0;
    if (dy < 0) bits |= 8;
    if (dy > 0) bits |= 16;
    if (dx < 0) bits |= 32;
    if (dx > 0) bits |= 64;
    if (!bits) return this.sending;
    this.pointer(x, y, (buttonMask & ~0x78) | bits);
    return this.pointer(x, y, buttonMask & ~0x78);
  }

  key(keysym, down) {
    const m = new Uint8Array(8);
    m[0] = 4;
    m[1] = down ? 1 : 0;
    putBe32(m, 4, keysym >>> 0);
    return this.send(m);
  }

  /**
   * Puts `text` on the computer's clipboard: as UTF-8 when the computer announced it takes the
   * extended clipboard's text, else as Latin-1 with other characters made "?". Rejects with
   * RfbError when the text is larger than the computer takes.
   */
  async clipboard(text) {
    const caps = this.clipboardCaps;
    if (caps && caps.text && caps.provide) {
      const utf8 = new TextEncoder().encode(text.replace(/\r?\n/g, '\r\n') + '\0');
      const max = Math.min(caps.maxText || limits.maxSendText, limits.maxSendText);
      if (utf8.length > max) throw new RfbError('The clipboard text is too large for the computer.');
      const plain = new Uint8Array(4 + utf8.length);
      putBe32(plain, 0, utf8.length);
      plain.set(utf8, 4);
      const packed = await deflateWhole(plain);
      const m = new Uint8Array(12 + packed.length);
      m[0] = 6;
      putBe32(m, 4, -(4 + packed.length) >>> 0);
      putBe32(m, 8, clip.provide | clip.text);
      m.set(packed, 12);
      return this.send(m);
    }
    if (text.length > limits.maxSendText) throw new RfbError('The clipboard text is too large for the computer.');
    const m = new Uint8Array(8 + text.length);
    m[0] = 6;
    putBe32(m, 4, text.length);
    for (let i = 0; i < text.length; ++i) {
      const c = text.charCodeAt(i);
      m[8 + i] = c <= 0xff ? c : 0x3f;
    }
    return this.send(m);
  }

  end(reason) {
    if (this.ended) return;
    this.ended = true;
    try {
      this.channel.close();
    } catch {
      // closing never matters more than ending
    }
    this.zlib?.close();
    this.handlers.onClose?.(reason);
    this.settleClosed(reason);
  }

  /** Ends the session from this side; onClose(reason) follows. */
  close(reason = null) {
    this.end(reason);
  }
}
