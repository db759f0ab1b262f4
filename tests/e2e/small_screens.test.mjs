// The page on small screens and in fullscreen: on a phone held sideways and
// in fullscreen the bars give the picture the whole height, hide, and come
// back on a tap of the handle or at the top edge; on a phone held upright
// the toolbar folds into a menu instead of running off the screen; on a
// desktop window nothing hides or folds. In fullscreen the page says once
// where the browser's shortcuts go, and Ctrl+L is in the key-combination
// menu.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Host, launchBrowser, answerPassword, drawnFrames, collectConsole, waitFor } from './support.mjs';

const SHOTS = process.env.VORMEL_SHOTS || '';
async function shot(page, name) {
  if (!SHOTS) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

// Three displays, the first (captured) one 1920 x 1080.
const LAYOUT = { displays: [{ id: 1, w: 1920, h: 1080 }, { id: 2, x: 1920, w: 1280, h: 1024 },
  { id: 3, x: 3200, w: 1280, h: 1024 }] };
const PHONE = { isMobile: true, hasTouch: true };

// How much of the height the bars cover where they can be seen, the
// stage's share of the height, and the zoom of the picture.
const geometry = (page) => page.evaluate(() => {
  const h = window.innerHeight;
  let bars = 0;
  for (const id of ['toolbar', 'bottom']) {
    const r = document.getElementById(id).getBoundingClientRect();
    bars += Math.max(0, Math.min(h, r.bottom) - Math.max(0, r.top));
  }
  const { viewport } = window.vormelApp;
  const shell = document.getElementById('shell');
  return { bars: bars / h, stage: document.getElementById('stage').getBoundingClientRect().height / h,
    zoom: viewport.zoom, fit: viewport.fitZoom, auto: shell.classList.contains('autohide'),
    hidden: shell.classList.contains('bars-hidden'), handle: !document.getElementById('bars-handle').classList.contains('hidden'),
    folded: document.getElementById('toolbar').classList.contains('folded') };
});

// Whether an element can be seen whole inside the window and is what a tap
// at its middle reaches.
const reachable = (page, selector) => page.evaluate((sel) => {
  const el = document.querySelector(sel);
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.height === 0 || r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return false;
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return !!hit && (hit === el || el.contains(hit));
}, selector);

// Records the control messages the page sends from now on.
const recordSent = (page) => page.evaluate(() => {
  const out = (window.__sent = []);
  const ch = window.vormelApp.state.channel;
  const seal = ch.sealText.bind(ch);
  ch.sealText = (o) => {
    out.push(o);
    return seal(o);
  };
  return true;
});
const sentKeys = (page) => page.evaluate(() => window.__sent.filter((m) => m.type === 'key')
  .map((m) => `${m.code}:${m.action}${m.ctrl ? '+ctrl' : ''}`));

describe('small screens and fullscreen', () => {
  let host;
  let browser;
  let page;
  let lines;

  async function open(viewport, options = {}) {
    if (browser) await browser.close();
    browser = await launchBrowser([], { viewport, ...options });
    page = browser.page;
    lines = collectConsole(page);
    await page.goto(host.url);
    await answerPassword(page, '');
    await waitFor(async () => (await drawnFrames(page)) >= 3, { what: 'the picture', timeout: 90000 })
      .catch((e) => assert.fail(`${e.message}\n${lines.join('\n')}`));
    await waitFor(() => page.evaluate(() => window.vormelApp.state.monitors.length === 3), { what: 'the monitor list' });
  }

  before(async () => {
    host = new Host({ password: '', layout: LAYOUT });
    await host.start();
  });
  after(async () => {
    if (browser) await browser.close();
    if (host) await host.dispose();
  });

  test('a phone held sideways gives the picture the whole height; the bars come back on a tap', async () => {
    await open({ width: 844, height: 390 }, PHONE);
    // The bars hide by themselves; the picture keeps the whole height.
    await waitFor(async () => (await geometry(page)).bars < 0.01, { what: 'the bars to hide', timeout: 30000 });
    let g = await geometry(page);
    assert.ok(g.auto && g.hidden && g.handle, JSON.stringify(g));
    assert.ok(g.stage > 0.99, JSON.stringify(g));
    // 1920 x 1080 in 844 x 390: the whole height, 390 / 1080.
    assert.ok(g.zoom >= 0.36, JSON.stringify(g));
    await shot(page, 'phone-landscape-hidden');
    // While the test taps, unused bars do not hide on a slow machine.
    const idle = await page.evaluate(() => {
      const { bars } = window.vormelApp;
      const was = bars.idleMs;
      bars.idleMs = 3600 * 1000;
      return was;
    });

    // A tap on the handle brings them back over the picture, which stays as it was.
    await page.tap('#bars-handle');
    await waitFor(async () => (await reachable(page, '#btn-stats')) && (await reachable(page, '.preset[data-preset="speed"]')),
      { what: 'the bars back', timeout: 30000 });
    g = await geometry(page);
    assert.ok(!g.hidden && !g.handle && g.stage > 0.99 && g.zoom >= 0.36, JSON.stringify(g));
    await shot(page, 'phone-landscape-shown');
    // A tap on the toolbar keeps them; a tap on the picture hides them.
    await page.tap('#btn-stats');
    assert.equal(await page.isVisible('#stats'), true);
    assert.equal((await geometry(page)).hidden, false);
    await page.tap('#btn-stats');
    const box = await page.locator('#stage').boundingBox();
    await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
    await waitFor(async () => (await geometry(page)).bars < 0.01, { what: 'the bars hidden by a tap on the picture' });
    // Brought back and left alone, they hide again.
    await page.evaluate((ms) => (window.vormelApp.bars.idleMs = ms), idle);
    const hides = await page.evaluate(() => window.vormelApp.bars.counts.hides);
    await page.tap('#bars-handle');
    await waitFor(async () => !(await geometry(page)).hidden, { what: 'the bars back again' });
    await waitFor(() => page.evaluate((n) => window.vormelApp.bars.counts.hides > n, hides), { what: 'the bars to hide unused', timeout: 30000 });
    assert.equal((await geometry(page)).hidden, true);

    // Held upright again: the bars stay.
    await page.setViewportSize({ width: 390, height: 844 });
    await waitFor(async () => !(await geometry(page)).auto, { what: 'the bars to stay' });
    g = await geometry(page);
    assert.ok(!g.hidden && !g.handle && g.bars > 0.05, JSON.stringify(g));
  });

  test('a phone held upright folds the toolbar into a menu, monitor tabs too', async () => {
    await open({ width: 390, height: 844 }, PHONE);
    const g = await geometry(page);
    assert.ok(g.folded && !g.auto, JSON.stringify(g));
    // Upright the bars stay, one row above and the keypad and presets below.
    assert.ok(g.bars < 0.2, JSON.stringify(g));
    // Nothing runs off to the side or scrolls.
    const overflow = await page.evaluate(() => ['toolbar', 'sources', 'actions'].map((id) => {
      const el = document.getElementById(id);
      return el.scrollWidth - el.clientWidth;
    }));
    assert.deepEqual(overflow, [0, 0, 0]);
    for (const sel of ['#btn-monitors', '#btn-windows', '#btn-more']) assert.equal(await reachable(page, sel), true, sel);
    assert.equal(await page.isVisible('#btn-stats'), false);
    await shot(page, 'phone-portrait-folded');

    // The menu holds every action, named, and the three monitor tabs.
    await page.tap('#btn-more');
    const actions = await page.$$eval('#actions > button', (els) => els.map((b) => b.id));
    assert.ok(actions.length >= 8, actions.join(' '));
    for (const id of actions) assert.equal(await reachable(page, `#${id}`), true, id);
    const named = await page.$$eval('#actions > button', (els) => els.every((b) =>
      getComputedStyle(b, '::after').content === JSON.stringify(b.getAttribute('aria-label'))));
    assert.equal(named, true);
    assert.equal(await page.locator('#actions #monitor-tabs .tab').count(), 3);
    await shot(page, 'phone-portrait-menu');
    // A choice runs and closes the menu: the figures, then the second monitor.
    await page.tap('#btn-stats');
    assert.equal(await page.isVisible('#stats'), true);
    assert.equal(await page.isVisible('#btn-stats'), false);
    await page.tap('#btn-more');
    await page.tap('#btn-stats');
    assert.equal(await page.isVisible('#stats'), false);
    await page.tap('#btn-more');
    await page.tap('#monitor-tabs .tab[data-id="1"]');
    await waitFor(() => page.evaluate(() => window.vormelApp.state.frameW === 1280 && window.vormelApp.state.id === 1),
      { what: 'the second monitor' });
    assert.equal(await page.isVisible('#monitor-tabs'), false);
    // ☰ again closes it, and so does a press elsewhere.
    await page.tap('#btn-more');
    assert.ok(await page.evaluate(() => document.querySelector('#monitor-tabs .tab[data-id="1"]').classList.contains('active')));
    await page.tap('#btn-more');
    assert.equal(await page.isVisible('#btn-stats'), false);
    await page.tap('#btn-more');
    assert.equal(await page.isVisible('#btn-stats'), true);
    await page.touchscreen.tap(200, 500);
    assert.equal(await page.isVisible('#btn-stats'), false);
    await page.tap('#btn-more');
    await page.tap('#monitor-tabs .tab[data-id="0"]');
    await waitFor(() => page.evaluate(() => window.vormelApp.state.frameW === 1920), { what: 'the first monitor again' });

    // Wider, everything fits in one row again.
    await page.setViewportSize({ width: 1000, height: 844 });
    await waitFor(async () => !(await geometry(page)).folded, { what: 'the toolbar unfolded' });
    for (const sel of ['#btn-stats', '#btn-reload', '#sources #monitor-tabs .tab[data-id="2"]']) {
      assert.equal(await reachable(page, sel), true, sel);
    }
    assert.equal(await page.isVisible('#btn-more'), false);
  });

  test('on a desktop window nothing hides or folds; in fullscreen the bars hide and come back at the top edge', async () => {
    await open({ width: 1280, height: 800 });
    let g = await geometry(page);
    assert.ok(!g.auto && !g.hidden && !g.folded && !g.handle, JSON.stringify(g));
    assert.ok(g.bars <= 96 / 800 + 0.01 && g.stage >= 1 - 96 / 800 - 0.01, JSON.stringify(g));
    for (const sel of ['#btn-stats', '#btn-reload', '#btn-fullscreen', '#monitor-tabs .tab[data-id="2"]']) {
      assert.equal(await reachable(page, sel), true, sel);
    }

    // Ctrl+L is in the key-combination menu.
    await recordSent(page);
    await page.click('#btn-combos');
    await page.click('#combo-menu .combo[data-code="KeyL"]');
    assert.deepEqual(await sentKeys(page), ['ControlLeft:down+ctrl', 'KeyL:down+ctrl', 'KeyL:up+ctrl', 'ControlLeft:up']);

    await page.click('#btn-fullscreen');
    await waitFor(() => page.evaluate(() => window.vormelApp.view.fullscreenChanges === 1), { what: 'fullscreen' });
    // Said once: where Ctrl+W, Ctrl+R and Ctrl+L go now.
    const locked = await page.evaluate(() => window.vormelApp.view.keyboardLocked);
    assert.equal(await page.evaluate(() => window.vormelApp.view.keysNotes), 1);
    const note = await page.textContent('#fs-note');
    assert.match(note, /Ctrl\+W, Ctrl\+R, Ctrl\+L/);
    assert.match(note, locked ? /호스트로 갑니다/ : /키 조합 메뉴/);
    await shot(page, 'fullscreen-note');
    if (locked) {
      // With the keyboard locked the browser's shortcuts are the host's.
      await page.evaluate(() => (window.__sent.length = 0));
      await page.evaluate(() => {
        const e = new KeyboardEvent('keydown', { key: 'l', code: 'KeyL', ctrlKey: true, bubbles: true, cancelable: true });
        window.dispatchEvent(e);
        window.__lTaken = e.defaultPrevented;
      });
      assert.deepEqual(await sentKeys(page), ['KeyL:down+ctrl']);
      assert.equal(await page.evaluate(() => window.__lTaken), true);
    }

    // The picture takes the whole window; the bars hide once the mouse is
    // away from them, and the top edge brings them back.
    await page.mouse.move(640, 400);
    await waitFor(async () => (await geometry(page)).bars < 0.01, { what: 'the bars to hide in fullscreen', timeout: 30000 });
    g = await geometry(page);
    assert.ok(g.auto && g.stage > 0.99, JSON.stringify(g));
    assert.ok(g.zoom > 0.66, JSON.stringify(g));  // 800 / 1080 rather than 704 / 1080
    await page.mouse.move(640, 1);
    await waitFor(async () => reachable(page, '#btn-stats'), { what: 'the bars at the top edge' });
    await shot(page, 'fullscreen-bars');
    await page.mouse.move(640, 300, { steps: 4 });
    await waitFor(async () => (await geometry(page)).bars < 0.01, { what: 'the bars to hide when the mouse leaves' });

    // Left and entered again: not said again.
    await page.keyboard.press('Control+Alt+Enter');
    await waitFor(() => page.evaluate(() => window.vormelApp.view.fullscreenChanges === 2), { what: 'fullscreen left' });
    g = await geometry(page);
    assert.ok(!g.auto && !g.hidden && !g.handle, JSON.stringify(g));
    assert.equal(await page.isVisible('#fs-note'), false);
    await page.click('#btn-fullscreen');
    await waitFor(() => page.evaluate(() => window.vormelApp.view.fullscreenChanges === 3), { what: 'fullscreen again' });
    assert.equal(await page.isVisible('#fs-note'), false);
    assert.equal(await page.evaluate(() => window.vormelApp.view.keysNotes), 1);
    await page.keyboard.press('Control+Alt+Enter');
    await waitFor(() => page.evaluate(() => window.vormelApp.view.fullscreenChanges === 4), { what: 'fullscreen left again' });
  });
});
