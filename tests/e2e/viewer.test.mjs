// The page as a user meets it beyond the picture: static files compressed
// with validators, a reload while the host is down, an upload the host
// refuses followed by one through the upload button, fullscreen and the
// 1:1 view, the figures overlay, key combinations, characters typed without
// Shift events, and a readable first view on a phone held upright.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Host, launchBrowser, answerPassword, drawnFrames, collectConsole, waitFor } from './support.mjs';

const SHOTS = process.env.VORMEL_SHOTS || '';
async function shot(page, name) {
  if (!SHOTS) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

describe('viewer page', () => {
  let host;
  let browser;
  let page;
  let lines;
  let dest;
  let zenityCalls;

  before(async () => {
    host = new Host({ password: 'pw', layout: { displays: [{ id: 1, w: 1920, h: 1080 }] } });
    // The folder chooser: the first call is cancelled (status 1), later
    // ones name the destination.
    const bin = path.join(host.dir, 'bin');
    dest = path.join(host.dir, 'dest');
    zenityCalls = path.join(host.dir, 'zenity-calls');
    fs.mkdirSync(bin);
    fs.mkdirSync(dest);
    fs.writeFileSync(path.join(bin, 'zenity'),
      `#!/bin/sh\necho "$@" >> '${zenityCalls}'\n[ "$(wc -l < '${zenityCalls}')" -le 1 ] && exit 1\necho '${dest}'\n`,
      { mode: 0o755 });
    host.env = { PATH: `${bin}:${process.env.PATH}`, DISPLAY: process.env.DISPLAY || ':0' };
    await host.start();
    browser = await launchBrowser([], { viewport: { width: 1280, height: 800 } });
    page = browser.page;
    lines = collectConsole(page);
    await page.goto(host.url);
    await answerPassword(page, 'pw');
    await waitFor(async () => (await drawnFrames(page)) >= 3, { what: 'the picture', timeout: 90000 })
      .catch((e) => assert.fail(`${e.message}\n${lines.join('\n')}`));
  });
  after(async () => {
    if (browser) await browser.close();
    if (host) await host.dispose();
  });

  test('static files come compressed with validators; an unchanged file is not sent again', async () => {
    const url = host.url + 'sodium.js';
    const plain = await fetch(url, { headers: { 'accept-encoding': 'identity' } });
    const body = Buffer.from(await plain.arrayBuffer());
    assert.equal(plain.headers.get('content-encoding'), null);
    const etag = plain.headers.get('etag');
    assert.match(etag || '', /^".+"$/);
    const zipped = await fetch(url, { headers: { 'accept-encoding': 'gzip, deflate' } });
    assert.equal(zipped.headers.get('content-encoding'), 'gzip');
    assert.ok(Number(zipped.headers.get('content-length')) < body.length / 2,
      `gzip ${zipped.headers.get('content-length')} of ${body.length}`);
    assert.deepEqual(Buffer.from(await zipped.arrayBuffer()), body);  // fetch unpacks it
    const again = await fetch(url, { headers: { 'if-none-match': etag } });
    assert.equal(again.status, 304);
    assert.equal((await again.arrayBuffer()).byteLength, 0);
    // The page asks for its scripts without a timestamp, so the validators work.
    const scripts = await page.evaluate(() => Array.from(document.scripts).map((s) => s.src).filter(Boolean));
    assert.ok(scripts.length >= 8 && scripts.every((s) => !s.includes('?v=')), scripts.join(' '));
  });

  test('an upload the host refuses says why, and the upload button works next', async () => {
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(1000)], 'first.bin'));
      document.getElementById('stage').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await waitFor(async () => /업로드하지 않았습니다/.test(await page.textContent('.transfer-summary')),
      { what: 'the refusal in the panel', timeout: 60000 });
    await shot(page, 'upload-refused-desktop');
    assert.equal(await page.evaluate(() => window.vormelApp.transfer.active), false);
    // The chooser was asked to open on a real folder.
    assert.match(fs.readFileSync(zenityCalls, 'utf8'), /--filename \S+\//);

    const file = path.join(host.dir, 'second.txt');
    fs.writeFileSync(file, 'second upload\n'.repeat(1000));
    await page.setInputFiles('#upload-input', file);
    await waitFor(() => fs.existsSync(path.join(dest, 'second.txt')) &&
      fs.readFileSync(path.join(dest, 'second.txt')).equals(fs.readFileSync(file)),
    { what: 'the uploaded file', timeout: 120000 })
      .catch((e) => assert.fail(`${e.message}\n${lines.slice(-20).join('\n')}\n${host.log().slice(-3000)}`));
    // No time left in days or in hundreds of hours (the summary's own word
    // 파일, "file", is no count of days).
    const summary = await page.textContent('.transfer-summary');
    assert.doesNotMatch(summary, /\d\s*일|시간 \d{3,}/, summary);
  });

  test('the tab is named after the host', async () => {
    assert.equal(await page.title(), `${os.hostname()} — Vormel`);
  });

  test('fullscreen, 1:1, the figures overlay and key combinations', async () => {
    await page.click('#btn-fullscreen');
    await waitFor(() => page.evaluate(() => !!document.fullscreenElement), { what: 'fullscreen' });
    await page.keyboard.press('Control+Alt+Enter');
    await waitFor(() => page.evaluate(() => !document.fullscreenElement), { what: 'fullscreen left by the key' });

    await page.click('#btn-scale');
    const z = await page.evaluate(() => window.vormelApp.viewport.zoom * devicePixelRatio);
    assert.ok(Math.abs(z - 1) < 1e-6, `zoom ${z}`);
    await page.click('#btn-scale');
    assert.equal(await page.evaluate(() => window.vormelApp.viewport.zoom === window.vormelApp.viewport.fitZoom), true);

    await page.click('#btn-stats');
    await waitFor(async () => /\d+ fps[\s\S]*bit\/s[\s\S]*왕복 \d+ ms/.test(await page.textContent('#stats')),
      { what: 'the figures', timeout: 30000 });
    await shot(page, 'stats-desktop');
    await page.click('#btn-stats');

    const sent = await page.evaluate(() => {
      const out = [];
      const ch = window.vormelApp.state.channel;
      const seal = ch.sealText.bind(ch);
      ch.sealText = (o) => {
        out.push(o);
        return seal(o);
      };
      window.__sent = out;
      return true;
    });
    assert.ok(sent);
    await page.click('#btn-combos');
    await shot(page, 'combos-desktop');
    await page.click('#combo-menu .combo[data-code="Delete"]');
    const keys = await page.evaluate(() => window.__sent.filter((m) => m.type === 'key').map((m) => `${m.code}:${m.action}`));
    assert.deepEqual(keys, ['ControlLeft:down', 'AltLeft:down', 'Delete:down', 'Delete:up', 'AltLeft:up', 'ControlLeft:up']);

    // A character whose key and Shift do not match goes as text; reload
    // stays the browser's.
    await page.evaluate(() => (window.__sent.length = 0));
    await page.click('#stage');
    await page.evaluate(() => {
      for (const type of ['keydown', 'keyup']) {
        window.dispatchEvent(new KeyboardEvent(type, { key: '$', code: 'Digit4', shiftKey: false, bubbles: true, cancelable: true }));
      }
      const r = new KeyboardEvent('keydown', { key: 'r', code: 'KeyR', ctrlKey: true, bubbles: true, cancelable: true });
      window.dispatchEvent(r);
      window.__reloadKept = !r.defaultPrevented;
    });
    const typed = await page.evaluate(() => window.__sent.filter((m) => m.type === 'key' || m.type === 'text')
      .map((m) => m.type + ':' + (m.text || m.code)));
    assert.deepEqual(typed, ['text:$']);
    assert.equal(await page.evaluate(() => window.__reloadKept), true);
  });

  test('a page reloaded while the host is down comes back by itself', async () => {
    await waitFor(() => page.evaluate(() => !!navigator.serviceWorker.controller), { what: 'the service worker' });
    const cached = await page.evaluate(async () => (await (await caches.open('vormel-v3-netfirst')).keys()).map((r) => new URL(r.url).pathname));
    for (const f of ['/rtc.js', '/cursor.js']) assert.ok(cached.includes(f), cached.join(' '));
    // The sound's modules too: the worklet is loaded by audio.js, not by the page.
    assert.ok(cached.includes('/audio.js') && cached.includes('/audio-worklet.js'), cached.join(' '));
    await host.stop();
    const before = lines.length;
    await page.reload();
    await waitFor(async () => ['unreachable', 'reconnecting', 'connecting'].includes(
      await page.evaluate(() => document.getElementById('conn-banner').dataset.state)), { what: 'the banner after reload' });
    assert.ok(!lines.slice(before).some((l) => l.includes('failed to load')), lines.slice(before).join('\n'));
    await host.start();
    await answerPassword(page, 'pw');
    await waitFor(async () => (await drawnFrames(page)) >= 3, { what: 'the picture after the host came back', timeout: 90000 });
  });
});

test('a phone held upright starts at a readable zoom and offers its own keyboard', async () => {
  const host = new Host({ password: '', layout: { displays: [{ id: 1, w: 1920, h: 1080 }] } });
  await host.start();
  const b = await launchBrowser([], { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  try {
    const { page } = b;
    await page.goto(host.url);
    await answerPassword(page, '');
    await waitFor(async () => (await drawnFrames(page)) >= 3, { what: 'the picture', timeout: 90000 });
    const v = await page.evaluate(() => ({ zoom: window.vormelApp.viewport.zoom, fit: window.vormelApp.viewport.fitZoom }));
    assert.ok(v.fit < 0.25, `fit ${v.fit}`);
    assert.ok(v.zoom >= 0.45 && v.zoom <= 1, `zoom ${v.zoom}`);
    await shot(page, 'phone-start');
    assert.equal(await page.isVisible('#btn-native-kb'), true);
    const sent = await page.evaluate(() => {
      const out = (window.__sent = []);
      const ch = window.vormelApp.state.channel;
      const seal = ch.sealText.bind(ch);
      ch.sealText = (o) => {
        out.push(o);
        return seal(o);
      };
      return true;
    });
    assert.ok(sent);
    await page.click('#btn-native-kb');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'native-kb');
    await page.keyboard.insertText('안녕 $((6*7))');
    const texts = await page.evaluate(() => window.__sent.filter((m) => m.type === 'text').map((m) => m.text).join(''));
    assert.equal(texts, '안녕 $((6*7))');
  } finally {
    await b.close();
    await host.dispose();
  }
});
