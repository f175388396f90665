// The page's one door to the protocol modules: each flow of the page is a few calls here, so
// the DOM code never handles keys, records or the relay's messages itself.
import { createInvite as makeInvite, connectViewer as joinInvite, waitForPartner as partner,
  waitForAllow, requestConnectTicket } from '../proto/relay.js';
import { install as offerInstall, passwordProblem } from '../proto/install.js';

export { passwordProblem };
import { connectInstalled as reachInstalled, uninstall as removeInstalled } from '../proto/unattended.js';
import { ComputersStore } from '../proto/store.js';
import { RfbClient } from '../proto/rfb.js';

// The keyboard's table comes on its own: the page works (without typing) until it is there.
let keysyms = null;
import('../proto/keysyms.js').then((m) => { keysyms = m; }).catch(() => {});

const store = () => new ComputersStore(localStorage);

export function createInvite(site, token, name, purpose) {
  return makeInvite({ site, token, name, purpose });
}

export function connectViewer(site, invite) {
  return joinInvite({ site, invite });
}

export function waitForPartner(link) {
  return partner(link);
}

/** Secures a paired invite link: the check number, and whether the older handshake was used. */
export async function secure(link) {
  const checkCode = await link.secureAsViewer();
  return { checkCode, legacy: link.legacy === true };
}

/** The person's answer: {allowed} or {allowed: false, reason}. */
export async function waitForAnswer(link) {
  try {
    await waitForAllow(link);
    return { allowed: true };
  } catch (error) {
    if (error && error.declined) return { allowed: false, reason: error.message };
    throw error;
  }
}

export async function install(link, password) {
  return offerInstall(link, password);
}

export function loadComputers() {
  return store().load();
}

export function saveComputer(computer) {
  return store().add(computer);
}

export function forgetComputer(id) {
  return store().remove(id);
}

const ticketFor = (site, token) => () => requestConnectTicket({ site, token });

/** The password-checked link to a saved computer; for "uninstall", resolves once removed. */
export async function connectInstalled({ site, token, computer, password, viewerName, action, viewport }) {
  const options = {
    site, hostId: computer.id, staticKey: computer.staticKey || undefined, password, viewerName,
    action, viewport, getTicket: ticketFor(site, token),
  };
  if (action === 'uninstall') {
    await removeInstalled(options);
    return { close() {} };
  }
  return reachInstalled(options);
}

/**
 * An RFB session over a secured link. `events`: size(w, h), rect(x, y, w, h, rgba), update(),
 * bytes(n), clipboard(text), end(reason). Returns {pointer, key, clipboard, close}.
 */
export function openRfb(link, events) {
  const channel = link.channel();
  let lastBytes = 0;
  const client = new RfbClient(channel, {
    onResize(width, height) { events.size(width, height); },
    onUpdate(rects, framebuffer) {
      draw(rects, framebuffer);
    },
  });
  function draw(rects, framebuffer) {
      for (const r of rects) {
        if (r.width <= 0 || r.height <= 0) continue;
        const rgba = new Uint8ClampedArray(r.width * r.height * 4);
        for (let y = 0; y < r.height; ++y) {
          const from = ((r.y + y) * client.width + r.x) * 4;
          rgba.set(framebuffer.subarray(from, from + r.width * 4), y * r.width * 4);
        }
        events.rect(r.x, r.y, r.width, r.height, rgba);
      }
      events.bytes(client.bytes - lastBytes);
      lastBytes = client.bytes;
      events.update();
  }
  Object.assign(client.handlers, {
    onClipboard(text) { events.clipboard(text); },
    onBell() {},
    onClose(reason) { events.end(reason); },
  });
  client.start().catch((error) => events.end(error?.message || null));
  return {
    pointer: (x, y, mask) => client.pointer(x, y, mask),
    key: (keysym, down) => client.key(keysym, down),
    clipboard: (text) => client.clipboard(text).catch(() => {}),
    close: () => client.close(),
  };
}

/** The X keysym of a key event, or null for a key the other computer has no use for. */
export function keysymOf(event) {
  if (!keysyms) return null;
  const of = keysyms.keysymFromEvent || keysyms.keysymOf || keysyms.keysymFor;
  return of ? of(event) : null;
}
