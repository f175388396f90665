// The helper's texts, in one place so that a translation can follow. Sentences that the
// command-line viewer also prints are the same words here.

export const texts = {
  waiting: (seconds) => `Waiting for the person to open the invite… ${seconds} s`,
  waitingForAnswer: 'They are connected. Waiting for them to compare the number and press Allow…',
  waitingForInstall: 'They are connected. Waiting for them to allow installing…',
  checkSentence:
    'Read this number aloud to the person: their Quillmarch Agent shows the same number. ' +
    'If theirs is different, press Cancel: someone else may be in between.',
  legacy:
    'Their Quillmarch Agent used the older handshake, without commitments. Compare the number ' +
    'with extra care, and ask them to download the agent again from the invite link.',
  declined: 'They declined. Nothing was shared.',
  installDeclined: 'They declined. Nothing was installed.',
  installed: (name) => `Unattended access is set up: ${name} is saved under Computers.`,
  passwordShort: 'The password needs at least 8 characters.',
  strength: ['Weak: add more characters, or words.', 'Fair.', 'Good.', 'Strong.'],
  copied: (what) => `${what} copied.`,
  copyFailed: 'This browser didn\'t allow copying: select the text and copy it yourself.',
  offlineWake:
    ' A page can\'t wake a computer. If it sleeps and has Wake-on-LAN, wake it with ' +
    'the command-line viewer ("quillmarch-viewer wake MAC-ADDRESS" on a computer in the same ' +
    'network), then connect again.',
  confirmRemove: (name) =>
    `Remove unattended access from ${name}? The computer stops accepting connections, and ` +
    'it is removed from this list.',
  noComputers: 'No computers are saved yet. An invite that sets up unattended access adds one.',
  removed: (name) => `Unattended access was removed from ${name}.`,
  connecting: (name) => `Connecting to ${name}…`,
  sessionEnded: 'The session ended.',
  youEnded: 'You ended the session.',
  noToken: 'Paste your account token to sign in.',
  signInAgain: 'Sign in to your Quillmarch account to connect.',
  stats: (fps, bytes) => `${fps.toFixed(1)} frames/s · ${formatBytes(bytes)}`,
  fit: 'Fit to window',
  actual: 'Actual size',
  clipboardDenied: 'This browser didn\'t allow reading your clipboard: paste into the box instead.',
};

export function formatBytes(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(0)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

// "482913507" → "482 913 507", as the person's window and invite page show a code.
export function codeForReading(code) {
  return String(code).replace(/(\d{3})(?=\d)/g, '$1 ');
}

// 0 (weak) to 3 (strong) from length and the kinds of characters: a hint, not a rule.
export function strengthOf(password) {
  const kinds = [/[a-z]/, /[A-Z]/, /[0-9]/, /[^A-Za-z0-9]/].filter((re) => re.test(password)).length;
  if (password.length < 8) return 0;
  let score = password.length >= 16 ? 2 : password.length >= 12 ? 1 : 0;
  if (kinds >= 3) score += 1;
  return Math.min(3, score);
}
