// Zoom, pan and the client-to-frame mapping of the viewport.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Viewport } = require('../../web/viewport.js');

function make(viewW, viewH, frameW, frameH) {
  const container = { clientWidth: viewW, clientHeight: viewH, getBoundingClientRect: () => ({ left: 10, top: 48 }) };
  const canvas = { style: {} };
  const vp = new Viewport(container, canvas);
  vp.setFrameSize(frameW, frameH);
  return vp;
}

test('fit centres the whole frame and maps client points to frame pixels', () => {
  const vp = make(1000, 800, 1920, 1080);
  assert.ok(Math.abs(vp.zoom - 1000 / 1920) < 1e-9);
  assert.equal(vp.panX, 0);
  assert.ok(Math.abs(vp.panY - (800 - 1080 * vp.zoom) / 2) < 1e-9);
  // The container sits at (10, 48) in the page.
  assert.deepEqual(vp.clientToFrame(10, 48 + vp.panY), { x: 0, y: 0 });
  assert.deepEqual(vp.clientToFrame(10 + 500, 48 + 400), { x: 960, y: 540 });
  // Outside the frame clamps to its edge pixels.
  assert.deepEqual(vp.clientToFrame(-50, 0), { x: 0, y: 0 });
  assert.deepEqual(vp.clientToFrame(5000, 5000), { x: 1919, y: 1079 });
  assert.equal(vp.canvas.style.transform, `translate(0px, ${vp.panY}px) scale(${vp.zoom})`);
});

test('zoom about a point keeps that frame pixel under it; pan is clamped', () => {
  const vp = make(1000, 800, 1920, 1080);
  const before = vp.viewToFrame(300, 350);
  vp.wheelZoom(-100, 300, 350);  // wheel up: x1.1
  assert.ok(Math.abs(vp.zoom - (1000 / 1920) * 1.1) < 1e-9);
  const after = vp.viewToFrame(300, 350);
  assert.ok(Math.abs(after.x - before.x) <= 1);  // x anchored at the pointer
  assert.equal(vp.panY, (800 - 1080 * vp.zoom) / 2);  // still shorter than the view: centred
  vp.zoomAt(2, 0, 0);
  vp.panBy(5000, 5000);  // no gap at the left or top edge
  assert.equal(vp.panX, 0);
  assert.equal(vp.panY, 0);
  vp.panBy(-1e6, -1e6);  // nor at the right or bottom
  assert.equal(vp.panX, 1000 - 1920 * 2);
  assert.equal(vp.panY, 800 - 1080 * 2);
  assert.deepEqual(vp.viewToFrame(999, 799), { x: 1919, y: 1079 });
  vp.zoomAt(50, 0, 0);
  assert.equal(vp.zoom, 5);
  vp.wheelZoom(100, 0, 0);  // wheel down: x0.9
  assert.equal(vp.zoom, 4.5);
  // Down to the fit value or below re-fits and centres.
  vp.zoomAt(0.1, 0, 0);
  assert.equal(vp.zoom, vp.fitZoom);
  assert.equal(vp.panX, 0);
});

test('the slider runs from the fit value to 1.5 about the centre', () => {
  const vp = make(960, 540, 1920, 1080);
  vp.setSlider(0);
  assert.equal(vp.zoom, 0.5);
  vp.setSlider(100);
  assert.equal(vp.zoom, 1.5);
  assert.deepEqual(vp.viewToFrame(480, 270), { x: 960, y: 540 });  // centre stays
  vp.setSlider(50);
  assert.equal(vp.zoom, 1);
  assert.equal(vp.zoomToSlider(), 50);
});

test('edge follow pans only when zoomed in and the cursor nears an edge', () => {
  const vp = make(1000, 800, 1920, 1080);
  vp.follow(1900, 1000);
  assert.equal(vp.panX, 0);  // fitted: no follow
  vp.zoomAt(2, 0, 0);
  assert.equal(vp.panX, 0);
  // Cursor at view x = 2 * 480 = 960, 20 px inside the 60 px margin: pan by 0.6 * 20.
  vp.follow(480, 100);
  assert.ok(Math.abs(vp.panX - -12) < 1e-9);
  const px = vp.panX;
  vp.follow(200, 100);  // well inside: nothing
  assert.equal(vp.panX, px);
  vp.follow(2000, 100);  // outside the frame: not followed
  assert.equal(vp.panX, px);
});
