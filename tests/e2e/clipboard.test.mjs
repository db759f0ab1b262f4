// Clipboard sync between the browser client and a real host on an Xvfb
// screen (X11 back end): the X CLIPBOARD selection, owned and read with
// xclip, against what the page receives and sends. The page's decrypted
// control messages are watched through the channel object the page exposes
// on window.vormelApp; copied files are fetched back over /ws/transfer with
// the page's own handshake and channel code.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { Host, launchBrowser, answerPassword, drawnFrames, collectConsole, waitFor,
  startXvfb, startXev, freeDisplay } from './support.mjs';

const CONTROL = 0x4;
const CHUNK = 4194304;

function sha256(buf) {
  return crypto.createHash('sha256').update(buf).digest('hex');
}

// An RGBA PNG of w x h with a pattern from seed, or with the given pixels.
function makePNG(w, h, seed, pixels = null) {
  const raw = Buffer.alloc((w * 4 + 1) * h);
  for (let y = 0; y < h; y++) {
    const row = y * (w * 4 + 1);
    for (let x = 0; x < w; x++) {
      const p = row + 1 + x * 4;
      raw[p] = (x * 7 + seed) & 0xff;
      raw[p + 1] = (y * 5 + seed * 3) & 0xff;
      raw[p + 2] = (x ^ y) & 0xff;
      raw[p + 3] = 255;
      if (pixels) pixels.copy(raw, p, (y * w + x) * 4, (y * w + x) * 4 + 4);
    }
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 6;  // RGBA
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// The RGBA pixels makePNG draws (opaque, no pixels given).
function patternPixels(w, h, seed) {
  const out = Buffer.alloc(w * h * 4);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const p = (y * w + x) * 4;
      out[p] = (x * 7 + seed) & 0xff;
      out[p + 1] = (y * 5 + seed * 3) & 0xff;
      out[p + 2] = (x ^ y) & 0xff;
      out[p + 3] = 255;
    }
  }
  return out;
}

// The same picture as a 24-bit BMP (bottom-up rows padded to 4 bytes), an
// image type the host does not take as it is.
function makeBMP(w, h, seed) {
  const px = patternPixels(w, h, seed);
  const row = Math.ceil((w * 3) / 4) * 4;
  const buf = Buffer.alloc(54 + row * h);
  buf.write('BM', 0, 'latin1');
  buf.writeUInt32LE(buf.length, 2);
  buf.writeUInt32LE(54, 10);
  buf.writeUInt32LE(40, 14);
  buf.writeInt32LE(w, 18);
  buf.writeInt32LE(h, 22);
  buf.writeUInt16LE(1, 26);
  buf.writeUInt16LE(24, 28);
  buf.writeUInt32LE(row * h, 34);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const s = (y * w + x) * 4;
      const d = 54 + (h - 1 - y) * row + x * 3;
      buf[d] = px[s + 2];
      buf[d + 1] = px[s + 1];
      buf[d + 2] = px[s];
    }
  }
  return buf;
}

// SHA-256 of the RGBA pixels the page decodes from image bytes.
function decodedPixels(page, bytes) {
  return page.evaluate(async (b64) => {
    const data = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const bmp = await createImageBitmap(new Blob([data]));
    const c = new OffscreenCanvas(bmp.width, bmp.height);
    const ctx = c.getContext('2d');
    ctx.drawImage(bmp, 0, 0);
    const px = ctx.getImageData(0, 0, bmp.width, bmp.height).data;
    const d = new Uint8Array(await crypto.subtle.digest('SHA-256', px));
    return { w: bmp.width, h: bmp.height, sha256: Array.from(d, (b) => b.toString(16).padStart(2, '0')).join('') };
  }, Buffer.from(bytes).toString('base64'));
}

describe('clipboard sync with an X11 host', () => {
  let x;
  let xev;
  let host;
  let browser;
  let page;
  let lines;
  let work;
  const owners = [];

  // Makes xclip own the X CLIPBOARD with data under target; it stays in the
  // foreground and serves requests until another client takes the selection.
  async function copyInX(data, target) {
    const args = ['-quiet', '-selection', 'clipboard', '-i'];
    if (target) args.push('-t', target);
    const proc = spawn('xclip', args, { env: x.env, stdio: ['pipe', 'ignore', 'ignore'] });
    owners.push(proc);
    proc.stdin.end(data);
    // Ready once X answers with this owner's data.
    await waitFor(() => {
      const got = readX(target);
      return got !== null && got.equals(Buffer.from(data));
    }, { what: `xclip to own the clipboard (${target || 'text'})`, timeout: 30000 });
  }

  // The X CLIPBOARD converted to target (text when none), or null.
  function readX(target) {
    const args = ['-o', '-selection', 'clipboard'];
    if (target) args.push('-t', target);
    try {
      return execFileSync('xclip', args, { env: x.env, timeout: 10000, stdio: ['ignore', 'pipe', 'ignore'] });
    } catch (e) {
      return null;
    }
  }

  // "clipboard" messages the page has received since the tap was installed.
  const received = () => page.evaluate(() => window.__clip.slice());

  async function waitClipboard(pred, what) {
    return waitFor(async () => (await received()).find(pred), { what, timeout: 60000 })
      .catch((e) => assert.fail(`${e.message}\npage:\n${lines.slice(-20).join('\n')}\nhost:\n${host.log().slice(-3000)}`));
  }

  before(async () => {
    for (const tool of ['xclip', 'xev']) {
      try {
        execFileSync('which', [tool], { stdio: 'ignore' });
      } catch (e) {
        throw new Error(`${tool} is not installed (apt-get install x11-utils xclip)`);
      }
    }
    work = fs.mkdtempSync(path.join(fs.realpathSync('/tmp'), 'vormel-clip-'));
    x = await startXvfb(freeDisplay(), '1280x800x24');
    // xev covers the screen, so the pointer is over it wherever it is.
    xev = startXev(x.env, ['-geometry', '1280x800+0+0']);
    await waitFor(() => xev.events().some((e) => e.type === 'Expose' || e.type === 'MapNotify'), { what: 'the xev window' });
    // The host's file chooser for downloads: a zenity of the test's own
    // that picks one file.
    fs.mkdirSync(path.join(work, 'bin'));
    fs.writeFileSync(path.join(work, 'picked.txt'), 'picked on the host\n');
    fs.writeFileSync(path.join(work, 'bin', 'zenity'), `#!/bin/sh\necho '${path.join(work, 'picked.txt')}'\n`, { mode: 0o755 });
    host = new Host({ password: 'clip', backend: 'x11',
      env: { DISPLAY: x.display, PATH: `${path.join(work, 'bin')}:${process.env.PATH}` } });
    await host.start();
    browser = await launchBrowser([], { viewport: { width: 1400, height: 1000 } });
    page = browser.page;
    lines = collectConsole(page);
    await page.goto(host.url);
    await answerPassword(page, 'clip');
    await waitFor(async () => (await drawnFrames(page)) >= 1, { what: 'a picture from X', timeout: 90000 })
      .catch((e) => assert.fail(`${e.message}\n${lines.join('\n')}\n${host.log()}`));
    // Record every decrypted "clipboard" message of the live channel.
    await page.evaluate(() => {
      window.__clip = [];
      const ch = window.vormelApp.state.channel;
      const open = ch.open.bind(ch);
      ch.open = (frame) => {
        const m = open(frame);
        if (m.type === window.vormelCrypto.PLAIN_TEXT) {
          try {
            const msg = JSON.parse(new TextDecoder().decode(m.data));
            if (msg && msg.type === 'clipboard') window.__clip.push(msg);
          } catch (e) {
            // not JSON: the app ignores it too
          }
        }
        return m;
      };
    });
  });

  after(async () => {
    if (browser) await browser.close();
    if (host) await host.dispose();
    for (const p of owners) if (p.exitCode === null) p.kill('SIGTERM');
    if (xev) xev.stop();
    if (x) await x.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test('text and a picture copied in X reach the page as "clipboard" messages', async () => {
    const text = 'copied in X: Grüße, 복사 ✓\nsecond line';
    await copyInX(text);
    const msg = await waitClipboard((m) => m.text === text, 'the copied text in a clipboard message');
    assert.deepEqual(msg, { type: 'clipboard', text, files: [] });

    // A picture copied in X (larger than one X property, so it moves in
    // INCR steps) arrives as Base64 of the same PNG bytes.
    const png = makePNG(400, 300, 0, crypto.randomBytes(400 * 300 * 4));
    assert.ok(png.length > 256 * 1024, `png of ${png.length} bytes`);
    await copyInX(png, 'image/png');
    const pic = await waitClipboard((m) => typeof m.image === 'string', 'the copied picture in a clipboard message');
    assert.equal(Buffer.from(pic.image, 'base64').length, png.length);
    assert.equal(pic.image, png.toString('base64'));
    assert.equal(pic.text ?? '', '', 'a picture is not offered as text');
    assert.deepEqual(pic.files, []);
    assert.equal(pic.sessionId, undefined);
  });

  test('text pasted in the page lands on the X clipboard and is pasted with Ctrl+V; it is not pushed back', async () => {
    const { x: px, y: py } = await page.evaluate(() => {
      const r = document.getElementById('stage').getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
    });
    await page.mouse.move(px, py);  // the X pointer over xev, which then gets the keys
    xev.clear();
    const before = (await received()).length;
    const pasted = 'pasted from the page: 붙여넣기 ✓';
    await page.evaluate((t) => {
      const dt = new DataTransfer();
      dt.setData('text/plain', t);
      document.body.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, pasted);
    await waitFor(() => {
      const got = readX();
      return got !== null && got.toString('utf8') === pasted;
    }, { what: 'the pasted text on the X clipboard', timeout: 60000 })
      .catch((e) => assert.fail(`${e.message}\n${lines.slice(-20).join('\n')}\n${host.log().slice(-3000)}`));
    const v = await waitFor(() => xev.events().find((e) => e.type === 'KeyPress' && e.keysym === 'v'),
      { what: 'the paste keystroke in xev', timeout: 60000 })
      .catch((e) => assert.fail(`${e.message}\nxev saw:\n${xev.text.slice(-3000)}`));
    assert.ok(v.state & CONTROL, `state ${v.state}`);
    await waitFor(() => xev.events().some((e) => e.type === 'KeyRelease' && e.keysym === 'Control_L'),
      { what: 'Control released', timeout: 60000 });

    // X copies something else: that is pushed, and the pasted value was not
    // pushed back before it.
    const other = 'copied in X after the paste';
    await copyInX(other);
    await waitClipboard((m) => m.text === other, 'the later copy');
    const since = (await received()).slice(before);
    assert.deepEqual(since.map((m) => m.text), [other]);

    // X copies the pasted value again: still the last value from the viewer,
    // so only an explicit request pushes it (once).
    await copyInX(pasted);
    await page.evaluate(() => window.vormelApp.send({ type: 'clipboard-request' }));
    await waitClipboard((m) => m.text === pasted, 'the requested value');
    const last = 'copied in X last';
    await copyInX(last);
    await waitClipboard((m) => m.text === last, 'the last copy');
    assert.deepEqual((await received()).slice(before).map((m) => m.text), [other, pasted, last]);
  });

  test('"clipboard-set" from the page puts its PNG and text on the X clipboard; a bad image still sets the text', async () => {
    const png = makePNG(97, 61, 5);
    const cases = [
      { name: 'PNG with text', text: 'caption of the picture', image: png.toString('base64'), wantPNG: png },
      { name: 'PNG alone', text: '', image: makePNG(300, 200, 9).toString('base64'), wantPNG: makePNG(300, 200, 9) },
      { name: 'not Base64', text: 'text beside a broken image', image: '***', wantPNG: null },
      { name: 'not a PNG', text: 'text beside a JPEG', image: Buffer.from('\xff\xd8\xff\xe0 not a png', 'latin1').toString('base64'), wantPNG: null },
    ];
    for (const c of cases) {
      // Something else owns the clipboard first, so each write is seen as new.
      await copyInX(`before ${c.name}`);
      const sent = await page.evaluate(({ text, image }) => window.vormelApp.send({ type: 'clipboard-set', text, image }), c);
      assert.equal(sent, true, c.name);
      const targetsHave = (atom) => {
        const t = readX('TARGETS');
        return t !== null && t.toString().split('\n').includes(atom);
      };
      if (c.wantPNG) {
        const got = await waitFor(() => {
          const b = readX('image/png');
          return b !== null && b.length > 0 && !b.toString().startsWith('before ') && b;
        }, { what: `the PNG on the X clipboard (${c.name})`, timeout: 60000 })
          .catch((e) => assert.fail(`${e.message}\n${host.log().slice(-3000)}`));
        assert.equal(got.length, c.wantPNG.length, c.name);
        assert.ok(got.equals(c.wantPNG), c.name);
        assert.ok(targetsHave('image/png'), c.name);
        assert.equal(targetsHave('UTF8_STRING'), c.text !== '', c.name);
        if (c.text) assert.equal(readX().toString('utf8'), c.text, c.name);
      } else {
        await waitFor(() => {
          const t = readX();
          return t !== null && t.toString('utf8') === c.text;
        }, { what: `the text on the X clipboard (${c.name})`, timeout: 60000 })
          .catch((e) => assert.fail(`${e.message}\n${host.log().slice(-3000)}`));
        assert.equal(targetsHave('image/png'), false, c.name);
      }
    }
    const log = host.log();
    assert.match(log, /clipboard-set: bad base64 image: /);
    assert.match(log, /clipboard-set: bad PNG: /);
  });

  test('files copied in X are offered in a "clipboard" message and their chunks download whole', async () => {
    // Two chunks and a bit, a small file, and one deleted before the copy.
    const big = path.join(work, 'big file.bin');
    const small = path.join(work, 'small.txt');
    const gone = path.join(work, 'gone.dat');
    const bigData = crypto.createHash('sha512').update('seed').digest();
    const bigBuf = Buffer.alloc(2 * CHUNK + 12345);
    for (let i = 0; i < bigBuf.length; i++) bigBuf[i] = bigData[i % bigData.length] ^ (i >> 16);
    fs.writeFileSync(big, bigBuf);
    fs.writeFileSync(small, 'a small copied file\n');
    fs.writeFileSync(gone, 'x');
    fs.rmSync(gone);
    const uri = (p) => 'file://' + p.split('/').map(encodeURIComponent).join('/');
    const list = [big, gone, small].map(uri).join('\n') + '\n';
    await copyInX(list, 'text/uri-list');
    const msg = await waitClipboard((m) => m.files && m.files.length > 0, 'a clipboard message with files');
    assert.deepEqual(msg.files, [{ path: 'big file.bin', size: bigBuf.length }, { path: 'small.txt', size: 20 }]);
    assert.match(msg.sessionId, /^[0-9a-f]{16}$/);

    // Each chunk over its own /ws/transfer connection, as the page's upload
    // path sends them, with direction "download".
    const fetchFile = (fileIdx, chunks) => page.evaluate(async ({ sessionId, fileIdx, chunks }) => {
      const vc = window.vormelCrypto;
      const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws/transfer';
      const one = (chunkIdx) => new Promise((resolve, reject) => {
        const ws = new WebSocket(url);
        ws.binaryType = 'arraybuffer';
        let hs = null;
        let channel = null;
        ws.onerror = () => reject(new Error('socket error'));
        ws.onclose = () => reject(new Error('closed before reply'));
        ws.onopen = async () => {
          try {
            hs = await vc.startHandshake(window.vormelApp.password || '');
            ws.send(hs.message1);
          } catch (e) {
            reject(e);
          }
        };
        ws.onmessage = async (e) => {
          try {
            if (!channel) {
              channel = await hs.finish(e.data);
              // Version 2 ends with the client's key confirmation.
              if (hs.message3) ws.send(hs.message3);
              ws.send(channel.sealText({ sessionId, fileIdx, chunkIdx, direction: 'download' }));
              return;
            }
            const m = channel.open(e.data);
            ws.onclose = null;
            ws.close();
            resolve(m.type === vc.PLAIN_BINARY ? { bytes: m.data.slice() } : { text: new TextDecoder().decode(m.data) });
          } catch (err) {
            reject(err);
          }
        };
      });
      const parts = [];
      for (let i = 0; i < chunks; i++) {
        const r = await one(i);
        if (!r.bytes) throw new Error(`chunk ${i}: ${r.text}`);
        parts.push(r.bytes);
      }
      const past = await one(chunks);
      const whole = new Uint8Array(parts.reduce((a, p) => a + p.length, 0));
      let o = 0;
      for (const p of parts) {
        whole.set(p, o);
        o += p.length;
      }
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', whole));
      return {
        sizes: parts.map((p) => p.length),
        sha256: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join(''),
        past,
      };
    }, { sessionId: msg.sessionId, fileIdx, chunks });

    const got0 = await fetchFile(0, 3);
    assert.deepEqual(got0.sizes, [CHUNK, CHUNK, 12345]);
    assert.equal(got0.sha256, sha256(bigBuf));
    assert.deepEqual(got0.past, { text: '{"error":"read failed"}' });
    const got1 = await fetchFile(1, 1);
    assert.deepEqual(got1.sizes, [20]);
    assert.equal(got1.sha256, sha256(fs.readFileSync(small)));
  });
  test('the clipboard panel offers files copied in X and downloads them into the browser', async () => {
    const big = path.join(work, 'panel big.bin');
    const empty = path.join(work, 'empty.txt');
    const bigBuf = crypto.randomBytes(CHUNK + 4321);
    fs.writeFileSync(big, bigBuf);
    fs.writeFileSync(empty, '');
    const uri = (p) => 'file://' + p.split('/').map(encodeURIComponent).join('/');
    await copyInX([big, empty].map(uri).join('\n') + '\n', 'text/uri-list');
    await page.click('#btn-clipboard');
    await waitFor(async () => (await page.$$('#clip-files .clip-download')).length === 2, { what: 'two files offered' });
    assert.match(await page.textContent('#clip-files'), /panel big\.bin \(4\.0 MB\)[\s\S]*empty\.txt \(0 B\)/);
    const saved = [];
    for (const [i, want] of [[0, bigBuf], [1, Buffer.alloc(0)]]) {
      const [download] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }),
        page.click(`#clip-files li:nth-child(${i + 1}) .clip-download`)]);
      const to = path.join(work, `downloaded-${i}`);
      await download.saveAs(to);
      saved.push(download.suggestedFilename());
      assert.equal(sha256(fs.readFileSync(to)), sha256(want), `file ${i}`);
    }
    assert.deepEqual(saved, ['panel big.bin', 'empty.txt']);
    if (process.env.VORMEL_SHOTS) {
      fs.mkdirSync(process.env.VORMEL_SHOTS, { recursive: true });
      await page.screenshot({ path: path.join(process.env.VORMEL_SHOTS, 'clipboard-files-desktop.png') });
    }
    // This desktop has no file manager selection to read: the files are
    // picked in the host's chooser, then offered the same way.
    await page.click('#clip-selection');
    await waitFor(async () => /picked\.txt/.test(await page.textContent('#clip-files')), { what: 'the picked file offered' });
    const [picked] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }),
      page.click('#clip-files li:nth-child(1) .clip-download')]);
    const to = path.join(work, 'downloaded-picked');
    await picked.saveAs(to);
    assert.equal(fs.readFileSync(to, 'utf8'), 'picked on the host\n');
    await page.click('#btn-clipboard');
  });

  test('the clipboard panel shows what X copied, writes it to the browser clipboard, and sends text to X', async () => {
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.url });
    await page.click('#btn-clipboard');
    assert.equal(await page.isVisible('#clip-panel'), true);
    const text = 'panel copy: 클립보드 ✓';
    await copyInX(text);
    await waitFor(async () => (await page.textContent('#clip-host')) === text, { what: 'the host clipboard in the panel' });
    await waitFor(() => page.evaluate(() => navigator.clipboard.readText()).then((t) => t === text),
      { what: 'the browser clipboard' });
    if (process.env.VORMEL_SHOTS) {
      fs.mkdirSync(process.env.VORMEL_SHOTS, { recursive: true });
      await page.screenshot({ path: path.join(process.env.VORMEL_SHOTS, 'clipboard-panel-desktop.png') });
    }
    const sent = 'panel send: 보내기 ✓';
    await page.fill('#clip-text', sent);
    await page.click('#clip-send');
    await waitFor(() => {
      const got = readX();
      return got !== null && got.toString('utf8') === sent;
    }, { what: 'the panel text on the X clipboard', timeout: 60000 });
    await page.click('#btn-clipboard');
  });

  test('an image copied in X shows in the panel and lands on the browser clipboard; images from the page reach X', async () => {
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.url });
    await page.click('#btn-clipboard');
    const png = makePNG(120, 80, 3);
    await copyInX(png, 'image/png');
    await waitFor(() => page.evaluate(() => {
      const img = document.getElementById('clip-image');
      return !img.classList.contains('hidden') && img.complete && img.naturalWidth === 120 && img.naturalHeight === 80;
    }), { what: 'the thumbnail of the copied image' })
      .catch((e) => assert.fail(`${e.message}\n${lines.slice(-20).join('\n')}\n${host.log().slice(-3000)}`));
    assert.equal(await page.isVisible('#clip-save-image'), true);
    // On the browser clipboard as image/png with the same pixels (the
    // browser writes its own encoding of them).
    const local = await waitFor(() => page.evaluate(async () => {
      const items = await navigator.clipboard.read();
      const item = items.find((i) => i.types.includes('image/png'));
      if (!item) return null;
      const bytes = new Uint8Array(await (await item.getType('image/png')).arrayBuffer());
      let bin = '';
      for (const b of bytes) bin += String.fromCharCode(b);
      return btoa(bin);
    }), { what: 'an image on the browser clipboard' });
    const want = { w: 120, h: 80, sha256: sha256(patternPixels(120, 80, 3)) };
    assert.deepEqual(await decodedPixels(page, Buffer.from(local, 'base64')), want);
    assert.match(await page.textContent('#clip-note'), /이미지를 이 기기에 복사했습니다/);
    if (process.env.VORMEL_SHOTS) {
      fs.mkdirSync(process.env.VORMEL_SHOTS, { recursive: true });
      await page.screenshot({ path: path.join(process.env.VORMEL_SHOTS, 'clipboard-image-desktop.png') });
      await page.setViewportSize({ width: 390, height: 844 });
      await page.screenshot({ path: path.join(process.env.VORMEL_SHOTS, 'clipboard-image-phone.png') });
      await page.setViewportSize({ width: 1400, height: 1000 });
    }
    await page.click('#btn-clipboard');

    // A PNG pasted on the picture: the same bytes on the X clipboard, then
    // Ctrl+V where X's focus is.
    const { x: px, y: py } = await page.evaluate(() => {
      const r = document.getElementById('stage').getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
    });
    await page.mouse.move(px, py);
    await copyInX('before the pasted image');
    xev.clear();
    const pasted = makePNG(64, 48, 11);
    await page.evaluate((b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([bytes], 'pasted.png', { type: 'image/png' }));
      document.body.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, pasted.toString('base64'));
    const onX = await waitFor(() => {
      const b = readX('image/png');
      return b !== null && b.length > 0 && !b.toString().startsWith('before ') && b;
    }, { what: 'the pasted image on the X clipboard', timeout: 60000 })
      .catch((e) => assert.fail(`${e.message}\n${lines.slice(-20).join('\n')}\n${host.log().slice(-3000)}`));
    assert.ok(onX.equals(pasted), `X has ${onX.length} bytes, pasted ${pasted.length}`);
    const v = await waitFor(() => xev.events().find((e) => e.type === 'KeyPress' && e.keysym === 'v'),
      { what: 'the paste keystroke in xev', timeout: 60000 });
    assert.ok(v.state & CONTROL, `state ${v.state}`);

    // An image on this device's clipboard is found when the panel opens and
    // sent with the panel's button: the same pixels reach X.
    // (The page has written the host's new value to this device's clipboard
    // first, so that it does not land over the image.)
    await copyInX('before the panel image');
    await waitFor(() => page.evaluate(() => navigator.clipboard.readText()).then((t) => t === 'before the panel image'),
      { what: 'the host text on the browser clipboard' });
    await page.evaluate(async (b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      await navigator.clipboard.write([new ClipboardItem({ 'image/png': new Blob([bytes], { type: 'image/png' }) })]);
    }, makePNG(50, 30, 21).toString('base64'));
    await page.click('#btn-clipboard');
    await waitFor(() => page.isVisible('#clip-out'), { what: 'the image to send in the panel' });
    assert.match(await page.textContent('#clip-out-info'), /50×30/);
    await page.click('#clip-send');
    const fromPanel = await waitFor(() => {
      const b = readX('image/png');
      return b !== null && b.length > 0 && !b.toString().startsWith('before ') && b;
    }, { what: 'the panel image on the X clipboard', timeout: 60000 });
    assert.deepEqual(await decodedPixels(page, fromPanel), { w: 50, h: 30, sha256: sha256(patternPixels(50, 30, 21)) });
    assert.equal(await page.isVisible('#clip-out'), false, 'sent, the image leaves the panel');

    // An image of another type pasted into the panel is sent as a PNG of
    // the same pixels.
    await copyInX('before the BMP');
    await page.evaluate((b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([bytes], 'picture.bmp', { type: 'image/bmp' }));
      document.getElementById('clip-text').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, makeBMP(33, 17, 40).toString('base64'));
    await waitFor(() => page.isVisible('#clip-out'), { what: 'the BMP as the image to send' });
    await page.click('#clip-send');
    const fromBMP = await waitFor(() => {
      const b = readX('image/png');
      return b !== null && b.length > 0 && !b.toString().startsWith('before ') && b;
    }, { what: 'the BMP as a PNG on the X clipboard', timeout: 60000 });
    assert.deepEqual([...fromBMP.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.deepEqual(await decodedPixels(page, fromBMP), { w: 33, h: 17, sha256: sha256(patternPixels(33, 17, 40)) });
    await page.click('#btn-clipboard');
  });
});
