// Key sequences of the on-screen keypad and keyboard.
const test = require('node:test');
const assert = require('node:assert/strict');
const { keySequence, keyForChar, textForKeyEvent, OneShotMods, KEYPAD_EXTRA } = require('../../web/input.js');

const brief = (seq) => seq.map((m) => `${m.code}:${m.action}${m.ctrl ? '+c' : ''}${m.alt ? '+a' : ''}${m.shift ? '+s' : ''}`);

test('modifiers wrap the key: downs Ctrl, Alt, Shift; ups in reverse', () => {
  const cases = [
    [{}, ['Escape:down', 'Escape:up']],
    [{ ctrl: true }, ['ControlLeft:down+c', 'Escape:down+c', 'Escape:up+c', 'ControlLeft:up']],
    [{ shift: true, ctrl: true, alt: true }, ['ControlLeft:down+c', 'AltLeft:down+c+a', 'ShiftLeft:down+c+a+s',
      'Escape:down+c+a+s', 'Escape:up+c+a+s', 'ShiftLeft:up+c+a', 'AltLeft:up+c', 'ControlLeft:up']],
    [{ alt: true, shift: true }, ['AltLeft:down+a', 'ShiftLeft:down+a+s', 'Escape:down+a+s', 'Escape:up+a+s',
      'ShiftLeft:up+a', 'AltLeft:up']],
  ];
  for (const [mods, want] of cases) assert.deepEqual(brief(keySequence('Escape', mods)), want);
  for (const m of keySequence('Tab', { ctrl: true })) assert.equal(m.type, 'key');
});

test('one-shot modifiers apply to the next key only; combination keys carry their own', () => {
  const mods = new OneShotMods();
  mods.toggle('ctrl');
  mods.toggle('shift');
  assert.deepEqual(brief(keySequence('ArrowLeft', mods.take())),
    ['ControlLeft:down+c', 'ShiftLeft:down+c+s', 'ArrowLeft:down+c+s', 'ArrowLeft:up+c+s', 'ShiftLeft:up+c', 'ControlLeft:up']);
  assert.deepEqual(brief(keySequence('ArrowLeft', mods.take())), ['ArrowLeft:down', 'ArrowLeft:up']);
  const paste = KEYPAD_EXTRA.find((k) => k.label === 'Ctrl+V');
  assert.deepEqual(brief(keySequence(paste.code, mods.take(paste.mods))),
    ['ControlLeft:down+c', 'KeyV:down+c', 'KeyV:up+c', 'ControlLeft:up']);
  const labels = KEYPAD_EXTRA.map((k) => k.label);
  for (const l of ['Home', 'End', 'PgUp', 'PgDn', 'Ins', 'Del', 'Win', 'F1', 'F12', 'Ctrl+C', 'Ctrl+Z', 'Ctrl+A']) {
    assert.ok(labels.includes(l), l);
  }
});

test('keyboard characters map to physical keys, shifted where needed', () => {
  const cases = [['a', 'KeyA', false], ['Q', 'KeyQ', true], ['7', 'Digit7', false], ['&', 'Digit7', true],
    ['-', 'Minus', false], ['_', 'Minus', true], ['"', 'Quote', true], ['/', 'Slash', false], ['?', 'Slash', true],
    ['`', 'Backquote', false], ['~', 'Backquote', true], ['\\', 'Backslash', false], ['|', 'Backslash', true]];
  for (const [ch, code, shift] of cases) assert.deepEqual(keyForChar(ch), { code, shift }, ch);
  for (const ch of ['₩', '£', '¥', '•', 'ㅎ']) assert.equal(keyForChar(ch), null, ch);
});

test('a character its key and Shift state do not give is typed as text', () => {
  const cases = [
    // key, code, shift, ctrl, want (null: send the key)
    ['a', 'KeyA', false, false, null],
    ['A', 'KeyA', true, false, null],
    ['$', 'Digit4', true, false, null],
    [' ', 'Space', false, false, null],
    ['Enter', 'Enter', false, false, null],
    ['c', 'KeyC', false, true, null],            // a shortcut stays a key
    ['$', 'Digit4', false, false, '$'],          // a virtual keyboard without Shift events
    ['(', 'Digit9', false, false, '('],
    ['*', '', false, false, '*'],                // no physical key at all
    ['A', 'KeyA', false, false, 'A'],            // Caps Lock
    ['z', 'KeyY', false, false, 'z'],            // another layout
    ['é', 'Digit2', false, false, 'é'],
    ['Process', 'KeyA', false, false, null],     // an input method composing
  ];
  for (const [key, code, shiftKey, ctrlKey, want] of cases) {
    assert.equal(textForKeyEvent({ key, code, shiftKey, ctrlKey, altKey: false, metaKey: false }), want, `${key} ${code}`);
  }
});
