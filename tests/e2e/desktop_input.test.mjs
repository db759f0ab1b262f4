// A desktop browser on a host screen larger than its window: text from input
// methods (Korean, Japanese), dead-key accents and symbols arrives whole at a
// real X program with no key per character, while shortcuts and special keys
// stay keys; at 1:1 every corner of the screen can be reached and clicked by
// resting the pointer at the view's edges, and the middle button or Space
// with the left button drag the view (a middle click and a tapped Space still
// reach the host). xev, as large as the screen, observes what X receives.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Host, launchBrowser, answerPassword, drawnFrames, collectConsole, waitFor,
  startXvfb, startXev, freeDisplay } from './support.mjs';

const SCREEN_W = 1920;
const SCREEN_H = 1080;
const CONTROL = 0x4;
const SHOTS = process.env.VORMEL_SHOTS || '';

// The characters X key presses type: Latin-1 and Unicode keysyms, Return
// as a line break; modifiers and other keys type nothing.
function typedText(events) {
  let s = '';
  for (const e of events) {
    if (e.type !== 'KeyPress' || e.keysymCode === null) continue;
    const k = e.keysymCode;
    if (k >= 0x1000100 && k <= 0x110ffff) s += String.fromCodePoint(k - 0x1000000);
    else if (k >= 0x20 && k <= 0xff) s += String.fromCodePoint(k);
    else if (k === 0xff0d) s += '\n';
  }
  return s;
}

describe('desktop input beyond the keys and the view', () => {
  let x;
  let xev;
  let host;
  let browser;
  let page;
  let cdp;
  let lines;

  async function shot(name) {
    if (!SHOTS) return;
    fs.mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
  }

  const fail = (e) => assert.fail(`${e.message}\nxev saw:\n${xev.text.slice(-3000)}\npage:\n${lines.slice(-30).join('\n')}`);
  const waitEvent = (pred, what) => waitFor(() => xev.events().find(pred), { what, timeout: 60000 }).catch(fail);
  const waitTyped = (want) => waitFor(() => typedText(xev.events()) === want, { what: `"${want}" typed in xev`, timeout: 60000 })
    .catch((e) => fail(new Error(`${e.message}; typed so far: ${JSON.stringify(typedText(xev.events()))}`)));

  // The key and text messages the page sent since the last call, once
  // there are at least `count`.
  async function sentInput(count = 0) {
    const take = () => page.evaluate((n) => {
      const out = window.sentLog.filter((m) => m.type === 'key' || m.type === 'text')
        .map((m) => (m.type === 'text' ? `text:${m.text}` : `key:${m.code}:${m.action}${m.ctrl ? '+ctrl' : ''}`));
      if (out.length < n) return { out, taken: false };
      window.sentLog.length = 0;
      return { out, taken: true };
    }, count);
    let got = { out: [] };
    await waitFor(async () => (got = await take()).taken, { what: `${count} key and text messages`, timeout: 60000 })
      .catch((e) => assert.fail(`${e.message}: ${JSON.stringify(got.out)}`));
    return got.out;
  }
  // Exactly these key and text messages were sent since the last check.
  const expectSent = async (want, what) => assert.deepEqual(await sentInput(want.length), want, what);

  const view = () => page.evaluate(() => {
    const v = window.vormelApp.viewport;
    return { zoom: v.zoom, fit: v.fitZoom, panX: v.panX, panY: v.panY, viewW: v.viewW, viewH: v.viewH, mode: v.mode };
  });
  const stageRect = () => page.evaluate(() => {
    const r = document.getElementById('stage').getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  });

  before(async () => {
    x = await startXvfb(freeDisplay(), `${SCREEN_W}x${SCREEN_H}x24`);
    // xev covers the screen: every click lands on it, and it has the keys
    // wherever the pointer is.
    xev = startXev(x.env, ['-geometry', `${SCREEN_W}x${SCREEN_H}+0+0`]);
    await waitFor(() => xev.events().some((e) => e.type === 'Expose' || e.type === 'MapNotify'), { what: 'the xev window' });
    host = new Host({ password: 'in', backend: 'x11', env: { DISPLAY: x.display } });
    await host.start();
    browser = await launchBrowser([], { viewport: { width: 1280, height: 720 } });
    page = browser.page;
    lines = collectConsole(page);
    await page.goto(host.url);
    await answerPassword(page, 'in');
    await waitFor(async () => (await drawnFrames(page)) >= 1, { what: 'a picture from X', timeout: 90000 })
      .catch((e) => assert.fail(`${e.message}\n${lines.join('\n')}\n${host.log()}`));
    // Every message the page sends is logged as well.
    await page.evaluate(() => {
      window.sentLog = [];
      const c = window.vormelApp.connection;
      const send = c.send.bind(c);
      c.send = (m) => {
        window.sentLog.push(m);
        return send(m);
      };
    });
    cdp = await browser.context.newCDPSession(page);
  });

  after(async () => {
    if (browser) await browser.close();
    if (host) await host.dispose();
    if (xev) xev.stop();
    if (x) await x.stop();
  });

  // An input method's composition: each preedit in turn, then what it
  // commits (null: the composition is given up).
  async function compose(steps, commit) {
    for (const text of steps) {
      const n = text.length;
      await cdp.send('Input.imeSetComposition', { text, selectionStart: n, selectionEnd: n });
    }
    if (commit === null) await cdp.send('Input.imeSetComposition', { text: '', selectionStart: 0, selectionEnd: 0 });
    else await cdp.send('Input.insertText', { text: commit });
  }

  test('input methods, dead keys and symbols reach X as whole characters; shortcuts stay keys', async () => {
    const r = await stageRect();
    await page.mouse.click(r.left + 400, r.top + 300);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'ime-field', 'the stage gives the field the focus');
    // It sits beside the pointer, where the input method shows its window.
    const at = await page.evaluate(() => {
      const f = document.getElementById('ime-field').getBoundingClientRect();
      return [f.left, f.top];
    });
    assert.ok(Math.abs(at[0] - (r.left + 412)) <= 1 && Math.abs(at[1] - (r.top + 318)) <= 1, `the field at ${at}`);
    await waitEvent((e) => e.type === 'ButtonRelease' && e.button === 1, 'the click');
    await sentInput();
    xev.clear();

    // Korean: each syllable is committed as the next jamo starts; Space is a key.
    await compose(['ㅎ', '하', '한'], '한');
    await compose(['ㄱ', '그', '글'], '글');
    const composing = await page.evaluate(() => document.getElementById('ime-field').classList.contains('composing'));
    assert.equal(composing, false);
    await page.keyboard.press('Space');
    await cdp.send('Input.imeSetComposition', { text: 'ㅇ', selectionStart: 1, selectionEnd: 1 });
    await cdp.send('Input.imeSetComposition', { text: '이', selectionStart: 1, selectionEnd: 1 });
    await page.waitForSelector('#ime-field.composing');
    await shot('ime-composing');
    await expectSent(['text:한', 'text:글', 'key:Space:down', 'key:Space:up'], 'nothing while composing');
    await compose(['입'], '입');
    await compose(['ㄹ', '려', '력'], '력');
    await waitTyped('한글 입력');
    await expectSent(['text:입', 'text:력']);

    // Japanese: kana, then the conversion, committed at once.
    xev.clear();
    await compose(['n', 'に', 'にh', 'にほ', 'にほn', 'にほん', 'にほんg', 'にほんご', '日本語'], '日本語');
    await waitTyped('日本語');
    await expectSent(['text:日本語']);
    // A composition given up sends nothing (the next list starts with C).
    await compose(['k', 'か'], null);

    // Dead keys: the accent starts a composition, the next letter ends it.
    xev.clear();
    const dead = async (code, accent, letter) => {
      await cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', key: 'Dead', code, windowsVirtualKeyCode: 222 });
      await cdp.send('Input.imeSetComposition', { text: accent, selectionStart: 1, selectionEnd: 1 });
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Dead', code, windowsVirtualKeyCode: 222 });
      await cdp.send('Input.insertText', { text: letter });
    };
    await page.keyboard.type('caf');
    await dead('Quote', '´', 'é');
    await page.keyboard.type(' na');
    await dead('Quote', '¨', 'ï');
    await page.keyboard.type('ve');
    await waitTyped('café naïve');
    await expectSent(['key:KeyC:down', 'key:KeyC:up', 'key:KeyA:down', 'key:KeyA:up',
      'key:KeyF:down', 'key:KeyF:up', 'text:é', 'key:Space:down', 'key:Space:up', 'key:KeyN:down', 'key:KeyN:up',
      'key:KeyA:down', 'key:KeyA:up', 'text:ï', 'key:KeyV:down', 'key:KeyV:up', 'key:KeyE:down', 'key:KeyE:up']);

    // Symbols from a character picker, and one from a key of another layout.
    xev.clear();
    await page.keyboard.insertText('ß € —');
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key: '½', code: 'Digit5', text: '½' });
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: '½', code: 'Digit5' });
    await waitTyped('ß € —½');
    await expectSent(['text:ß € —', 'text:½']);

    // Shortcuts and special keys are keys, as before.
    xev.clear();
    await page.keyboard.press('Control+KeyC');
    for (const k of ['ArrowLeft', 'ArrowUp', 'Enter', 'Backspace', 'F2']) await page.keyboard.press(k);
    const ctrlC = await waitEvent((e) => e.type === 'KeyPress' && e.keysym === 'c', 'Ctrl+C');
    assert.ok(ctrlC.state & CONTROL);
    await waitEvent((e) => e.type === 'KeyPress' && e.keysym === 'F2', 'F2');
    const keys = xev.events().filter((e) => e.type === 'KeyPress').map((e) => e.keysym);
    assert.deepEqual(keys, ['Control_L', 'c', 'Left', 'Up', 'Return', 'BackSpace', 'F2']);
    await expectSent(['key:ControlLeft:down+ctrl', 'key:KeyC:down+ctrl', 'key:KeyC:up+ctrl',
      'key:ControlLeft:up', 'key:ArrowLeft:down', 'key:ArrowLeft:up', 'key:ArrowUp:down', 'key:ArrowUp:up',
      'key:Enter:down', 'key:Enter:up', 'key:Backspace:down', 'key:Backspace:up', 'key:F2:down', 'key:F2:up']);
    assert.equal(await page.evaluate(() => document.getElementById('ime-field').value), '', 'the field keeps nothing');
  });

  test('at 1:1 the pointer at the view\'s edges reaches and clicks every corner of the screen', async () => {
    await page.click('#btn-scale');
    let v = await view();
    assert.equal(v.zoom, 1);
    assert.ok(v.viewW < SCREEN_W && v.viewH < SCREEN_H, JSON.stringify(v));
    const r = await stageRect();
    const corners = [
      { name: 'top left', at: [r.left, r.top], pan: [0, 0], host: [0, 0] },
      { name: 'top right', at: [r.right - 1, r.top], pan: [v.viewW - SCREEN_W, 0], host: [SCREEN_W - 1, 0] },
      { name: 'bottom right', at: [r.right - 1, r.bottom - 1], pan: [v.viewW - SCREEN_W, v.viewH - SCREEN_H], host: [SCREEN_W - 1, SCREEN_H - 1] },
      { name: 'bottom left', at: [r.left, r.bottom - 1], pan: [0, v.viewH - SCREEN_H], host: [0, SCREEN_H - 1] },
    ];
    for (const c of corners) {
      const under = await page.evaluate(([px, py]) => document.elementFromPoint(px, py).id, c.at);
      assert.ok(under === 'stage' || under === 'screen', `the ${c.name} pixel is the stage's, not ${under}'s`);
      await page.mouse.move(c.at[0], c.at[1]);
      await waitFor(async () => {
        v = await view();
        return v.panX === c.pan[0] && v.panY === c.pan[1];
      }, { what: `the view panned to the ${c.name} corner`, timeout: 60000 })
        .catch((e) => assert.fail(`${e.message}: ${JSON.stringify(v)}`));
      if (c.name === 'top left') await shot('one-to-one-top-left');
      xev.clear();
      await page.mouse.down();
      await page.mouse.up();
      const press = await waitEvent((e) => e.type === 'ButtonPress' && e.button === 1, `a press in the ${c.name} corner`);
      assert.deepEqual([press.x, press.y], c.host, c.name);
    }
  });

  test('the middle button and Space with the left button drag the view; a middle click and a tapped Space reach the host', async () => {
    const r = await stageRect();
    const mid = { x: Math.round((r.left + r.right) / 2), y: Math.round((r.top + r.bottom) / 2) };
    await page.mouse.move(mid.x, mid.y);
    // The bottom-left corner is in sight: the view can go right, and up.
    const before = await view();
    assert.deepEqual([before.panX, before.panY], [0, before.viewH - SCREEN_H]);
    xev.clear();
    // A middle drag moves the picture with the pointer, as far as the edges allow.
    await page.mouse.down({ button: 'middle' });
    await page.mouse.move(mid.x - 300, mid.y - 120, { steps: 6 });
    await page.mouse.up({ button: 'middle' });
    let v = await view();
    assert.deepEqual([v.panX, v.panY], [before.panX - 300, before.panY], 'dragged left: the picture moved left');
    await page.mouse.move(mid.x, mid.y);
    await page.mouse.down({ button: 'middle' });
    await page.mouse.move(mid.x + 200, mid.y + 100, { steps: 6 });
    await page.mouse.up({ button: 'middle' });
    v = await view();
    assert.deepEqual([v.panX, v.panY], [before.panX - 100, before.panY + 100], 'dragged right and down');
    // Space held with the left button.
    await page.mouse.move(mid.x, mid.y);
    await page.keyboard.down('Space');
    await page.mouse.down();
    await page.mouse.move(mid.x - 250, mid.y - 60, { steps: 6 });
    await page.mouse.up();
    await page.keyboard.up('Space');
    const w = await view();
    assert.deepEqual([w.panX, w.panY], [v.panX - 250, v.panY - 60]);
    // Neither drag reached X: the next click and key are the first it sees.
    await page.mouse.click(mid.x, mid.y, { button: 'middle' });
    const click = await waitEvent((e) => e.type === 'ButtonPress', 'the middle click');
    assert.equal(click.button, 2);
    const f = await page.evaluate(([cx, cy]) => window.vormelApp.viewport.clientToFrame(cx, cy), [mid.x, mid.y]);
    assert.deepEqual([click.x, click.y], [f.x, f.y]);
    await page.keyboard.press('Space');
    await page.keyboard.press('KeyX');
    await waitEvent((e) => e.type === 'KeyPress' && e.keysym === 'x', 'the x after the Space');
    const pressed = xev.events().filter((e) => e.type === 'KeyPress' || e.type === 'ButtonPress')
      .map((e) => (e.type === 'KeyPress' ? e.keysym : `button${e.button}`));
    assert.deepEqual(pressed, ['button2', 'space', 'x']);
  });

  test('fit width fills the width and pans up and down at the edges', async () => {
    await page.click('#btn-fit-width');
    let v = await view();
    assert.equal(v.mode, 'width');
    assert.ok(Math.abs(v.zoom - v.viewW / SCREEN_W) < 1e-9 && v.zoom > v.fit, JSON.stringify(v));
    assert.equal(v.panX, 0);
    assert.equal(await page.evaluate(() => document.getElementById('btn-fit-width').classList.contains('active')), true);
    assert.equal(await page.evaluate(() => document.getElementById('btn-scale').classList.contains('active')), false);
    await shot('fit-width');
    const r = await stageRect();
    const bottom = v.viewH - SCREEN_H * v.zoom;
    await page.mouse.move(r.left + 600, r.bottom - 1);
    await waitFor(async () => (v = await view()).panY === bottom, { what: 'the view at the bottom', timeout: 60000 })
      .catch((e) => assert.fail(`${e.message}: ${JSON.stringify(v)}`));
    await page.mouse.move(r.left + 600, r.top);
    await waitFor(async () => (v = await view()).panY === 0, { what: 'the view at the top', timeout: 60000 })
      .catch((e) => assert.fail(`${e.message}: ${JSON.stringify(v)}`));
    // The window grows: the width stays filled.
    await page.setViewportSize({ width: 1500, height: 720 });
    await waitFor(async () => {
      v = await view();
      return v.viewW === 1500 && Math.abs(v.zoom - 1500 / SCREEN_W) < 1e-9;
    }, { what: 'the width filled again', timeout: 60000 }).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(v)}`));
    await page.click('#btn-fit-width');
    v = await view();
    assert.equal(v.mode, 'fit');
    assert.equal(v.zoom, v.fit);
  });
});
