// The host's pointer drawn by the page: over a still X screen the pointer
// moves without new pictures, and the page draws the host's image of it at
// the place the host reports, through the viewport's mapping (zoomed too).
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { Host, launchBrowser, answerPassword, drawnFrames, collectConsole, waitFor, startXvfb,
  freeDisplay } from './support.mjs';

describe('the host pointer', () => {
  let x;
  let host;
  let browser;
  let page;
  let lines;

  // The page's pointer element and where the page should draw it.
  const drawn = () => page.evaluate(() => {
    const { viewport, state } = window.vormelApp;
    const c = state.hostCursor;
    const el = document.getElementById('host-cursor');
    const stage = document.getElementById('stage').getBoundingClientRect();
    const r = el.getBoundingClientRect();
    const shown = getComputedStyle(el).display !== 'none' && el.complete && el.naturalWidth > 0;
    const want = c.shape ? viewport.frameToView(c.x - c.shape.hx, c.y - c.shape.hy) : null;
    return { shown, x: c.x, y: c.y, visible: c.visible, left: r.left - stage.left, top: r.top - stage.top,
      width: r.width, want, zoom: viewport.zoom, shapeW: c.shape ? c.shape.w : 0, counts: { ...c.counts },
      frames: state.counts.videoFrames };
  });

  // Moves the page's mouse over frame pixel (fx, fy): the host moves the X
  // pointer there and reports it back.
  async function pointerAt(fx, fy) {
    const p = await page.evaluate(([px, py]) => {
      const r = document.getElementById('stage').getBoundingClientRect();
      const v = window.vormelApp.viewport.frameToView(px + 0.5, py + 0.5);
      return { x: Math.round(r.left + v.x), y: Math.round(r.top + v.y) };
    }, [fx, fy]);
    await page.mouse.move(p.x, p.y);
    const f = await page.evaluate(([cx, cy]) => window.vormelApp.viewport.clientToFrame(cx, cy), [p.x, p.y]);
    [fx, fy] = [f.x, f.y];
    return waitFor(async () => {
      const d = await drawn();
      return d.shown && d.x === fx && d.y === fy ? d : null;
    }, { what: `the page's pointer at ${fx},${fy}`, timeout: 30000 })
      .catch(async (e) => assert.fail(`${e.message}\n${JSON.stringify(await drawn())}\n${lines.slice(-20).join('\n')}\n${host.log().slice(-3000)}`));
  }

  function assertPlaced(d) {
    assert.ok(Math.abs(d.left - d.want.x) < 1.5 && Math.abs(d.top - d.want.y) < 1.5, JSON.stringify(d));
    assert.ok(Math.abs(d.width - d.shapeW * d.zoom) < 1.5, JSON.stringify(d));
  }

  before(async () => {
    x = await startXvfb(freeDisplay(), '1024x768x24');
    execFileSync('xsetroot', ['-solid', '#305080'], { env: x.env });
    host = new Host({ password: 'cursor', backend: 'x11', env: { DISPLAY: x.display } });
    await host.start();
    browser = await launchBrowser([], { viewport: { width: 1200, height: 900 } });
    page = browser.page;
    lines = collectConsole(page);
    await page.goto(host.url);
    await answerPassword(page, 'cursor');
    await waitFor(async () => (await drawnFrames(page)) >= 1, { what: 'a picture from X', timeout: 90000 })
      .catch((e) => assert.fail(`${e.message}\n${lines.join('\n')}\n${host.log()}`));
  });

  after(async () => {
    if (browser) await browser.close();
    if (host) await host.dispose();
    if (x) await x.stop();
  });

  test('moves over a still screen are drawn by the page at the reported place, with no new pictures', async () => {
    const first = await pointerAt(200, 150);
    assertPlaced(first);
    assert.equal(first.counts.images, 1, 'one image for the one shape');
    // The picture that left the pointer out may still come; then none.
    const settled = await pointerAt(210, 160);
    for (const [fx, fy] of [[300, 200], [400, 260], [512, 384], [700, 500]]) assertPlaced(await pointerAt(fx, fy));
    const last = await drawn();
    assert.equal(last.frames, settled.frames, 'pointer moves were encoded');
    assert.equal(last.counts.images, 1);
    assert.match(host.log(), /cursor-mode: the viewer draws the pointer/);
  });

  test('the pointer follows the view when it zooms, and hides off the picture', async () => {
    await page.evaluate(() => window.vormelApp.viewport.zoomAt(2, 100, 100));
    const zoomed = await drawn();
    assert.ok(zoomed.zoom > 1.9, JSON.stringify(zoomed));
    assertPlaced(zoomed);
    await page.evaluate(() => window.vormelApp.viewport.fit());
    assertPlaced(await drawn());
    await page.evaluate(() => window.vormelApp.state.hostCursor.takePosition({ visible: false }));
    assert.equal((await drawn()).shown, false);
  });
});
