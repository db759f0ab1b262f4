// The host's pointer drawn by the page: shapes kept by id, bounds, and its
// place in the viewport's mapping.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Viewport } = require('../../web/viewport.js');
const { HostCursor } = require('../../web/cursor.js');

const PNG = 'iVBORw0KGgo=';

function make() {
  const container = { clientWidth: 1000, clientHeight: 800, getBoundingClientRect: () => ({ left: 0, top: 0 }) };
  const vp = new Viewport(container, { style: {} });
  vp.setFrameSize(2000, 1000);  // zoom 0.5, panY 150
  const el = { style: {}, src: '' };
  return { vp, el, cursor: new HostCursor(el, vp) };
}

test('drawn at the hotspot through the mapping, hidden when not visible or outside the picture', () => {
  const { vp, el, cursor } = make();
  assert.equal(el.style.display, 'none');
  assert.ok(cursor.takeShape({ id: 7, w: 20, h: 30, hx: 4, hy: 6, png: PNG }));
  assert.equal(el.src, 'data:image/png;base64,' + PNG);
  assert.equal(el.style.display, 'none', 'no position yet');
  cursor.takePosition({ visible: true, x: 104, y: 206 });
  assert.equal(el.style.display, 'block');
  assert.equal(el.style.transform, `translate(50px, ${150 + 100}px) scale(0.5)`);
  assert.equal(el.style.width, '20px');
  // The view zooms: the pointer follows at once.
  vp.zoomAt(1, 0, 0);
  cursor.render();
  const p = vp.frameToView(100, 200);
  assert.equal(el.style.transform, `translate(${p.x}px, ${p.y}px) scale(1)`);
  const cases = [
    { name: 'hidden by the host', msg: { visible: false } },
    { name: 'left of the picture', msg: { visible: true, x: -1, y: 10 } },
    { name: 'below the picture', msg: { visible: true, x: 10, y: 1000 } },
    { name: 'beyond the bounds', msg: { visible: true, x: 70000, y: 10 } },
  ];
  for (const c of cases) {
    cursor.takePosition({ visible: true, x: 10, y: 10 });
    assert.equal(el.style.display, 'block', c.name);
    cursor.takePosition(c.msg);
    assert.equal(el.style.display, 'none', c.name);
  }
  cursor.takePosition({ visible: true, x: 10, y: 10 });
  cursor.reset();
  assert.equal(el.style.display, 'none', 'a new capture hides it');
});

test('a shape is kept by id, the oldest of 33 is dropped, and shapes that do not fit are ignored', () => {
  const { el, cursor } = make();
  assert.ok(cursor.takeShape({ id: 1, w: 8, h: 8, hx: 0, hy: 0, png: 'AAAA' }));
  assert.ok(cursor.takeShape({ id: 2, w: 8, h: 8, hx: 0, hy: 0, png: 'BBBB' }));
  assert.ok(cursor.takeShape({ id: 1, w: 8, h: 8, hx: 0, hy: 0 }), 'kept');
  assert.equal(el.src, 'data:image/png;base64,AAAA');
  for (let id = 3; id <= 33; id++) cursor.takeShape({ id, w: 8, h: 8, hx: 0, hy: 0, png: 'CCCC' });
  assert.equal(cursor.shapes.size, 32);
  assert.ok(!cursor.takeShape({ id: 1, w: 8, h: 8, hx: 0, hy: 0 }), 'the oldest went');
  assert.ok(cursor.takeShape({ id: 2, w: 8, h: 8, hx: 0, hy: 0 }));
  const bad = [
    { id: 0, w: 8, h: 8, hx: 0, hy: 0, png: 'AAAA' },
    { id: 40, w: 257, h: 8, hx: 0, hy: 0, png: 'AAAA' },
    { id: 40, w: 8, h: 8, hx: 8, hy: 0, png: 'AAAA' },
    { id: 40, w: 8, h: 8, hx: 0, hy: 0, png: 'A'.repeat(512 * 1024 + 1) },
    { id: 40, w: 8, h: 8, hx: 0, hy: 0, png: '"><script>' },
    { id: '40', w: 8, h: 8, hx: 0, hy: 0, png: 'AAAA' },
  ];
  for (const msg of bad) assert.ok(!cursor.takeShape(msg), JSON.stringify(msg).slice(0, 60));
  assert.ok(!cursor.shapes.has(40));
  assert.equal(el.src, 'data:image/png;base64,BBBB', 'the shape in use stays');
});
