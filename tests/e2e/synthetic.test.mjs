// The browser client against a real host with the synthetic capture back
// end: loading, the password prompt, decoded pixels on the canvas,
// reconnection, a wrong remembered password, resync after a preset change,
// and the notice of an insecure page.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Host, launchBrowser, answerPassword, drawnFrames, canvasLuma, collectConsole, waitFor } from './support.mjs';

const LAYOUT = { displays: [{ id: 1, w: 1280, h: 720 }] };

// The synthetic picture at 1280x720: a dark counter plate at the top left
// (luma 20), grid lines every 64 px (luma 150) over a darker gradient.
async function assertTestPattern(page) {
  const grid = [];
  const between = [];
  for (let k = 3; k <= 17; k++) {
    grid.push([64 * k, 194]);  // row 194: between the text lines
    between.push([64 * k + 32, 194]);
  }
  const [plate] = await canvasLuma(page, [[20, 20]]);
  const g = await canvasLuma(page, grid);
  const b = await canvasLuma(page, between);
  const inRange = (arr, lo, hi) => arr.filter((v) => v >= lo && v <= hi).length;
  assert.ok(plate < 40, `counter plate luma ${plate}`);
  // The bouncing box may cover a few samples.
  assert.ok(inRange(g, 120, 190) >= 10, `grid lines ${g}`);
  assert.ok(inRange(b, 40, 110) >= 10, `background ${b}`);
}

// After a keyframe at a new preset (or a new session) the encoder starts
// coarse on a loaded machine and refines the still parts over the next
// frames: the pattern is looked for until the picture has settled.
async function assertSettledTestPattern(page) {
  let last = null;
  await waitFor(async () => {
    try {
      await assertTestPattern(page);
      return true;
    } catch (e) {
      last = e;
      return false;
    }
  }, { what: 'the test pattern', timeout: 20000 }).catch(() => { throw last; });
}

describe('synthetic host', () => {
  let host;
  let browser;
  let page;
  let consoleLines;
  const password = 'pässwörd 1';

  before(async () => {
    host = new Host({ password, layout: LAYOUT });
    await host.start();
    browser = await launchBrowser([], { viewport: { width: 1280, height: 860 } });
    page = browser.page;
    consoleLines = collectConsole(page);
  });

  after(async () => {
    if (browser) await browser.close();
    if (host) await host.dispose();
  });

  test('the page loads from the host, asks for the password once and decodes the picture', async () => {
    await page.goto(host.url);
    assert.equal(await page.title(), 'Vormel');
    assert.equal(await page.getAttribute('html', 'lang'), 'ko');
    await answerPassword(page, password);
    await waitFor(async () => (await drawnFrames(page)) >= 5, { what: 'decoded frames', timeout: 90000 })
      .catch((e) => assert.fail(`${e.message}\n${consoleLines.join('\n')}\n${host.log()}`));
    const st = await page.evaluate(() => ({ ...window.vormelApp.state.counts, w: window.vormelApp.state.frameW,
      h: window.vormelApp.state.frameH, cw: document.getElementById('screen').width }));
    assert.equal(st.prompts, 1);
    assert.equal(st.w, 1280);
    assert.equal(st.h, 720);
    assert.equal(st.cw, 1280);
    await assertTestPattern(page);
    // The monitor tab from "monitors" is there.
    await page.waitForSelector('#monitor-tabs .tab');
    // The WebRTC offer went out (the channel itself is tested in
    // rtc.test.mjs), and the picture keeps coming.
    await waitFor(() => page.evaluate(() => window.vormelApp.state.rtc &&
      ['offered', 'answered', 'open'].includes(window.vormelApp.state.rtc.state)),
      { what: 'the WebRTC offer', timeout: 60000 });
    const drawn = await drawnFrames(page);
    await waitFor(async () => (await drawnFrames(page)) >= drawn + 5, { what: 'frames over the WebSocket' });
  });

  test('a host restart reconnects without asking again and the picture resumes', async () => {
    const before = await page.evaluate(() => window.vormelApp.state.counts.connects);
    await host.stop();
    await host.start();
    await waitFor(() => page.evaluate((n) => window.vormelApp.state.counts.connects > n, before),
      { what: 'a new session', timeout: 90000 });
    const drawn = await drawnFrames(page);
    await waitFor(async () => (await drawnFrames(page)) >= drawn + 5, { what: 'frames after the restart', timeout: 90000 });
    const counts = await page.evaluate(() => window.vormelApp.state.counts);
    assert.equal(counts.prompts, 1);
    assert.equal(await page.isVisible('#pw-dialog'), false);
    await assertSettledTestPattern(page);
  });

  test('after a preset change the frames in flight are dropped until the next keyframe', async () => {
    // Whether frames are in flight at the click depends on the host's
    // timing, so the change is repeated (with other presets) until one
    // attempt had some; every attempt must hold the rule.
    let sawDrops = false;
    for (const preset of ['speed', 'balance', 'quality', 'speed', 'balance']) {
      const drawn = await drawnFrames(page);
      await waitFor(async () => (await drawnFrames(page)) > drawn + 3, { what: 'a running stream' });
      await page.evaluate((p) => {
        window.vormelApp.decoder.trace = [];
        // Hold the page busy so that frames pile up in the socket, then change
        // the preset: those frames are handled after the click.
        const t = performance.now();
        while (performance.now() - t < 400) { /* busy */ }
        document.querySelector(`.preset[data-preset="${p}"]`).click();
      }, preset);
      await waitFor(() => page.evaluate(() => {
        const tr = window.vormelApp.decoder.trace;
        const r = tr.findIndex((e) => e.event === 'resync');
        return r >= 0 && tr.slice(r).some((e) => e.event === 'decoded' && e.key);
      }), { what: 'a keyframe after the preset change', timeout: 90000 });
      const trace = await page.evaluate(() => window.vormelApp.decoder.trace);
      const r = trace.findIndex((e) => e.event === 'resync');
      const firstKey = trace.findIndex((e, i) => i > r && e.event === 'decoded' && e.key);
      const between = trace.slice(r + 1, firstKey);
      assert.ok(between.every((e) => e.event !== 'decoded'), JSON.stringify(between));
      assert.equal(await page.getAttribute('.preset.active', 'data-preset'), preset);
      if (between.some((e) => e.event === 'dropped' && !e.key)) {
        sawDrops = true;
        break;
      }
    }
    assert.ok(sawDrops, 'no attempt had a frame in flight');
    const drawn = await drawnFrames(page);
    await waitFor(async () => (await drawnFrames(page)) > drawn + 3, { what: 'frames at the new preset' });
    await assertSettledTestPattern(page);
  });
});

test('a wrong remembered password is forgotten and asked for again', async () => {
  const host = new Host({ password: 'right', layout: LAYOUT });
  await host.start();
  const b = await launchBrowser();
  try {
    const { page } = b;
    const lines = collectConsole(page);
    await page.goto(host.url);
    await answerPassword(page, 'wrong');
    // The tag check fails, the password is forgotten, the next attempt asks.
    await answerPassword(page, 'right', { timeout: 60000 });
    await waitFor(async () => (await drawnFrames(page)) >= 3, { what: 'frames with the right password', timeout: 90000 })
      .catch((e) => assert.fail(`${e.message}\n${lines.join('\n')}`));
    const counts = await page.evaluate(() => window.vormelApp.state.counts);
    assert.equal(counts.prompts, 2);
    assert.ok(counts.handshakeFailures >= 1);
    assert.equal(counts.connects, 1);
    assert.ok(lines.some((l) => l.includes('serverTag mismatch (wrong password?)')), lines.join('\n'));
  } finally {
    await b.close();
    await host.dispose();
  }
});

test('a slow key derivation does not take the first encrypted message for the handshake reply', async () => {
  const host = new Host({ password: 'pw', layout: LAYOUT });
  await host.start();
  const b = await launchBrowser();
  try {
    const { page } = b;
    const lines = collectConsole(page);
    // The host's "config" and "monitors" follow its handshake reply at once;
    // with key derivation this slow they arrive while the reply is handled.
    await page.addInitScript(() => {
      const subtle = crypto.subtle;
      const derive = subtle.deriveBits.bind(subtle);
      subtle.deriveBits = (...args) => new Promise((resolve) => setTimeout(resolve, 300)).then(() => derive(...args));
    });
    await page.goto(host.url);
    await answerPassword(page, 'pw');
    await waitFor(async () => (await drawnFrames(page)) >= 3, { what: 'frames after a slow handshake', timeout: 90000 })
      .catch((e) => assert.fail(`${e.message}\n${lines.join('\n')}`));
    const counts = await page.evaluate(() => window.vormelApp.state.counts);
    assert.equal(counts.handshakeFailures, 0, lines.join('\n'));
    assert.equal(counts.prompts, 1);
    assert.equal(counts.connects, 1);
  } finally {
    await b.close();
    await host.dispose();
  }
});

test('from another machine, https on the same port gives a working secure page', async () => {
  const host = new Host({ password: 'pw', layout: LAYOUT });
  await host.start();
  // The user accepts the host's own certificate once (here: the browser
  // ignores certificate errors, as after that click).
  const b = await launchBrowser(['--host-resolver-rules=MAP vormel-lan.test 127.0.0.1'], { ignoreHTTPSErrors: true });
  try {
    const { page } = b;
    const lines = collectConsole(page);
    const sockets = [];
    page.on('websocket', (ws) => sockets.push(ws.url()));
    await page.goto(`https://vormel-lan.test:${host.port}/`);
    assert.equal(await page.evaluate(() => window.isSecureContext), true);
    assert.equal(await page.isVisible('#insecure-notice'), false);
    await answerPassword(page, 'pw');
    await waitFor(async () => (await drawnFrames(page)) >= 1, { what: 'frames over https', timeout: 90000 })
      .catch((e) => assert.fail(`${e.message}\n${lines.join('\n')}\n${host.log()}`));
    assert.ok(sockets.length > 0 && sockets.every((u) => u.startsWith('wss://')), sockets.join(' '));
    // The host knew the password at the handshake (version 2), and the same
    // port still serves plain http on the machine itself.
    assert.equal(await page.evaluate(() => window.vormelApp.state.handshakeVersion), 2);
    const plain = await page.context().request.get(`http://127.0.0.1:${host.port}/index.html`);
    assert.equal(plain.status(), 200);
  } finally {
    await b.close();
    await host.dispose();
  }
});

test('an insecure page shows only the notice and opens no WebSocket', async () => {
  const host = new Host({ password: '', layout: LAYOUT });
  await host.start();
  // A host name that is not loopback makes plain http an insecure context.
  const b = await launchBrowser(['--host-resolver-rules=MAP vormel-lan.test 127.0.0.1']);
  try {
    const { page } = b;
    const sockets = [];
    page.on('websocket', (ws) => sockets.push(ws.url()));
    await page.goto(`http://vormel-lan.test:${host.port}/`);
    assert.equal(await page.evaluate(() => window.isSecureContext), false);
    assert.equal(await page.isVisible('#insecure-notice'), true);
    assert.equal(await page.isVisible('#shell'), false);
    // The notice points at the https address of the same port.
    assert.equal(await page.getAttribute('#https-link', 'href'), `https://vormel-lan.test:${host.port}/`);
    const link = await page.getAttribute('#insecure-notice a[href="/secure-context.html"]', 'href');
    const res = await page.goto(new URL(link, page.url()).href);
    assert.equal(res.status(), 200);
    assert.match(await page.content(), /ssh -L 8080:localhost:8080 host/);
    assert.deepEqual(sockets, []);
    // An empty password on a secure page: the blank answer connects.
    await page.goto(host.url);
    await answerPassword(page, '');
    await waitFor(async () => (await drawnFrames(page)) >= 1, { what: 'frames with an empty password', timeout: 90000 });
  } finally {
    await b.close();
    await host.dispose();
  }
});
