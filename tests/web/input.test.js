// Touch gestures of the input handler: what a finger sends.
const test = require('node:test');
const assert = require('node:assert/strict');

globalThis.window = { addEventListener() {} };
const { InputHandler } = require('../../web/input.js');

// A handler on a fake stage whose touch listeners the test calls, with the
// page's clock at `now` ms.
function make(now) {
  Object.defineProperty(globalThis, 'performance', { value: { now: () => now }, configurable: true, writable: true });
  const listeners = {};
  const sent = [];
  const input = new InputHandler({
    stage: { addEventListener: (type, fn) => { listeners[type] = fn; }, getBoundingClientRect: () => ({ left: 0, top: 0 }) },
    viewport: { zoom: 2, follow() {} },
    send: (m) => sent.push(m),
    getFrameSize: () => ({ w: 1280, h: 800 }),
  });
  const touch = (type, points) => listeners[type]({
    target: { closest: () => null }, preventDefault() {},
    touches: points.map(([x, y]) => ({ clientX: x, clientY: y })),
  });
  return { input, sent, touch, later: (ms) => { now += ms; } };
}

test('a finger moves the pointer from the touch cursor, also in the page\'s first moments', () => {
  for (const start of [5, 10000]) {
    const { input, sent, touch } = make(start);
    input.placeTouchCursor(640, 400);
    touch('touchstart', [[100, 100]]);
    for (let i = 1; i <= 4; i++) touch('touchmove', [[100 + 10 * i, 100 + 6 * i]]);
    touch('touchend', []);
    assert.deepEqual(sent.map((m) => m.action), ['move', 'move', 'move', 'move'], `at ${start} ms`);
    assert.deepEqual(sent.at(-1), { type: 'mouse', x: 660, y: 412, btn: 0, action: 'move' });
  }
});

test('a tap clicks at the cursor; a touch soon after a tap drags with the button held', () => {
  const { sent, touch, later } = make(5);
  touch('touchstart', [[300, 300]]);
  touch('touchend', []);
  assert.deepEqual(sent.map((m) => m.action), ['down', 'up']);
  later(100);
  touch('touchstart', [[300, 300]]);
  touch('touchmove', [[340, 300]]);
  touch('touchend', []);
  assert.deepEqual(sent.slice(2).map((m) => m.action), ['down', 'move', 'up']);
  // After a drag the next touch is no double tap.
  later(100);
  touch('touchstart', [[300, 300]]);
  touch('touchmove', [[340, 300]]);
  touch('touchend', []);
  assert.deepEqual(sent.slice(5).map((m) => m.action), ['move']);
});
