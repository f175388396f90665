// The helper's page: sign-in, invites (one-off and the install offer), saved computers and the
// session. Every text from outside (the relay, the other computer, the saved list) goes into the
// page as text, never as markup.
import * as proto from './proto.js';
import { runSession } from './session.js';
import { texts, codeForReading, strengthOf } from './texts.js';

const $ = (id) => document.getElementById(id);
const TOKEN = 'quillmarch.token';
const NAME = 'quillmarch.name';
const site = location.origin;

// The account token: sessionStorage unless the helper chose to be remembered.
const tokens = {
  get: () => sessionStorage.getItem(TOKEN) || localStorage.getItem(TOKEN) || '',
  set(token, remember) {
    sessionStorage.setItem(TOKEN, token);
    if (remember) localStorage.setItem(TOKEN, token);
    else localStorage.removeItem(TOKEN);
  },
  clear() {
    sessionStorage.removeItem(TOKEN);
    localStorage.removeItem(TOKEN);
  },
};

function problem(text) {
  const p = $('problem');
  p.textContent = text || '';
  p.hidden = !text;
}

function messageOf(error) {
  return (error && (error.description || error.message)) || String(error);
}

let current = null;
function show(view) {
  for (const v of ['signin', 'invite', 'computers', 'session', 'ended']) {
    $(`view-${v}`).hidden = v !== view;
  }
  $('nav').hidden = view === 'signin' || view === 'session';
  for (const b of document.querySelectorAll('nav [data-view]')) {
    if (b.dataset.view === view) b.setAttribute('aria-current', 'page');
    else b.removeAttribute('aria-current');
  }
  $('main').classList.toggle('wide', view === 'session');
  if (view !== current) {
    current = view;
    // Focus the view's heading so a screen reader and the keyboard start at the new content.
    const heading = $(`view-${view}`).querySelector('h2');
    if (heading && view !== 'session') {
      heading.tabIndex = -1;
      heading.focus();
    }
  }
}

// Whoever is waiting on a link ends it when the helper leaves the flow.
let active = null;
function abandon() {
  if (active) {
    try { active.close(); } catch { /* closed */ }
    active = null;
  }
}

function ended(reason) {
  $('ended-reason').textContent = reason;
  show('ended');
}

async function session(link) {
  show('session');
  const reason = await runSession(link);
  try { link.close(); } catch { /* closed */ }
  active = null;
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  ended(reason);
}

// --- sign-in ---------------------------------------------------------------------------------

$('signin-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const token = $('token').value.trim();
  if (!token) return problem(texts.noToken);
  tokens.set(token, $('remember').checked);
  localStorage.setItem(NAME, $('helper-name').value.trim());
  $('token').value = '';
  problem('');
  resetInvite();
  show('invite');
});

$('sign-out').addEventListener('click', () => {
  abandon();
  tokens.clear();
  problem('');
  show('signin');
});

for (const b of document.querySelectorAll('nav [data-view]')) {
  b.addEventListener('click', () => {
    abandon();
    problem('');
    if (b.dataset.view === 'computers') showComputers();
    else { resetInvite(); show('invite'); }
  });
}

// --- invite ----------------------------------------------------------------------------------

function installChosen() { return $('purpose-install').checked; }

function updateStrength() {
  const pw = $('install-password').value;
  $('strength').textContent = pw ? (pw.length < 8 ? texts.passwordShort : texts.strength[strengthOf(pw)]) : '';
}
for (const r of document.querySelectorAll('input[name=purpose]')) {
  r.addEventListener('change', () => { $('install-fields').hidden = !installChosen(); });
}
$('install-password').addEventListener('input', updateStrength);

function resetInvite() {
  abandon();
  $('invite-form').hidden = false;
  $('invite-made').hidden = true;
  $('check').hidden = true;
  $('legacy').hidden = true;
  $('make-invite').disabled = false;
  $('install-fields').hidden = !installChosen();
}

async function copy(text, what) {
  try {
    await navigator.clipboard.writeText(text);
    $('copied').textContent = texts.copied(what);
  } catch {
    $('copied').textContent = texts.copyFailed;
  }
}

let invite = null;
$('copy-code').addEventListener('click', () => invite && copy(invite.code, 'Code'));
$('copy-link').addEventListener('click', () => invite && copy(invite.link, 'Link'));
$('cancel-invite').addEventListener('click', () => { problem(''); resetInvite(); });

$('invite-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  problem('');
  const install = installChosen();
  let password = '';
  if (install) {
    password = $('install-password').value;
    const refused = proto.passwordProblem(password, $('install-password2').value);
    if (refused) return problem(refused);
  }
  $('make-invite').disabled = true;
  let link = null;
  try {
    invite = await proto.createInvite(site, tokens.get(), helperName(), install ? 'install' : null);
    $('invite-form').hidden = true;
    $('invite-made').hidden = false;
    $('invite-code').textContent = codeForReading(invite.code);
    $('invite-link').textContent = invite.link;
    $('invite-link').href = invite.link;
    $('copied').textContent = '';
    link = await proto.connectViewer(site, invite);
    active = link;
    const started = performance.now();
    const tick = () => { $('waiting').textContent = texts.waiting(Math.floor((performance.now() - started) / 1000)); };
    tick();
    const timer = setInterval(tick, 1000);
    try {
      await proto.waitForPartner(link);
    } finally {
      clearInterval(timer);
    }
    const secured = await proto.secure(link, null);
    $('check-number').textContent = secured.checkCode;
    $('check-sentence').textContent = texts.checkSentence;
    $('legacy').textContent = texts.legacy;
    $('legacy').hidden = !secured.legacy;
    $('check').hidden = false;
    if (install) {
      $('waiting').textContent = texts.waitingForInstall;
      const computer = await proto.install(link, password);
      $('install-password').value = $('install-password2').value = '';
      link.close();
      active = null;
      proto.saveComputer({ ...computer, site });
      ended(texts.installed(computer.name));
      return;
    }
    $('waiting').textContent = texts.waitingForAnswer;
    const answer = await proto.waitForAnswer(link);
    if (!answer.allowed) {
      link.close();
      active = null;
      ended(answer.reason || texts.declined);
      return;
    }
    await session(link);
  } catch (error) {
    if (link && active !== link) return;  // the helper cancelled: nothing to say
    abandon();
    if (error && error.declined) {
      ended(messageOf(error));
      return;
    }
    resetInvite();
    problem(messageOf(error));
  }
});

function helperName() {
  return localStorage.getItem(NAME) || 'Quillmarch helper';
}

// --- computers -------------------------------------------------------------------------------

let chosen = null;

function showComputers() {
  const list = $('computer-list');
  list.replaceChildren();
  const computers = proto.loadComputers();
  $('no-computers').textContent = texts.noComputers;
  $('no-computers').hidden = computers.length > 0;
  $('connect-form').hidden = true;
  for (const c of computers) {
    const li = document.createElement('li');
    const who = document.createElement('div');
    const name = document.createElement('strong');
    name.textContent = c.name;
    const id = document.createElement('div');
    id.className = 'id';
    id.textContent = c.id;
    who.append(name, id);
    const open = document.createElement('button');
    open.type = 'button';
    open.textContent = 'Connect…';
    open.setAttribute('aria-label', `Connect to ${c.name}`);
    open.addEventListener('click', () => choose(c));
    li.append(who, open);
    list.append(li);
  }
  show('computers');
}

function choose(computer) {
  chosen = computer;
  $('connect-title').textContent = computer.name;
  $('connect-status').textContent = '';
  $('connect-password').value = '';
  $('connect-form').hidden = false;
  $('connect-password').focus();
}

$('connect-cancel').addEventListener('click', () => {
  abandon();
  $('connect-form').hidden = true;
});

async function reach(action) {
  problem('');
  const password = $('connect-password').value;
  if (!password) { $('connect-password').focus(); return null; }
  $('connect-status').textContent = texts.connecting(chosen.name);
  const canvasBox = $('screen-box').getBoundingClientRect();
  try {
    const link = await proto.connectInstalled({
      site: chosen.site || site,
      token: tokens.get(),
      computer: chosen,
      password,
      viewerName: helperName(),
      action,
      viewport: { width: Math.round(canvasBox.width || window.innerWidth), height: Math.round(window.innerHeight) },
    });
    $('connect-password').value = '';
    return link;
  } catch (error) {
    $('connect-status').textContent = '';
    problem(messageOf(error) + (error && error.computerUnavailable ? texts.offlineWake : ''));
    return null;
  }
}

$('connect-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const link = await reach('screen');
  if (!link) return;
  active = link;
  await session(link);
});

$('remove-go').addEventListener('click', async () => {
  if (!chosen || !window.confirm(texts.confirmRemove(chosen.name))) return;
  const link = await reach('uninstall');
  if (!link) return;
  link.close();
  proto.forgetComputer(chosen.id);
  const name = chosen.name;
  showComputers();
  problem('');
  $('no-computers').hidden = false;
  $('no-computers').textContent = texts.removed(name);
});

$('ended-back').addEventListener('click', () => { resetInvite(); show('invite'); });

// --- start -----------------------------------------------------------------------------------

$('helper-name').value = localStorage.getItem(NAME) || '';
if (tokens.get()) { resetInvite(); show('invite'); } else show('signin');
