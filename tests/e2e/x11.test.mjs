// The browser client against a real host on an Xvfb screen: the canvas shows
// the X screen, and clicks, drags, wheel, keys with modifiers, typed and
// pasted text reach X where the page says they do, zoomed and panned too.
// xev on its own window (and the root) observes what X receives.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { Host, launchBrowser, answerPassword, drawnFrames, canvasRGB, collectConsole, waitFor,
  startXvfb, startXev, freeDisplay } from './support.mjs';

const SHIFT = 0x1;
const CONTROL = 0x4;
const BUTTON1 = 0x100;
// xev's window: white, at (300, 200), 600 x 400.
const XEV_GEOMETRY = '600x400+300+200';

describe('X11 host', () => {
  let x;
  let xev;
  let host;
  let browser;
  let page;
  let lines;

  const xsetroot = (colour) => execFileSync('xsetroot', ['-solid', colour], { env: x.env });

  // A whole-pixel page point that the page maps to frame pixel (fx, fy)
  // (mouse events carry whole CSS pixels; a frame pixel is about one wide).
  async function pagePoint(fx, fy) {
    return page.evaluate(([px, py]) => {
      const { viewport } = window.vormelApp;
      const r = document.getElementById('stage').getBoundingClientRect();
      const v = viewport.frameToView(px + 0.5, py + 0.5);
      const cx = Math.round(r.left + v.x);
      const cy = Math.round(r.top + v.y);
      for (const dy of [0, -1, 1, -2, 2]) {
        for (const dx of [0, -1, 1, -2, 2]) {
          const f = viewport.clientToFrame(cx + dx, cy + dy);
          if (f.x === px && f.y === py) return { x: cx + dx, y: cy + dy };
        }
      }
      throw new Error(`no page point maps to ${px},${py}`);
    }, [fx, fy]);
  }

  async function waitEvent(pred, what) {
    return waitFor(() => xev.events().find(pred), { what, timeout: 60000 })
      .catch((e) => assert.fail(`${e.message}\nxev saw:\n${xev.text.slice(-3000)}\npage:\n${lines.slice(-30).join('\n')}`));
  }

  before(async () => {
    x = await startXvfb(freeDisplay(), '1280x800x24');
    xsetroot('#2050c0');
    xev = startXev(x.env, ['-geometry', XEV_GEOMETRY]);
    await waitFor(() => xev.events().some((e) => e.type === 'Expose' || e.type === 'MapNotify'), { what: 'the xev window' });
    host = new Host({ password: 'x11', backend: 'x11', env: { DISPLAY: x.display } });
    await host.start();
    browser = await launchBrowser([], { viewport: { width: 1400, height: 1000 } });
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.url.replace(/\/$/, '') });
    page = browser.page;
    lines = collectConsole(page);
    await page.goto(host.url);
    await answerPassword(page, 'x11');
    await waitFor(async () => (await drawnFrames(page)) >= 1, { what: 'a picture from X', timeout: 90000 })
      .catch((e) => assert.fail(`${e.message}\n${lines.join('\n')}\n${host.log()}`));
  });

  after(async () => {
    if (browser) await browser.close();
    if (host) await host.dispose();
    if (xev) xev.stop();
    if (x) await x.stop();
  });

  test('the canvas shows the X screen and follows its changes', async () => {
    const size = await page.evaluate(() => [window.vormelApp.state.frameW, window.vormelApp.state.frameH]);
    assert.deepEqual(size, [1280, 800]);
    const isBlue = ([r, g, b]) => r < 70 && g > 50 && g < 120 && b > 160;
    const isWhite = (p) => p.every((c) => c > 215);
    const isRed = ([r, g, b]) => r > 160 && g < 90 && b < 80;
    await waitFor(async () => isBlue(await canvasRGB(page, 100, 100)) && isWhite(await canvasRGB(page, 850, 560)),
      { what: 'blue root and the white xev window', timeout: 60000 })
      .catch(async (e) => assert.fail(`${e.message}: ${await canvasRGB(page, 100, 100)} ${await canvasRGB(page, 850, 560)}`));
    assert.ok(isBlue(await canvasRGB(page, 1200, 750)));
    assert.ok(isBlue(await canvasRGB(page, 290, 560)));  // just left of the window
    xsetroot('#c03020');
    await waitFor(async () => isRed(await canvasRGB(page, 100, 100)), { what: 'the red root', timeout: 60000 });
    assert.ok(isWhite(await canvasRGB(page, 850, 560)));
  });

  test('clicks, drags and the wheel land on the matching X pixels', async () => {
    xev.clear();
    let p = await pagePoint(500, 400);
    await page.mouse.click(p.x, p.y);
    const down = await waitEvent((e) => e.type === 'ButtonPress' && e.button === 1, 'a left press');
    assert.deepEqual([down.x, down.y], [500, 400]);
    const up = await waitEvent((e) => e.type === 'ButtonRelease' && e.button === 1, 'a left release');
    assert.deepEqual([up.x, up.y], [500, 400]);

    xev.clear();
    p = await pagePoint(820, 330);
    await page.mouse.click(p.x, p.y, { button: 'right' });
    const right = await waitEvent((e) => e.type === 'ButtonPress' && e.button === 3, 'a right press');
    assert.deepEqual([right.x, right.y], [820, 330]);

    xev.clear();
    const a = await pagePoint(400, 300);
    const b = await pagePoint(700, 500);
    await page.mouse.move(a.x, a.y);
    await page.mouse.down();
    await page.mouse.move(b.x, b.y, { steps: 8 });
    await page.mouse.up();
    const release = await waitEvent((e) => e.type === 'ButtonRelease' && e.button === 1, 'the end of the drag');
    assert.deepEqual([release.x, release.y], [700, 500]);
    const ev = xev.events();
    const press = ev.find((e) => e.type === 'ButtonPress' && e.button === 1);
    assert.deepEqual([press.x, press.y], [400, 300]);
    const dragged = ev.filter((e) => e.type === 'MotionNotify' && (e.state & BUTTON1));
    assert.ok(dragged.length >= 2, `motion with the button held: ${dragged.length}`);
    assert.ok(dragged.some((e) => e.x > 400 && e.x < 700 && e.y > 300 && e.y < 500), 'motion between the ends');

    xev.clear();
    p = await pagePoint(600, 400);
    await page.mouse.move(p.x, p.y);
    await page.mouse.wheel(0, 120);  // down
    await waitEvent((e) => e.type === 'ButtonPress' && e.button === 5, 'a scroll down (button 5)');
    await page.mouse.wheel(0, -120);  // up
    await waitEvent((e) => e.type === 'ButtonPress' && e.button === 4, 'a scroll up (button 4)');
  });

  test('keys with modifiers, typed and pasted text reach X', async () => {
    const p = await pagePoint(600, 400);  // the pointer over xev's window gives it the keys
    await page.mouse.move(p.x, p.y);
    xev.clear();
    await page.keyboard.press('Shift+KeyA');
    const shiftA = await waitEvent((e) => e.type === 'KeyPress' && e.keysym === 'A', 'Shift+A');
    assert.ok(shiftA.state & SHIFT);
    await waitEvent((e) => e.type === 'KeyRelease' && e.keysym === 'Shift_L', 'Shift released');
    await page.keyboard.press('Control+KeyC');
    const ctrlC = await waitEvent((e) => e.type === 'KeyPress' && e.keysym === 'c', 'Ctrl+C');
    assert.ok(ctrlC.state & CONTROL);
    await page.keyboard.press('Escape');
    await waitEvent((e) => e.type === 'KeyPress' && e.keysym === 'Escape', 'Escape');

    // The on-screen keypad: one-shot Ctrl, then an arrow key.
    xev.clear();
    await page.click('#btn-keyboard');
    await page.click('#keypad [data-mod="ctrl"]');
    await page.click('#keypad [data-code="ArrowLeft"]');
    const left = await waitEvent((e) => e.type === 'KeyPress' && e.keysym === 'Left', 'Ctrl+Left from the keypad');
    assert.ok(left.state & CONTROL);
    await waitEvent((e) => e.type === 'KeyRelease' && e.keysym === 'Control_L', 'Ctrl released');
    // A character without a key on the layout goes as text.
    await page.click('#keyboard .vkey:text-is("123")');
    await page.click('#keyboard [data-char="₩"]');
    await waitEvent((e) => e.type === 'KeyPress' && (e.keysymCode === 0x20a9 || e.keysymCode === 0x10020a9), 'the typed ₩');
    await page.click('#btn-keyboard');

    // Paste: the page's clipboard text reaches the X clipboard and is pasted.
    xev.clear();
    const text = 'Vormel 붙여넣기 ✓';
    await page.evaluate((t) => navigator.clipboard.writeText(t), text);
    await page.mouse.move(p.x, p.y);
    await page.keyboard.press('Control+KeyV');
    await waitFor(() => {
      try {
        return execFileSync('xclip', ['-o', '-selection', 'clipboard'], { env: x.env, timeout: 5000 }).toString() === text;
      } catch (e) {
        return false;
      }
    }, { what: 'the pasted text on the X clipboard', timeout: 60000 })
      .catch((e) => assert.fail(`${e.message}\n${lines.slice(-20).join('\n')}`));
    const v = await waitEvent((e) => e.type === 'KeyPress' && e.keysym === 'v', 'the paste keystroke');
    assert.ok(v.state & CONTROL);
  });

  test('zoomed in and panned, a click still lands on the pixel under it', async () => {
    await page.$eval('#zoom', (el) => {
      el.value = '100';
      el.dispatchEvent(new Event('input'));
    });
    // Ctrl+wheel zooms about the pointer, further in.
    const c = await pagePoint(900, 600);
    await page.mouse.move(c.x, c.y);
    await page.keyboard.down('Control');
    await page.mouse.wheel(0, -100);
    await page.keyboard.up('Control');
    const vp = await page.evaluate(() => {
      const v = window.vormelApp.viewport;
      return { zoom: v.zoom, fit: v.fitZoom, panX: v.panX, panY: v.panY };
    });
    assert.ok(vp.zoom > 1.5 && vp.zoom > vp.fit * 1.3, JSON.stringify(vp));
    assert.ok(vp.panX < 0 && vp.panY < 0, JSON.stringify(vp));
    for (const [fx, fy] of [[880, 590], [760, 520]]) {
      xev.clear();
      const p = await pagePoint(fx, fy);
      await page.mouse.click(p.x, p.y);
      const down = await waitEvent((e) => e.type === 'ButtonPress' && e.button === 1, `a press at ${fx},${fy}`);
      assert.deepEqual([down.x, down.y], [fx, fy]);
    }
    // The canvas still shows the same screen at the new scale.
    assert.ok((await canvasRGB(page, 850, 560)).every((v) => v > 215));
  });

  test('on a touch screen a finger moves the pointer like a trackpad, a tap clicks, two fingers right-click', async () => {
    // The host serves one viewer: the desktop page leaves first.
    await browser.close();
    browser = await launchBrowser([], { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    page = browser.page;
    lines = collectConsole(page);
    await page.goto(host.url);
    await answerPassword(page, 'x11');
    await waitFor(async () => (await drawnFrames(page)) >= 1, { what: 'a picture on the phone', timeout: 90000 });
    // The view starts readable, and the finger moves the pointer from the
    // middle of what it shows.
    const start = await page.evaluate(() => ({ ...window.vormelApp.input.cursor }));
    assert.deepEqual(start, { x: 640, y: 400 });
    const zoom = await page.evaluate(() => window.vormelApp.viewport.zoom);
    assert.ok(zoom > await page.evaluate(() => window.vormelApp.viewport.fitZoom), 'zoomed in past the fitted view');
    const cdp = await browser.context.newCDPSession(page);
    const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points });
    const r = await page.evaluate(() => {
      const b = document.getElementById('stage').getBoundingClientRect();
      return { x: b.left + 40, y: b.top + 40 };
    });
    xev.clear();
    // One finger drags 150 x 90 CSS pixels: the pointer moves that far divided by the zoom.
    await touch('touchStart', [{ x: r.x, y: r.y }]);
    for (let i = 1; i <= 10; i++) await touch('touchMove', [{ x: r.x + 15 * i, y: r.y + 9 * i }]);
    await touch('touchEnd', []);
    const want = [Math.round(start.x + 150 / zoom), Math.round(start.y + 90 / zoom)];
    await waitEvent((e) => e.type === 'MotionNotify' && e.x === want[0] && e.y === want[1], `the pointer at ${want}`);
    // A tap clicks where the pointer is, not where the finger is.
    await touch('touchStart', [{ x: r.x + 200, y: r.y + 300 }]);
    await touch('touchEnd', []);
    const tap = await waitEvent((e) => e.type === 'ButtonPress' && e.button === 1, 'the tap');
    assert.deepEqual([tap.x, tap.y], want);
    await waitEvent((e) => e.type === 'ButtonRelease' && e.button === 1, 'the tap released');
    // Two fingers down and up without moving: a right click.
    await touch('touchStart', [{ x: r.x + 100, y: r.y + 100, id: 1 }, { x: r.x + 160, y: r.y + 100, id: 2 }]);
    await touch('touchEnd', []);
    const right = await waitEvent((e) => e.type === 'ButtonPress' && e.button === 3, 'the two-finger right click');
    assert.deepEqual([right.x, right.y], want);
  });
});
