// The keyboard and mouse paths of the input handler that a desktop user
// meets beyond plain keys: input-method text, and panning the view with the
// middle button or Space held.
const test = require('node:test');
const assert = require('node:assert/strict');

const { InputHandler, isCompositionKey, textForKeyEvent } = require('../../web/input.js');
const { Viewport } = require('../../web/viewport.js');

// A handler on fake stage, window and document elements whose listeners the
// test calls; the stage is 800 x 600 at (0, 48) over a 1920 x 1080 frame.
function make() {
  const on = (store) => (type, fn) => { (store[type] = store[type] || []).push(fn); };
  const win = {};
  const st = {};
  const fld = {};
  const fire = (store) => (type, ev) => {
    for (const fn of store[type] || []) fn(ev);
  };
  globalThis.window = { addEventListener: on(win) };
  globalThis.performance = { now: () => 1000 };
  const classes = new Set();
  const stage = {
    addEventListener: on(st),
    getBoundingClientRect: () => ({ left: 0, top: 48, width: 800, height: 600 }),
    contains: () => true,
    classList: { add: (c) => classes.add(c), remove: (c) => classes.delete(c) },
    clientWidth: 800,
    clientHeight: 600,
  };
  const field = {
    addEventListener: on(fld), value: '', style: {}, tagName: 'TEXTAREA',
    classList: { add() {}, remove() {} },
    focus() { globalThis.document.activeElement = field; },
  };
  globalThis.document = { body: {}, documentElement: {}, activeElement: null };
  globalThis.document.activeElement = globalThis.document.body;
  const vp = new Viewport(stage, { style: {} });
  vp.setFrameSize(1920, 1080);
  const sent = [];
  new InputHandler({ stage, viewport: vp, send: (m) => sent.push(m), getFrameSize: () => ({ w: 1920, h: 1080 }), imeField: field });
  const mk = (o) => ({ target: stage, preventDefault() { this.prevented = true; }, ctrlKey: false, altKey: false,
    metaKey: false, shiftKey: false, ...o });
  const key = (type, code, key, o = {}) => {
    const e = mk({ target: globalThis.document.activeElement, code, key, ...o });
    fire(win)(type, e);
    return e;
  };
  const mouse = (type, x, y, button = 0) => {
    const e = mk({ clientX: x, clientY: y, button, target: { closest: () => null } });
    (type === 'mouseup' ? fire(win) : fire(st))(type, e);
    if (type === 'mousemove') fire(win)(type, e);
  };
  const brief = () => sent.splice(0).filter((m) => m.action !== 'move' || m.type !== 'mouse')
    .map((m) => (m.type === 'text' ? `text:${m.text}` : m.type === 'key' ? `${m.code}:${m.action}` : `btn${m.btn}:${m.action}@${m.x},${m.y}`));
  return { vp, sent, key, mouse, brief, field: fire(fld), classes, fieldEl: field, blur: () => fire(win)('blur', {}) };
}

test('keys of an input method or a dead key are left to it; what it commits goes as text', () => {
  const h = make();
  const e = h.key('keydown', 'KeyG', 'Process', { keyCode: 229 });
  assert.equal(e.prevented, undefined);
  assert.equal(globalThis.document.activeElement, h.fieldEl, 'a key gives the field the focus');
  h.key('keyup', 'KeyG', 'Process', { keyCode: 229 });
  h.field('compositionstart', {});
  h.field('compositionupdate', { data: 'ㅎ' });
  h.field('beforeinput', { inputType: 'insertCompositionText', isComposing: true, data: 'ㅎ', preventDefault() { assert.fail('kept'); } });
  h.field('compositionend', { data: '한' });
  const dead = h.key('keydown', 'Quote', 'Dead');
  assert.equal(dead.prevented, undefined);
  h.key('keyup', 'Quote', 'Dead', { isComposing: true });
  h.field('compositionend', { data: '' });  // given up
  let prevented = false;
  h.field('beforeinput', { inputType: 'insertText', isComposing: false, data: '€', preventDefault() { prevented = true; } });
  assert.ok(prevented);
  h.key('keydown', 'KeyC', 'c', { ctrlKey: true });
  assert.deepEqual(h.brief(), ['text:한', 'text:€', 'KeyC:down']);
  const cases = [[{ key: 'Process' }, true], [{ key: 'a', keyCode: 229 }, true], [{ key: 'a', isComposing: true }, true],
    [{ key: 'Dead' }, true], [{ key: 'a', keyCode: 65 }, false], [{ key: 'ArrowLeft' }, false]];
  for (const [ev, want] of cases) assert.equal(isCompositionKey(ev), want, JSON.stringify(ev));
  // AltGr types its character as text, also when reported as Ctrl+Alt.
  const altGr = { key: '€', code: 'KeyE', ctrlKey: true, altKey: true, getModifierState: (m) => m === 'AltGraph' };
  assert.equal(textForKeyEvent(altGr), '€');
});

test('the middle button drags the view when it can pan; released without moving it is a middle click', () => {
  const h = make();
  h.mouse('mousedown', 100, 148, 1);  // fitted: a plain middle press
  h.mouse('mouseup', 100, 148, 1);
  assert.deepEqual(h.brief(), ['btn1:down@0,0', 'btn1:up@0,0'].map((s) => s.replace('0,0', `${h.vp.viewToFrame(100, 100).x},${h.vp.viewToFrame(100, 100).y}`)));
  h.vp.centreOn(960, 540, 1);
  const x0 = h.vp.panX;
  h.mouse('mousedown', 400, 348, 1);
  h.mouse('mousemove', 402, 349);  // within the slop
  assert.equal(h.vp.panX, x0);
  h.mouse('mousemove', 300, 300);
  assert.equal(h.vp.panX, x0 - 100);
  assert.equal(h.vp.panY, -240 - 48);
  h.mouse('mouseup', 300, 300, 1);
  assert.deepEqual(h.brief(), []);
  h.mouse('mousedown', 400, 348, 1);
  h.mouse('mouseup', 401, 348, 1);
  const f = h.vp.clientToFrame(401, 348);
  assert.deepEqual(h.brief(), [`btn1:down@${f.x},${f.y}`, `btn1:up@${f.x},${f.y}`]);
});

test('Space held pans with the left button; tapped, or followed by another key, it is typed', () => {
  const h = make();
  // Fitted: Space is a key at once.
  h.key('keydown', 'Space', ' ');
  h.key('keyup', 'Space', ' ');
  assert.deepEqual(h.brief(), ['Space:down', 'Space:up']);
  h.vp.centreOn(960, 540, 1);
  const x0 = h.vp.panX;
  h.key('keydown', 'Space', ' ');
  h.key('keydown', 'Space', ' ', { repeat: true });
  assert.ok(h.classes.has('pan-ready'));
  h.mouse('mousedown', 400, 348, 0);
  h.mouse('mousemove', 350, 348);
  h.mouse('mouseup', 350, 348, 0);
  h.key('keyup', 'Space', ' ');
  assert.equal(h.vp.panX, x0 - 50);
  assert.ok(!h.classes.has('pan-ready'));
  assert.deepEqual(h.brief(), []);
  // Tapped.
  h.key('keydown', 'Space', ' ');
  h.key('keyup', 'Space', ' ');
  assert.deepEqual(h.brief(), ['Space:down', 'Space:up']);
  // Fast typing: the next key goes down before Space is up.
  h.key('keydown', 'Space', ' ');
  h.key('keydown', 'KeyB', 'b');
  h.key('keyup', 'Space', ' ');
  h.key('keyup', 'KeyB', 'b');
  assert.deepEqual(h.brief(), ['Space:down', 'KeyB:down', 'Space:up', 'KeyB:up']);
  // The page losing the keyboard drops a held Space and a drag unsent.
  h.key('keydown', 'Space', ' ');
  h.mouse('mousedown', 400, 348, 1);
  h.blur();
  assert.ok(!h.classes.has('pan-ready') && !h.classes.has('panning'));
  const px = h.vp.panX;
  h.key('keydown', 'KeyB', 'b');
  h.mouse('mousemove', 300, 300);
  assert.equal(h.vp.panX, px);
  assert.deepEqual(h.brief(), ['KeyB:down']);
  // With a modifier it is a key.
  h.key('keydown', 'Space', ' ', { ctrlKey: true });
  assert.deepEqual(h.brief(), ['Space:down']);
});

test('a pointer resting at an edge pans a step a frame up to the edge, and the host pointer follows it', () => {
  const frames = [];
  globalThis.requestAnimationFrame = (fn) => frames.push(fn);
  try {
    const h = make();
    h.vp.centreOn(960, 540, 1);
    h.mouse('mousemove', 0, 48);  // the stage's top-left pixel
    let n = 0;
    while (frames.length && n < 1000) frames.shift()(), n++;
    assert.deepEqual([h.vp.panX, h.vp.panY], [0, 0]);
    assert.ok(n > 10, `${n} frames`);
    const moves = h.sent.filter((m) => m.type === 'mouse' && m.action === 'move');
    assert.deepEqual(moves.at(-1), { type: 'mouse', x: 0, y: 0, btn: 0, action: 'move' });
    // Off the stage it stops at once.
    h.vp.centreOn(960, 540, 1);
    h.mouse('mousemove', 799, 647);
    assert.equal(frames.length, 1);
    h.mouse('mouseleave', 0, 0);
    frames.shift()();
    assert.equal(frames.length, 0);
    assert.equal(h.vp.panX, 400 - 960);
  } finally {
    delete globalThis.requestAnimationFrame;
  }
});
