/**
 * X keysyms for browser keyboard events, for RfbClient.key(keysym, down). No DOM needed: pass
 * anything with the fields of a KeyboardEvent that matter.
 *
 *   keysymFor({ key, code, location }) → keysym (number), or null for a key that types nothing
 *                                         the computer understands (dead keys, IME composition)
 *
 * Characters become their own keysym (Latin-1: the code point; beyond: 0x01000000 + code
 * point). Named keys become the X keysyms of the same key; the left and right modifiers are
 * told apart by `code`; keypad keys by `code` (Numpad…). The Meta key (the Windows or Command
 * key) is X's Super key. When the browser cannot tell the key ("Unidentified"), the physical
 * key (`code`) of a US layout is used for letters, digits and space.
 */

/** Keysyms of keys that type no character. */
export const named = Object.freeze({
  BackSpace: 0xff08,
  Tab: 0xff09,
  Clear: 0xff0b,
  Return: 0xff0d,
  Pause: 0xff13,
  Scroll_Lock: 0xff14,
  Escape: 0xff1b,
  Home: 0xff50,
  Left: 0xff51,
  Up: 0xff52,
  Right: 0xff53,
  Down: 0xff54,
  Page_Up: 0xff55,
  Page_Down: 0xff56,
  End: 0xff57,
  Print: 0xff61,
  Insert: 0xff63,
  Menu: 0xff67,
  Num_Lock: 0xff7f,
  KP_Enter: 0xff8d,
  KP_Multiply: 0xffaa,
  KP_Add: 0xffab,
  KP_Subtract: 0xffad,
  KP_Decimal: 0xffae,
  KP_Divide: 0xffaf,
  KP_0: 0xffb0,
  KP_Equal: 0xffbd,
  F1: 0xffbe,
  Shift_L: 0xffe1,
  Shift_R: 0xffe2,
  Control_L: 0xffe3,
  Control_R: 0xffe4,
  Caps_Lock: 0xffe5,
  Alt_L: 0xffe9,
  Alt_R: 0xffea,
  Super_L: 0xffeb,
  Super_R: 0xffec,
  ISO_Level3_Shift: 0xfe03,
  Delete: 0xffff,
});

const byKey = new Map([
  ['Backspace', named.BackSpace],
  ['Tab', named.Tab],
  ['Clear', named.Clear],
  ['Enter', named.Return],
  ['Pause', named.Pause],
  ['ScrollLock', named.Scroll_Lock],
  ['Escape', named.Escape],
  ['Esc', named.Escape],
  ['Home', named.Home],
  ['ArrowLeft', named.Left],
  ['ArrowUp', named.Up],
  ['ArrowRight', named.Right],
  ['ArrowDown', named.Down],
  ['Left', named.Left],
  ['Up', named.Up],
  ['Right', named.Right],
  ['Down', named.Down],
  ['PageUp', named.Page_Up],
  ['PageDown', named.Page_Down],
  ['End', named.End],
  ['PrintScreen', named.Print],
  ['Insert', named.Insert],
  ['ContextMenu', named.Menu],
  ['NumLock', named.Num_Lock],
  ['CapsLock', named.Caps_Lock],
  ['AltGraph', named.ISO_Level3_Shift],
  ['Delete', named.Delete],
  ['Del', named.Delete],
]);

// Keys whose side matters: [left, right].
const sided = new Map([
  ['Shift', [named.Shift_L, named.Shift_R]],
  ['Control', [named.Control_L, named.Control_R]],
  ['Alt', [named.Alt_L, named.Alt_R]],
  ['Meta', [named.Super_L, named.Super_R]],
  ['OS', [named.Super_L, named.Super_R]],
  ['Super', [named.Super_L, named.Super_R]],
]);

const keypad = new Map([
  ['NumpadEnter', named.KP_Enter],
  ['NumpadMultiply', named.KP_Multiply],
  ['NumpadAdd', named.KP_Add],
  ['NumpadSubtract', named.KP_Subtract],
  ['NumpadDecimal', named.KP_Decimal],
  ['NumpadComma', named.KP_Decimal],
  ['NumpadDivide', named.KP_Divide],
  ['NumpadEqual', named.KP_Equal],
]);

/** The keysym that types one character (a string of one code point), or null. */
export function keysymForCharacter(character) {
  const cp = character.codePointAt(0);
  if (cp === undefined || String.fromCodePoint(cp) !== character) return null;
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
  if (cp < 0x100) return null; // control characters
  if (cp >= 0xd800 && cp <= 0xdfff) return null; // a lone surrogate is no character
  return 0x01000000 + cp;
}

function fromCode(code) {
  if (/^Key[A-Z]$/.test(code)) return code.charCodeAt(3) + 0x20;
  if (/^Digit[0-9]$/.test(code)) return code.charCodeAt(5);
  if (code === 'Space') return 0x20;
  return null;
}

/**
 * @param {{key?: string, code?: string, location?: number}} event
 * @returns {number|null}
 */
export function keysymFor({ key = '', code = '', location = 0 } = {}) {
  const sides = sided.get(key);
  if (sides) return code.endsWith('Right') || location === 2 ? sides[1] : sides[0];
  const f = /^F([1-9]|1[0-9]|2[0-4])$/.exec(key);
  if (f) return named.F1 + Number(f[1]) - 1;
  // The keypad: its own keysyms while it types digits and operators.
  if (code.startsWith('Numpad') || location === 3) {
    if (keypad.has(code) && ([...key].length === 1 || key === 'Enter')) return keypad.get(code);
    if (/^[0-9]$/.test(key)) return named.KP_0 + Number(key);
  }
  const k = byKey.get(key);
  if (k !== undefined) return k;
  if (key === 'Unidentified' || key === '') return fromCode(code);
  if (key === 'Dead' || key === 'Process' || key === 'Compose') return null;
  return keysymForCharacter(key);
}
