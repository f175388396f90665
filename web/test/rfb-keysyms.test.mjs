// X keysyms from browser keyboard events: a table of what the computer must receive.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { keysymFor, keysymForCharacter } from '../src/proto/keysyms.js';

test('keysymFor maps keyboard events to X keysyms', () => {
  const cases = [
    // printable characters: Latin-1 as themselves, beyond as 0x01000000 + code point
    [{ key: 'a', code: 'KeyA' }, 0x61],
    [{ key: 'A', code: 'KeyA' }, 0x41],
    [{ key: ' ', code: 'Space' }, 0x20],
    [{ key: '~', code: 'Backquote' }, 0x7e],
    [{ key: '\u00e9', code: 'Digit2' }, 0xe9],
    [{ key: '\u00a0', code: 'Space' }, 0xa0],
    [{ key: '\u20ac', code: 'KeyE' }, 0x010020ac],
    [{ key: '\u0101', code: 'KeyA' }, 0x01000101],
    [{ key: '\u{1F600}', code: '' }, 0x0101f600],
    // named keys
    [{ key: 'Backspace', code: 'Backspace' }, 0xff08],
    [{ key: 'Tab', code: 'Tab' }, 0xff09],
    [{ key: 'Enter', code: 'Enter' }, 0xff0d],
    [{ key: 'Escape', code: 'Escape' }, 0xff1b],
    [{ key: 'Delete', code: 'Delete' }, 0xffff],
    [{ key: 'Home', code: 'Home' }, 0xff50],
    [{ key: 'End', code: 'End' }, 0xff57],
    [{ key: 'PageUp', code: 'PageUp' }, 0xff55],
    [{ key: 'PageDown', code: 'PageDown' }, 0xff56],
    [{ key: 'ArrowLeft', code: 'ArrowLeft' }, 0xff51],
    [{ key: 'ArrowUp', code: 'ArrowUp' }, 0xff52],
    [{ key: 'ArrowRight', code: 'ArrowRight' }, 0xff53],
    [{ key: 'ArrowDown', code: 'ArrowDown' }, 0xff54],
    [{ key: 'Insert', code: 'Insert' }, 0xff63],
    [{ key: 'CapsLock', code: 'CapsLock' }, 0xffe5],
    [{ key: 'F1', code: 'F1' }, 0xffbe],
    [{ key: 'F12', code: 'F12' }, 0xffc9],
    [{ key: 'F20', code: 'F20' }, 0xffd1],
    // modifiers, left and right
    [{ key: 'Shift', code: 'ShiftLeft', location: 1 }, 0xffe1],
    [{ key: 'Shift', code: 'ShiftRight', location: 2 }, 0xffe2],
    [{ key: 'Control', code: 'ControlLeft', location: 1 }, 0xffe3],
    [{ key: 'Control', code: 'ControlRight', location: 2 }, 0xffe4],
    [{ key: 'Alt', code: 'AltLeft', location: 1 }, 0xffe9],
    [{ key: 'Alt', code: 'AltRight', location: 2 }, 0xffea],
    [{ key: 'Meta', code: 'MetaLeft', location: 1 }, 0xffeb],
    [{ key: 'Meta', code: 'MetaRight', location: 2 }, 0xffec],
    [{ key: 'AltGraph', code: 'AltRight', location: 2 }, 0xfe03],
    // the keypad: digits and operators as keypad keysyms; with Num Lock off, its named keys
    [{ key: '5', code: 'Numpad5', location: 3 }, 0xffb5],
    [{ key: '0', code: 'Numpad0', location: 3 }, 0xffb0],
    [{ key: '+', code: 'NumpadAdd', location: 3 }, 0xffab],
    [{ key: '.', code: 'NumpadDecimal', location: 3 }, 0xffae],
    [{ key: 'Enter', code: 'NumpadEnter', location: 3 }, 0xff8d],
    [{ key: 'ArrowUp', code: 'Numpad8', location: 3 }, 0xff52],
    [{ key: 'Delete', code: 'NumpadDecimal', location: 3 }, 0xffff],
    // a digit on the main row is the character
    [{ key: '5', code: 'Digit5' }, 0x35],
    // the browser could not tell the key: the physical key of a US layout
    [{ key: 'Unidentified', code: 'KeyQ' }, 0x71],
    [{ key: 'Unidentified', code: 'Digit7' }, 0x37],
    [{ key: 'Unidentified', code: 'Space' }, 0x20],
    // nothing to send
    [{ key: 'Dead', code: 'Quote' }, null],
    [{ key: 'Process', code: 'KeyA' }, null],
    [{ key: 'Unidentified', code: 'Lang1' }, null],
    [{ key: '\u0007', code: '' }, null],
    [{ key: '\u007f', code: '' }, null],
    [{ key: '\u0085', code: '' }, null],
    [{ key: 'ab', code: '' }, null],
  ];
  for (const [event, want] of cases) {
    assert.equal(keysymFor(event), want, JSON.stringify(event));
  }
});

test('keysymForCharacter: one code point only, no control characters or lone surrogates', () => {
  const cases = [
    ['z', 0x7a],
    ['\u00ff', 0xff],
    ['\u0100', 0x01000100],
    ['\ud800', null],
    ['', null],
    ['\u001b', null],
    ['e\u0301', null],
  ];
  for (const [text, want] of cases) assert.equal(keysymForCharacter(text), want, JSON.stringify(text));
});
