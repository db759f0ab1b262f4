// What the page shows of the host's displays and its link: monitors set and
// deleted on the X server (xrandr --setmonitor, as a screen plugged in and
// unplugged) appear in and leave the tabs without a reload; the frozen
// picture dims while the page reconnects; the figures overlay names the
// dropped frames, the codec and the path.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Host, launchBrowser, answerPassword, drawnFrames, collectConsole, waitFor,
  startXvfb, freeDisplay } from './support.mjs';

const SHOTS = process.env.VORMEL_SHOTS || '';
async function shot(page, name) {
  if (!SHOTS) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

describe('displays and the link', () => {
  let x;
  let host;
  let browser;
  let page;
  let lines;
  let painter;

  const xrandr = (...args) => execFileSync('xrandr', args, { env: x.env, stdio: 'ignore' });
  const tabs = () => page.$$eval('#monitor-tabs .tab', (els) => els.map((b) => ({ name: b.textContent,
    id: Number(b.dataset.id), active: b.classList.contains('active') })));
  const fail = (e) => assert.fail(`${e.message}\npage:\n${lines.slice(-20).join('\n')}\nhost:\n${host.log().slice(-3000)}`);

  before(async () => {
    x = await startXvfb(freeDisplay(), '1280x800x24');
    // A changing screen: frames all the time.
    painter = spawn('sh', ['-c', "while :; do xsetroot -solid '#2050c0'; xsetroot -solid '#2050c1'; done"],
      { env: x.env, stdio: 'ignore' });
    host = new Host({ password: 'mon', backend: 'x11', env: { DISPLAY: x.display } });
    // No STUN request leaves the machine.
    fs.appendFileSync(path.join(host.dir, 'config', 'vormel', 'vormel.ini'), '[cloud]\nrelay = relay.invalid\n');
    await host.start();
    browser = await launchBrowser([], { viewport: { width: 1280, height: 800 } });
    page = browser.page;
    lines = collectConsole(page);
    await page.addInitScript(() => {
      localStorage.setItem('vormel.stunRelay', '');
      localStorage.setItem('vormel.stunPublic', '');
    });
    await page.goto(host.url);
    await answerPassword(page, 'mon');
    await waitFor(async () => (await drawnFrames(page)) >= 3, { what: 'the picture', timeout: 90000 }).catch(fail);
  });

  after(async () => {
    if (painter) painter.kill('SIGKILL');
    if (browser) await browser.close();
    if (host) await host.dispose();
    if (x) await x.stop();
  });

  test('monitors added and removed on the host appear in the tabs without a reload', async () => {
    await waitFor(async () => (await tabs()).length === 1, { what: 'one tab' }).catch(fail);
    // This page, not a reloaded one, sees the changes.
    await page.evaluate(() => (window.__samePage = true));
    xrandr('--setmonitor', 'left', '640/170x800/212+0+0', 'none');
    xrandr('--setmonitor', 'right', '640/170x800/212+640+0', 'none');
    await waitFor(async () => (await tabs()).length === 3, { what: 'three tabs', timeout: 30000 }).catch(fail);
    let t = await tabs();
    assert.deepEqual(t.map((b) => b.name).filter((n) => !n.startsWith('screen')).sort(), ['left (640×800)', 'right (640×800)']);
    // The captured screen is still the one marked, in its new place.
    assert.deepEqual(t.filter((b) => b.active).map((b) => b.name), ['screen (1280×800)']);
    await shot(page, 'monitors-added');

    // The new one can be shown; unplugged while shown, the page falls back
    // to what is left.
    await page.click(`#monitor-tabs .tab:text-is("right (640×800)")`);
    await waitFor(() => page.evaluate(() => window.vormelApp.state.frameW === 640), { what: 'the right monitor', timeout: 30000 }).catch(fail);
    assert.deepEqual((await tabs()).filter((b) => b.active).map((b) => b.name), ['right (640×800)']);
    xrandr('--delmonitor', 'right');
    xrandr('--delmonitor', 'left');
    await waitFor(async () => (await tabs()).length === 1, { what: 'one tab again', timeout: 30000 }).catch(fail);
    await waitFor(() => page.evaluate(() => window.vormelApp.state.frameW === 1280), { what: 'the screen again', timeout: 30000 }).catch(fail);
    t = await tabs();
    assert.deepEqual(t, [{ name: 'screen (1280×800)', id: 0, active: true }]);
    assert.equal(await page.evaluate(() => window.__samePage), true);
    const before = await drawnFrames(page);
    await waitFor(async () => (await drawnFrames(page)) > before + 3, { what: 'pictures of the screen' }).catch(fail);
  });

  test('the figures name the dropped frames, the codec and the path', async () => {
    await page.click('#btn-stats');
    await waitFor(async () => /왕복 \d+ ms/.test(await page.textContent('#stats')), { what: 'the figures', timeout: 30000 }).catch(fail);
    // Read at once: the figures, what they are made of, and the path the
    // pictures took in the last second.
    const { text, d, overChannel } = await page.evaluate(() => ({ text: document.getElementById('stats').textContent,
      d: { ...window.vormelApp.decoder.stats }, overChannel: window.vormelApp.stats.viaChannel }));
    assert.match(text, /버린 프레임 \d+ \/ 받은 \d+ \(\d+\.\d%\)/);
    assert.match(text, /코덱 H\.264 \(avc1\.[0-9a-f]{6}\)/);
    // This page came directly (no relay); its pictures come over the
    // WebSocket or, where the data channel opened, over that.
    assert.match(text, overChannel ? /경로 데이터 채널$/m : /경로 WebSocket$/m);
    assert.ok(d.received > 0);
    await shot(page, 'figures');
    // Frames the decoder drops are counted there.
    await page.evaluate(() => window.vormelApp.decoder.requestResync());
    await waitFor(async () => {
      const m = /버린 프레임 (\d+)/.exec(await page.textContent('#stats'));
      return m && Number(m[1]) > d.dropped;
    }, { what: 'the dropped frames counted', timeout: 30000 }).catch(fail);
    await page.click('#btn-stats');
  });

  test('the frozen picture dims while the page reconnects', async () => {
    const filter = () => page.evaluate(() => getComputedStyle(document.getElementById('screen')).filter);
    assert.equal(await filter(), 'none');
    await host.stop();
    await waitFor(() => page.evaluate(() => ['reconnecting', 'unreachable'].includes(document.getElementById('conn-banner').dataset.state)),
      { what: 'the reconnecting banner', timeout: 60000 }).catch(fail);
    await waitFor(async () => /brightness\(0\.\d+\)/.test(await filter()), { what: 'the dimmed picture' }).catch(fail);
    await shot(page, 'reconnecting-dimmed');
    await host.start();
    await waitFor(() => page.evaluate(() => document.getElementById('conn-banner').dataset.state === 'live'),
      { what: 'live again', timeout: 90000 }).catch(fail);
    await waitFor(async () => (await filter()) === 'none', { what: 'the picture bright again' }).catch(fail);
  });
});
