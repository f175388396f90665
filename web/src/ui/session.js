// The remote desktop in the page: the RFB client's pictures on a canvas, the helper's pointer,
// keys and clipboard back to the other computer, the rate and bytes in a corner, and the end.
import { openRfb, keysymOf } from './proto.js';
import { texts } from './texts.js';

const $ = (id) => document.getElementById(id);

// RFB button mask bits: left, middle, right, then the wheel as buttons 4 to 7.
const BUTTON_BITS = [1, 2, 4];
const WHEEL_UP = 8, WHEEL_DOWN = 16, WHEEL_LEFT = 32, WHEEL_RIGHT = 64;

/**
 * Runs one session on a secured link until it ends; resolves with the sentence that says why.
 * @param {object} link the secured relay link (proto layer)
 * @returns {Promise<string>}
 */
export function runSession(link) {
  const canvas = $('screen');
  const box = $('screen-box');
  const context = canvas.getContext('2d', { alpha: false, willReadFrequently: false });
  const stats = { frames: 0, bytes: 0, since: performance.now(), shownFrames: 0 };
  let buttons = 0;
  let last = { x: 0, y: 0 };
  const cleanups = [];
  const listen = (target, type, handler, options) => {
    target.addEventListener(type, handler, options);
    cleanups.push(() => target.removeEventListener(type, handler, options));
  };

  return new Promise((resolve) => {
    let ended = false;
    let client;
    const finish = (reason) => {
      if (ended) return;
      ended = true;
      for (const undo of cleanups) undo();
      clearInterval(ticker);
      try { client?.close(); } catch { /* already closed */ }
      window.quillmarchSession = null;
      resolve(reason);
    };

    client = openRfb(link, {
      size(width, height) {
        canvas.width = width;
        canvas.height = height;
      },
      rect(x, y, width, height, rgba) {
        context.putImageData(new ImageData(rgba, width, height), x, y);
      },
      update() {
        stats.frames += 1;
        stats.shownFrames += 1;
      },
      bytes(n) { stats.bytes += n; },
      clipboard(text) { $('remote-clip').value = text; },
      end(reason) { finish(reason || texts.sessionEnded); },
    });

    // For the browser tests and the figures: counts only, never pixels or keys.
    window.quillmarchSession = {
      get frames() { return stats.shownFrames; },
      get bytes() { return stats.bytes; },
      get width() { return canvas.width; },
      get height() { return canvas.height; },
    };

    const ticker = setInterval(() => {
      const now = performance.now();
      const fps = (stats.frames * 1000) / Math.max(1, now - stats.since);
      $('stats').textContent = texts.stats(fps, stats.bytes);
      stats.frames = 0;
      stats.since = now;
    }, 1000);

    // Canvas pixels under a pointer event, whatever the canvas is scaled to.
    const at = (event) => {
      const r = canvas.getBoundingClientRect();
      // object-fit: contain leaves bands around the picture when the box's shape differs.
      const scale = Math.min(r.width / canvas.width, r.height / canvas.height) || 1;
      const left = r.left + (r.width - canvas.width * scale) / 2;
      const top = r.top + (r.height - canvas.height * scale) / 2;
      const x = Math.floor((event.clientX - left) / scale);
      const y = Math.floor((event.clientY - top) / scale);
      return {
        x: Math.max(0, Math.min(canvas.width - 1, x)),
        y: Math.max(0, Math.min(canvas.height - 1, y)),
      };
    };
    const sendPointer = (p, mask) => {
      last = p;
      client.pointer(p.x, p.y, mask);
    };
    const bitOf = (button) => (button === 0 ? 1 : button === 1 ? 2 : button === 2 ? 4 : 0);

    listen(canvas, 'pointermove', (e) => sendPointer(at(e), buttons));
    listen(canvas, 'pointerdown', (e) => {
      canvas.focus();
      canvas.setPointerCapture?.(e.pointerId);
      buttons |= bitOf(e.button);
      sendPointer(at(e), buttons);
      e.preventDefault();
    });
    listen(canvas, 'pointerup', (e) => {
      buttons &= ~bitOf(e.button);
      sendPointer(at(e), buttons);
      e.preventDefault();
    });
    listen(canvas, 'contextmenu', (e) => e.preventDefault());
    listen(canvas, 'wheel', (e) => {
      e.preventDefault();
      const p = at(e);
      const bit = e.deltaY < 0 ? WHEEL_UP : e.deltaY > 0 ? WHEEL_DOWN
        : e.deltaX < 0 ? WHEEL_LEFT : e.deltaX > 0 ? WHEEL_RIGHT : 0;
      if (!bit) return;
      sendPointer(p, buttons | bit);
      sendPointer(p, buttons);
    }, { passive: false });

    // Keys while the canvas has focus go to the other computer, also those the browser would
    // take (Tab, Backspace, arrows); a key that went down here comes up here.
    const down = new Map();
    listen(canvas, 'keydown', (e) => {
      const keysym = keysymOf(e);
      if (keysym == null) return;
      e.preventDefault();
      down.set(e.code || e.key, keysym);
      client.key(keysym, true);
    });
    listen(canvas, 'keyup', (e) => {
      const keysym = down.get(e.code || e.key) ?? keysymOf(e);
      if (keysym == null) return;
      e.preventDefault();
      down.delete(e.code || e.key);
      client.key(keysym, false);
    });
    listen(canvas, 'blur', () => {
      for (const keysym of down.values()) client.key(keysym, false);
      down.clear();
      if (buttons) sendPointer(last, (buttons = 0));
    });

    listen($('scale'), 'click', () => {
      const fit = box.classList.toggle('fit');
      $('scale').textContent = fit ? texts.fit : texts.actual;
      $('scale').setAttribute('aria-pressed', String(fit));
    });
    listen($('fullscreen'), 'click', async () => {
      if (document.fullscreenElement) await document.exitFullscreen();
      else await box.requestFullscreen?.().catch(() => {});
      canvas.focus();
    });
    listen($('end'), 'click', () => finish(texts.youEnded));
    listen($('paste-send'), 'click', () => client.clipboard($('paste').value));
    listen($('paste-from-mine'), 'click', async () => {
      try {
        $('paste').value = await navigator.clipboard.readText();
        client.clipboard($('paste').value);
      } catch {
        $('paste').value = '';
        $('paste').placeholder = texts.clipboardDenied;
      }
    });
    listen($('copy-remote'), 'click', async () => {
      try { await navigator.clipboard.writeText($('remote-clip').value); } catch {
        $('remote-clip').select();
      }
    });
    canvas.focus();
  });
}
