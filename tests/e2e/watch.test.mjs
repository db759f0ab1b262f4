// Watching in the browser: pages opened with ?watch see the live picture
// follow what the live viewer and an agent do, send nothing that acts, and
// say that they watch and who is live; the live page shows when an agent
// acts. The X client changes colour at every click (bench/tools/click_target.c).
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { Host, launchBrowser, answerPassword, drawnFrames, canvasRGB, collectConsole, waitFor,
  startXvfb, freeDisplay, VORMEL_BIN } from './support.mjs';
import path from 'node:path';

const CLICK_TARGET = process.env.VORMEL_CLICK_TARGET || path.resolve(path.dirname(VORMEL_BIN), 'click_target');
const CLIENT = process.env.VORMEL_CLIENT_BIN || path.resolve(path.dirname(VORMEL_BIN), 'vormel-client');
const COLOURS = ['ff0000', '00ff00', '0000ff', 'ffff00', '00ffff', 'ff00ff'];

function rgbOf(hex) {
  return [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
}

function near(got, want) {
  return got.every((c, i) => Math.abs(c - want[i]) < 70);
}

describe('watching the live picture', () => {
  let x;
  let target;
  let presses = 0;
  let host;
  let browser;
  let live;
  const watchers = [];
  let lines;

  // The page's canvas shows the colour of press n (away from the pointer).
  async function shows(page, n, what) {
    const want = rgbOf(COLOURS[n % COLOURS.length]);
    await page.bringToFront();
    let got = null;
    await waitFor(async () => near((got = await canvasRGB(page, 200, 150)), want), { what, timeout: 60000 })
      .catch((e) => assert.fail(`${e.message}: the canvas shows ${got}\n${lines.slice(-30).join('\n')}\n${host.log().slice(-3000)}`));
  }

  // Each watcher a page of the same browser (one connection pool: the host
  // caps connections per source before the password), none of them held
  // back as a background tab.
  async function open(url) {
    const page = await browser.context.newPage();
    page.on('console', (m) => lines.push(`[${m.type()}] ${m.text()}`));
    await page.goto(url);
    await answerPassword(page, 'pw')
      .catch((e) => assert.fail(`${e.message}\n${lines.join('\n')}\n${host.log()}`));
    await waitFor(async () => (await drawnFrames(page)) >= 1, { what: `a picture on ${url}`, timeout: 90000 })
      .catch((e) => assert.fail(`${e.message}\n${lines.join('\n')}\n${host.log()}`));
    return page;
  }

  before(async () => {
    x = await startXvfb(freeDisplay(), '1280x720x24');
    target = spawn(CLICK_TARGET, [], { env: x.env, stdio: ['ignore', 'pipe', 'inherit'] });
    target.stdout.setEncoding('utf8');
    let ready = false;
    target.stdout.on('data', (d) => {
      ready ||= d.includes('ready');
      presses += (d.match(/^press /gm) || []).length;
    });
    await waitFor(() => ready, { what: 'the click target' });
    host = new Host({ password: 'pw', backend: 'x11', env: { DISPLAY: x.display } });
    await host.start();
    browser = await launchBrowser(['--disable-renderer-backgrounding', '--disable-background-timer-throttling',
      '--disable-backgrounding-occluded-windows'], { viewport: { width: 1400, height: 900 } });
    lines = collectConsole(browser.page);
    live = browser.page;
    await live.goto(host.url);
    await answerPassword(live, 'pw');
    await waitFor(async () => (await drawnFrames(live)) >= 1, { what: 'the live picture', timeout: 90000 });
  });

  after(async () => {
    if (browser) await browser.close();
    if (host) await host.dispose();
    if (target) target.kill('SIGTERM');
    if (x) await x.stop();
  });

  // Clicks the live page where the host's centre is.
  async function clickLive() {
    const before = presses;
    const p = await live.evaluate(() => {
      const { viewport } = window.vormelApp;
      const r = document.getElementById('stage').getBoundingClientRect();
      const v = viewport.frameToView(640, 360);
      return { x: r.left + v.x, y: r.top + v.y };
    });
    await live.bringToFront();
    await live.mouse.click(p.x, p.y);
    await waitFor(() => presses > before, { what: 'the live click at the X client' });
  }

  test('two watchers follow the live viewer, say so, and act on nothing', async () => {
    watchers.push(await open(host.url + '?watch'));
    watchers.push(await open(host.url + '?watch'));
    for (const w of watchers) {
      await waitFor(() => w.evaluate(() => {
        const b = document.getElementById('watch-badge');
        return !b.classList.contains('hidden') && b.dataset.live === 'viewer' && b.textContent.includes('지켜보는 중');
      }), { what: 'the watching badge' });
    }
    assert.equal(await live.evaluate(() => window.vormelApp.connection.phase), 'live', 'the live viewer stays live');

    // Every change the live viewer makes reaches it and both watchers.
    for (let i = 0; i < 3; i++) {
      await clickLive();
      const n = presses;
      await shows(live, n, `press ${n} on the live page`);
      for (const w of watchers) await shows(w, n, `press ${n} on a watcher`);
    }

    // A watcher's clicks and keys reach nothing: the next press is the live one's.
    const w = watchers[0];
    const before = presses;
    const box = await w.evaluate(() => {
      const r = document.getElementById('stage').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    await w.mouse.click(box.x, box.y);
    await w.keyboard.press('a');
    await clickLive();
    assert.equal(presses, before + 1, 'only the live click arrived');
    assert.equal(await w.evaluate(() => window.vormelApp.connection.phase), 'live');
  });

  test("an agent's clicks show on the watchers and the live page says an agent acts", async () => {
    const mcp = spawn(CLIENT, ['--host', `127.0.0.1:${host.port}`, '--password-env', 'PW', 'mcp'],
      { env: { ...process.env, PW: 'pw' }, stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    mcp.stdout.setEncoding('utf8');
    mcp.stdout.on('data', (d) => (out += d));
    let id = 0;
    const call = async (method, params) => {
      const n = ++id;
      mcp.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: n, method, params }) + '\n');
      const line = await waitFor(() => out.split('\n').find((l) => l.startsWith('{') && JSON.parse(l).id === n),
        { what: `answer ${n}`, timeout: 60000 });
      return JSON.parse(line);
    };
    try {
      await call('initialize', { protocolVersion: '2025-06-18' });
      const shot = await call('tools/call', { name: 'screenshot', arguments: { maxWidth: 640 } });
      assert.equal(shot.result.isError, false, JSON.stringify(shot).slice(0, 300));
      const before = presses;
      const click = await call('tools/call', { name: 'pointer', arguments: { action: 'click', x: 320, y: 180 } });
      assert.equal(click.result.isError, false, JSON.stringify(click));
      await waitFor(() => presses > before, { what: "the agent's click at the X client" });
      await waitFor(() => live.evaluate(() => !document.getElementById('agent-badge').classList.contains('hidden')),
        { what: 'the agent badge on the live page' });
      for (const w of watchers) await shows(w, presses, "the agent's press on a watcher");
    } finally {
      mcp.stdin.end();
      mcp.kill('SIGTERM');
    }
  });
});
