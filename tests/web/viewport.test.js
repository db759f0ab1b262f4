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

test('fit width fills the width, keeps the middle row, and stays width-fitted on resize', () => {
  const vp = make(1000, 800, 1920, 1080);
  vp.zoomAt(1, 500, 400);  // frame row 540 at the middle
  vp.fitWidth();
  assert.equal(vp.mode, 'width');
  assert.equal(vp.zoom, 1000 / 1920);
  assert.equal(vp.panX, 0);
  // 1080 * 0.52 = 562.5 rows fit in 800: the frame is shorter, so centred.
  assert.equal(vp.panY, (800 - 1080 * vp.zoom) / 2);
  vp.resize(1000, 400);
  assert.equal(vp.zoom, 1000 / 1920);
  assert.equal(vp.mode, 'width');
  assert.ok(vp.canPan());
  assert.equal(vp.viewToFrame(500, 200).y, 540);  // the middle row stayed
  vp.resize(1600, 400);
  assert.equal(vp.zoom, 1600 / 1920);
  // A view whose width already limits the fit: fit width is the fit.
  vp.resize(400, 800);
  assert.equal(vp.zoom, vp.fitZoom);
  assert.equal(vp.mode, 'width');
  vp.fit();
  assert.equal(vp.mode, 'fit');
  vp.zoomAt(2, 0, 0);
  assert.equal(vp.mode, 'free');
});

test('a pointer near an edge pans towards it while more of the frame lies beyond, up to the edge exactly', () => {
  const vp = make(1000, 600, 1920, 1080);
  assert.equal(vp.canPan(), false);
  assert.deepEqual(vp.edgePan(0, 0), { dx: 0, dy: 0 });  // fitted: nothing to pan
  vp.centreOn(960, 540, 1);
  assert.equal(vp.canPan(), true);
  // Nearer the edge, faster; the middle and the zone's inner end do not pan.
  const cases = [
    [0, 300, (d) => d.dx === 24 && d.dy === 0],
    [16, 300, (d) => d.dx === 12 && d.dy === 0],
    [500, 300, (d) => d.dx === 0 && d.dy === 0],
    [999, 599, (d) => d.dx === -24 && d.dy === -24],
    [999, 0, (d) => d.dx === -24 && d.dy === 24],
  ];
  for (const [x, y, ok] of cases) assert.ok(ok(vp.edgePan(x, y)), `${x},${y}: ${JSON.stringify(vp.edgePan(x, y))}`);
  // Stepping until it stops reaches the top-left pixel exactly.
  for (let i = 0; i < 1000; i++) {
    const d = vp.edgePan(0, 0);
    if (!d.dx && !d.dy) break;
    vp.panBy(d.dx, d.dy);
  }
  assert.deepEqual([vp.panX, vp.panY], [0, 0]);
  assert.deepEqual(vp.viewToFrame(0, 0), { x: 0, y: 0 });
  for (let i = 0; i < 1000; i++) {
    const d = vp.edgePan(999, 599);
    if (!d.dx && !d.dy) break;
    vp.panBy(d.dx, d.dy);
  }
  assert.deepEqual(vp.viewToFrame(999, 599), { x: 1919, y: 1079 });
});
