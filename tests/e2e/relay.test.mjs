// The browser client through a real vormel-relay over TLS: chromium opens
// https://127.0.0.1:PORT/c/<host ID> (trusting nothing but accepting the
// test certificate), asks for the password, and shows and drives an Xvfb
// screen of a real host that has no inbound port in use for it. A host ID
// that is not registered gets the offline page.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Host, makeTestCerts, launchBrowser, answerPassword, drawnFrames, canvasRGB, collectConsole, waitFor,
  startXvfb, startXev, freeDisplay } from './support.mjs';

const RELAY_BIN = process.env.VORMEL_RELAY_BIN || path.resolve(import.meta.dirname, '../../build/vormel-relay');

async function startRelay(dir, certs) {
  const ini = path.join(dir, 'relay.ini');
  fs.writeFileSync(ini, `[relay]\ncert_file = ${certs.cert}\nkey_file = ${certs.key}\n`);
  const logPath = path.join(dir, 'relay.log');
  const out = fs.openSync(logPath, 'w');
  const proc = spawn(RELAY_BIN, ['--config', ini, '--listen', '127.0.0.1:0'], { stdio: ['ignore', out, out] });
  fs.closeSync(out);
  const log = () => fs.readFileSync(logPath, 'utf8');
  const port = await waitFor(() => {
    if (proc.exitCode !== null) throw new Error(`relay exited:\n${log()}`);
    const m = /listening on 127\.0\.0\.1:(\d+)\n/.exec(log());
    return m && Number(m[1]);
  }, { what: 'the relay to listen' });
  return { proc, port, log, stop: () => proc.kill('SIGTERM') };
}

describe('web client through the relay', () => {
  let dir;
  let x;
  let xev;
  let relay;
  let host;
  let browser;
  let page;
  let lines;
  let hostId;

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vormel-relay-e2e-'));
    const certs = makeTestCerts(dir);
    relay = await startRelay(dir, certs);
    x = await startXvfb(freeDisplay(), '1024x768x24');
    execFileSync('xsetroot', ['-solid', '#2050c0'], { env: x.env });
    xev = startXev(x.env, ['-geometry', '400x300+300+200']);
    await waitFor(() => xev.events().some((e) => e.type === 'Expose' || e.type === 'MapNotify'), { what: 'the xev window' });
    host = new Host({ password: 'relay-pw', backend: 'x11', env: { DISPLAY: x.display, SSL_CERT_FILE: certs.ca } });
    fs.appendFileSync(path.join(host.dir, 'config', 'vormel', 'vormel.ini'),
      `[cloud]\nuse_cloud = true\nrelay = 127.0.0.1:${relay.port}\n`);
    await host.start();
    hostId = await waitFor(() => {
      const m = /cloud: registered as ([a-z2-7]{16})/.exec(host.log());
      return m && m[1];
    }, { what: 'the host to register', timeout: 90000 })
      .catch((e) => assert.fail(`${e.message}\n${host.log()}\n${relay.log()}`));
    browser = await launchBrowser([], { ignoreHTTPSErrors: true, viewport: { width: 1200, height: 900 } });
    page = browser.page;
    lines = collectConsole(page);
  });

  after(async () => {
    if (browser) await browser.close();
    if (host) await host.dispose();
    if (relay) relay.stop();
    if (xev) xev.stop();
    if (x) await x.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('an unknown host ID gets the offline page', async () => {
    const res = await page.goto(`https://127.0.0.1:${relay.port}/c/abcdefghijklmnop`);
    assert.equal(res.status(), 404);
    assert.match(await page.textContent('#offline'), /오프라인/);
  });

  test('the page shows the host\'s X screen and its clicks reach X', async () => {
    await page.goto(`https://127.0.0.1:${relay.port}/c/${hostId}`);
    await answerPassword(page, 'relay-pw');
    await waitFor(async () => (await drawnFrames(page)) >= 1, { what: 'a picture through the relay', timeout: 90000 })
      .catch((e) => assert.fail(`${e.message}\n${lines.join('\n')}\n${host.log()}\n${relay.log()}`));
    const size = await page.evaluate(() => [window.vormelApp.state.frameW, window.vormelApp.state.frameH]);
    assert.deepEqual(size, [1024, 768]);
    const isBlue = ([r, g, b]) => r < 70 && g > 50 && g < 120 && b > 160;
    await waitFor(async () => isBlue(await canvasRGB(page, 100, 100)), { what: 'the blue root', timeout: 60000 });

    // A click in xev's window (frame pixel 450, 350) arrives there.
    const p = await page.evaluate(([fx, fy]) => {
      const { viewport } = window.vormelApp;
      const r = document.getElementById('stage').getBoundingClientRect();
      const v = viewport.frameToView(fx + 0.5, fy + 0.5);
      return { x: Math.round(r.left + v.x), y: Math.round(r.top + v.y) };
    }, [450, 350]);
    xev.clear();
    await page.mouse.click(p.x, p.y);
    const press = await waitFor(() => xev.events().find((e) => e.type === 'ButtonPress' && e.button === 1),
      { what: 'the click in X', timeout: 60000 });
    assert.ok(Math.abs(press.x - 450) <= 2 && Math.abs(press.y - 350) <= 2, `pressed at ${press.x},${press.y}`);
    assert.match(relay.log(), new RegExp(`viewer from 127\\.0\\.0\\.1 joined to host ${hostId} \\(ws\\)`));
    // The figures say the session goes through the relay.
    await page.click('#btn-stats');
    await waitFor(async () => /^경로 .+ · 릴레이 경유$/m.test(await page.textContent('#stats')), { what: 'the relay in the figures' });
  });
});
