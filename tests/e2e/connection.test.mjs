// The page's connection as a user meets it: the state banner (connecting,
// live, reconnecting with the frozen time, host unreachable, wrong password),
// the page's own password prompt with Cancel, a viewer replaced by another
// that does not come back by itself, command-line shells beside a live
// viewer, and an idle viewer that outlives the host's read deadline.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Host, launchBrowser, answerPassword, drawnFrames, collectConsole, waitFor } from './support.mjs';

const LAYOUT = { displays: [{ id: 1, w: 640, h: 360 }] };
const SHOTS = process.env.VORMEL_SHOTS || '';
const CLIENT_BIN = process.env.VORMEL_CLIENT_BIN || path.join(path.dirname(process.env.VORMEL_BIN || ''), 'vormel-client');

const SIZES = { desktop: { width: 1280, height: 800 }, phone: { width: 390, height: 844 } };

async function shot(page, name) {
  if (!SHOTS) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

function banner(page) {
  return page.evaluate(() => {
    const b = document.getElementById('conn-banner');
    return { state: b.dataset.state, visible: !b.classList.contains('hidden'),
      text: document.getElementById('conn-text').textContent,
      action: document.getElementById('conn-action').classList.contains('hidden') ? ''
        : document.getElementById('conn-action').textContent };
  });
}

const counts = (page) => page.evaluate(() => ({ ...window.vormelApp.state.counts }));

function runClient(args, env) {
  return new Promise((resolve) => {
    execFile(CLIENT_BIN, args, { env: { ...process.env, ...env } }, (err, stdout, stderr) =>
      resolve({ code: err ? err.code : 0, stdout, stderr }));
  });
}

describe('one live viewer at a time', () => {
  let host;
  let browser;
  const password = 'pw';

  before(async () => {
    host = new Host({ password, layout: LAYOUT });
    await host.start();
    browser = await launchBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
    if (host) await host.dispose();
  });

  test('a replaced viewer says why, stays away, and can take the session back', async () => {
    for (const [size, viewport] of Object.entries(SIZES)) {
      const a = await browser.context.newPage();
      await a.setViewportSize(viewport);
      const lines = collectConsole(a);
      await a.goto(host.url);
      assert.equal((await banner(a)).state, 'connecting');
      await answerPassword(a, password);
      await waitFor(async () => (await drawnFrames(a)) >= 3, { what: 'frames on the first page', timeout: 90000 })
        .catch((e) => assert.fail(`${e.message}\n${lines.join('\n')}`));
      assert.equal((await banner(a)).visible, false);

      const b = await browser.context.newPage();
      await b.setViewportSize(viewport);
      await b.goto(host.url);
      await answerPassword(b, password);
      await waitFor(async () => (await banner(a)).state === 'replaced', { what: 'the replaced banner', timeout: 90000 });
      const shown = await banner(a);
      assert.equal(shown.visible, true);
      assert.match(shown.text, /다른 뷰어가 세션을 가져갔습니다/);
      assert.equal(shown.action, '세션 되찾기');
      await shot(a, `replaced-${size}`);
      // The second page keeps the session while the first stays away: no
      // attempt is running or scheduled on the first.
      const drawn = await drawnFrames(b);
      await waitFor(async () => (await drawnFrames(b)) >= drawn + 20, { what: 'frames on the second page', timeout: 90000 });
      const idle = await a.evaluate(() => ({ attempt: !!window.vormelApp.state.attempt,
        timer: !!window.vormelApp.state.reconnectTimer, connects: window.vormelApp.state.counts.connects }));
      assert.deepEqual(idle, { attempt: false, timer: false, connects: 1 });
      assert.equal((await counts(b)).connects, 1);

      // Taking it back needs no password again, and the other page is the
      // one told now.
      await a.click('#conn-action');
      await waitFor(async () => (await counts(a)).connects === 2, { what: 'the session taken back', timeout: 90000 });
      await waitFor(async () => (await banner(b)).state === 'replaced', { what: 'the other page replaced', timeout: 90000 });
      assert.equal((await counts(a)).prompts, 1);
      const back = await drawnFrames(a);
      await waitFor(async () => (await drawnFrames(a)) >= back + 3, { what: 'frames after taking back', timeout: 90000 });
      await a.close();
      await b.close();
    }
  });

  test('command-line shells and info leave the live viewer alone', async () => {
    assert.ok(fs.existsSync(CLIENT_BIN), `no vormel-client at ${CLIENT_BIN}`);
    const page = await browser.context.newPage();
    await page.goto(host.url);
    await answerPassword(page, password);
    await waitFor(async () => (await drawnFrames(page)) >= 3, { what: 'frames', timeout: 90000 });
    const env = { VORMEL_PW: password };
    const takeovers = (host.log().match(/closing previous session/g) || []).length;
    const base = ['--host', `127.0.0.1:${host.port}`, '--password-env', 'VORMEL_PW', '--text'];
    const info = await runClient([...base, 'info'], env);
    assert.equal(info.code, 0, info.stderr);
    assert.match(info.stdout, /^host-info: /m);
    assert.match(info.stdout, /"viewer": true/);
    const open = await runClient([...base, 'shell', 'open', '/bin/sh'], env);
    assert.equal(open.code, 0, open.stderr);
    const id = open.stdout.trim();
    const run = await runClient([...base, 'shell', 'exec', id, 'echo', 'side-$((6*7))'], env);
    assert.equal(run.code, 0, run.stderr);
    // Only what the command printed: no echo of the wrapped line, no prompt.
    assert.equal(run.stdout.trim(), 'side-42');
    // A second command while one runs: the busy text names this client's
    // own commands.
    const slow = await runClient([...base, 'shell', 'exec', id, 'sleep', '30'], env);
    assert.equal(slow.code, 124, slow.stderr);
    const busy = await runClient([...base, 'shell', 'exec', id, 'true'], env);
    assert.equal(busy.code, 1);
    assert.match(busy.stderr, new RegExp(`vormel-client shell read ${id}`));
    assert.match(busy.stderr, new RegExp(`vormel-client shell close ${id}`));
    await runClient([...base, 'shell', 'close', id], env);
    const drawn = await drawnFrames(page);
    await waitFor(async () => (await drawnFrames(page)) >= drawn + 10, { what: 'frames after the calls', timeout: 90000 });
    assert.equal((await counts(page)).connects, 1);
    assert.equal((await banner(page)).visible, false);
    assert.equal((host.log().match(/closing previous session/g) || []).length, takeovers);
    await page.close();
  });
});

test('banner: cancel stops asking, a wrong password says so, a host that goes away is waited for', async () => {
  const host = new Host({ password: 'right', layout: LAYOUT });
  await host.start();
  const b = await launchBrowser([], { viewport: SIZES.desktop });
  try {
    const { page } = b;
    const lines = collectConsole(page);
    await page.goto(host.url);
    await page.waitForSelector('#pw-dialog[open]');
    assert.equal(await page.isVisible('#pw-reason'), false);
    await page.click('#pw-cancel');
    await waitFor(async () => (await banner(page)).state === 'cancelled', { what: 'the cancelled banner' });
    assert.equal(await page.evaluate(() => !!window.vormelApp.state.reconnectTimer), false);
    await shot(page, 'cancelled-desktop');
    assert.equal((await banner(page)).action, '다시 시도');

    // Trying again asks again; a wrong answer is named, and the next prompt
    // says why it is shown.
    await page.click('#conn-action');
    await answerPassword(page, 'wrong');
    await waitFor(async () => (await banner(page)).state === 'wrong-password', { what: 'the wrong-password banner' });
    await page.waitForSelector('#pw-dialog[open]', { timeout: 60000 });
    assert.match(await page.textContent('#pw-reason'), /비밀번호가 맞지 않습니다/);
    await shot(page, 'wrong-password-desktop');
    await page.fill('#pw-input', 'right');
    await page.click('#pw-ok');
    await waitFor(async () => (await drawnFrames(page)) >= 3, { what: 'frames', timeout: 90000 })
      .catch((e) => assert.fail(`${e.message}\n${lines.join('\n')}`));
    assert.equal((await banner(page)).visible, false);

    // The host goes away: reconnecting, with the time since the picture
    // froze; keys typed meanwhile are counted as not delivered.
    await host.stop();
    await waitFor(async () => ['reconnecting', 'unreachable'].includes((await banner(page)).state),
      { what: 'the reconnecting banner', timeout: 60000 });
    await page.click('#stage');
    await page.keyboard.press('KeyA');
    await waitFor(async () => /화면이 멈춘 지 [1-9]\d*초/.test((await banner(page)).text), { what: 'the frozen time' });
    assert.match((await banner(page)).text, /전달되지 않은 입력 \d+개/);
    await waitFor(async () => (await banner(page)).state === 'unreachable', { what: 'the unreachable banner', timeout: 60000 });
    await shot(page, 'unreachable-desktop');
    await page.setViewportSize(SIZES.phone);
    await shot(page, 'unreachable-phone');
    await page.setViewportSize(SIZES.desktop);
    await host.start();
    await waitFor(async () => (await banner(page)).state === 'live', { what: 'live again', timeout: 90000 });
    // Cancelled, wrong, right: the known password is not asked for again.
    assert.equal((await counts(page)).prompts, 3);
  } finally {
    await b.close();
    await host.dispose();
  }
});

test('an idle viewer outlives the read deadline', { skip: process.env.VORMEL_SKIP_LONG ? 'long test' : false }, async () => {
  const host = new Host({ password: '', layout: LAYOUT });
  await host.start();
  const b = await launchBrowser();
  try {
    const { page } = b;
    let sent = 0;
    page.on('websocket', (ws) => {
      if (ws.url().endsWith('/ws')) ws.on('framesent', () => sent++);
    });
    await page.goto(host.url);
    await answerPassword(page, '');
    await waitFor(async () => (await drawnFrames(page)) >= 3, { what: 'frames', timeout: 90000 });
    // The page says nothing from here on; only the browser's pongs answer
    // the host. 130 s is past the host's 120 s read deadline.
    await waitFor(() => page.evaluate(() => window.vormelApp.state.rtc && window.vormelApp.state.rtc.state === 'offered'),
      { what: 'the WebRTC offer', timeout: 60000 });
    // A decoder that falls behind on a loaded machine, or a picture the
    // host's writer dropped, would make the page ask for a keyframe, and
    // while pictures come it reports how its decoder keeps up: that traffic
    // would keep the session up by itself.
    await page.evaluate(() => {
      window.vormelApp.decoder.onWantKeyframe = () => {};
      window.vormelApp.sequencer.askKeyframe = () => {};
      window.vormelApp.decoder.takeReport = () => null;
    });
    const sentBefore = sent;
    const until = Date.now() + 130000;
    await waitFor(() => Date.now() > until, { timeout: 200000, interval: 1000, what: 'the idle time' });
    assert.equal(sent, sentBefore, 'the page sent messages while it should idle');
    assert.equal((await counts(page)).connects, 1);
    assert.doesNotMatch(host.log(), /readLoop exit/);
    const drawn = await drawnFrames(page);
    await waitFor(async () => (await drawnFrames(page)) >= drawn + 3, { what: 'frames after idling' });
  } finally {
    await b.close();
    await host.dispose();
  }
});

// After wrong passwords in a row the host answers the next attempt only
// after a while (0.5 s doubling per failure): the page says so in plain
// words, with the wait, in the prompt and in the banner, and never shows
// the handshake's own error text.
test('wrong passwords: plain words, and the wait the host takes before the next answer', async () => {
  const host = new Host({ password: 'right', layout: LAYOUT });
  await host.start();
  const b = await launchBrowser([], { viewport: SIZES.desktop });
  try {
    const { page } = b;
    const lines = collectConsole(page);
    // Every banner text the page shows, as it changes.
    await page.addInitScript(() => {
      window.__banners = [];
      new MutationObserver(() => {
        const t = document.getElementById('conn-text');
        const s = document.getElementById('conn-banner');
        if (!t || !s) return;
        const last = window.__banners[window.__banners.length - 1];
        const now = `${s.dataset.state}|${t.textContent}`;
        if (last !== now) window.__banners.push(now);
      }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await page.goto(host.url);
    // Four wrong passwords: the host then waits 0.5 · 2³ = 4 s after the
    // fourth before it answers, and 8 s after the fifth.
    for (let n = 1; n <= 5; n++) {
      await answerPassword(page, `wrong-${n}`);
      await waitFor(() => page.evaluate((k) => window.vormelApp.connection.failures === k, n),
        { what: `wrong password ${n} told`, timeout: 90000 })
        .catch((e) => assert.fail(`${e.message}\n${lines.slice(-20).join('\n')}\n${host.log().slice(-3000)}`));
      assert.equal((await banner(page)).text, '비밀번호가 맞지 않습니다');
    }
    // The prompt after the fifth says how long the host will wait.
    await page.waitForSelector('#pw-dialog[open]', { timeout: 60000 });
    const reason = await page.textContent('#pw-reason');
    assert.match(reason, /^비밀번호가 맞지 않습니다\. 다시 입력하세요\. 여러 번 틀려서 호스트가 약 [1-8]초 뒤에 다음 비밀번호를 확인합니다\.$/);
    await shot(page, 'password-wait-prompt-desktop');
    await page.fill('#pw-input', 'right');
    await page.click('#pw-ok');
    // While the host holds its answer, the banner says so and counts.
    const now = await waitFor(async () => {
      const s = await banner(page);
      return ['throttled', 'live'].includes(s.state) && s;
    }, { what: 'the throttled banner', timeout: 60000 });
    if (now.state === 'throttled') {
      await shot(page, 'password-wait-banner-desktop');
      await page.setViewportSize(SIZES.phone);
      await shot(page, 'password-wait-banner-phone');
      await page.setViewportSize(SIZES.desktop);
    }
    await waitFor(async () => (await drawnFrames(page)) >= 3, { what: 'frames with the right password', timeout: 90000 });
    assert.equal((await banner(page)).visible, false);
    const seen = await page.evaluate(() => window.__banners);
    const held = seen.filter((t) => t.startsWith('throttled|'));
    assert.ok(held.length > 0, seen.join('\n'));
    for (const t of held) {
      assert.match(t, /^throttled\|비밀번호가 여러 번 틀려서 호스트가 응답을 늦추고 있습니다\. (약 \d+초 뒤에 확인합니다…|호스트의 응답을 기다리는 중… \(\d+초째\))$/);
    }
    // No jargon was ever shown.
    for (const t of seen) assert.doesNotMatch(t.split('|')[1], /mismatch|serverTag|password/i);
    assert.match(host.log(), /handshake failed/);
  } finally {
    await b.close();
    await host.dispose();
  }
});
