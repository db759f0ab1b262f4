// The WebRTC video path between chromium and a host on an Xvfb screen: the
// page's "video" data channel opens on the host's shared UDP port, P-frames
// arrive over it and show the X screen; after "rtc-close", or when the page
// closes its channel, every frame comes over the WebSocket again.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import path from 'node:path';
import { Host, launchBrowser, answerPassword, drawnFrames, canvasRGB, collectConsole, waitFor,
  startXvfb, freeDisplay } from './support.mjs';

// A UDP port nobody holds right now.
function freeUDPPort() {
  return new Promise((resolve, reject) => {
    const s = dgram.createSocket('udp6');
    s.on('error', reject);
    s.bind(0, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 24);

describe('WebRTC video', () => {
  let x;
  let host;
  let browser;
  let page;
  let lines;
  let rtcPort;

  // The root window flickers between two colours one step apart, so that
  // the picture keeps changing (a still screen sends no frames).
  let painter = null;
  const xsetroot = (colour) => {
    if (painter) painter.kill('SIGKILL');
    const n = parseInt(colour.slice(1), 16);
    const other = '#' + (n ^ 1).toString(16).padStart(6, '0');
    painter = spawn('sh', ['-c', `while :; do xsetroot -solid '${colour}'; xsetroot -solid '${other}'; done`],
      { env: x.env, stdio: 'ignore' });
  };
  const counts = () => page.evaluate(() => {
    const { state } = window.vormelApp;
    return { all: state.counts.videoFrames, rtc: state.rtc ? state.rtc.frames : 0,
      rtcState: state.rtc ? state.rtc.state : 'none' };
  });
  // What the page's sequencer and decoder were doing, for a failure's report.
  const pictureState = () => page.evaluate(() => {
    const { sequencer, decoder } = window.vormelApp;
    return JSON.stringify({ next: sequencer.next, held: [...sequencer.held.keys()], gapSince: sequencer.gapSince,
      counts: sequencer.counts, decoder: decoder.stats, waitKey: decoder.waitKey, queue: decoder.queueSize });
  }).catch((e) => e.message);
  const fail = async (e) => assert.fail(`${e.message}\npictures: ${await pictureState()}\npage:\n${lines.slice(-20).join('\n')}\nhost:\n${host.log().slice(-4000)}`);

  // Waits until the canvas shows colour at a point of the root window.
  async function waitColour(rgb, what) {
    await waitFor(async () => near(await canvasRGB(page, 40, 40), rgb), { what, timeout: 60000 }).catch(fail);
  }

  before(async () => {
    x = await startXvfb(freeDisplay(), '1024x768x24');
    xsetroot('#2050c0');
    rtcPort = await freeUDPPort();
    host = new Host({ password: 'rtc', backend: 'x11', env: { DISPLAY: x.display } });
    // The shared port of this test, and a relay host that never resolves so
    // that no STUN request leaves the machine.
    fs.writeFileSync(path.join(host.dir, 'config', 'vormel', 'vormel.ini'),
      `[auth]\npassword = rtc\n[network]\nrtc_port = ${rtcPort}\n[cloud]\nrelay = relay.invalid\n`);
    await host.start();
    browser = await launchBrowser([], { viewport: { width: 1200, height: 900 } });
    page = browser.page;
    lines = collectConsole(page);
    // The page's STUN servers are settings; none here (loopback only).
    await page.addInitScript(() => {
      localStorage.setItem('vormel.stunRelay', '');
      localStorage.setItem('vormel.stunPublic', '');
    });
    await page.goto(host.url);
    await answerPassword(page, 'rtc');
    await waitFor(async () => (await drawnFrames(page)) >= 3, { what: 'the first pictures', timeout: 90000 }).catch(fail);
  });

  after(async () => {
    if (painter) painter.kill('SIGKILL');
    if (browser) await browser.close();
    if (host) await host.dispose();
    if (x) await x.stop();
  });

  test('the channel opens on the shared port and P-frames over it show the X screen', async () => {
    await waitFor(async () => (await counts()).rtcState === 'open', { what: 'the data channel', timeout: 60000 }).catch(fail);
    assert.match(host.log(), new RegExp(`RTC: ICE muxed on UDP :${rtcPort}`));
    await waitFor(() => host.log().includes('RTC: video data channel open'), { what: 'the host to see the channel' }).catch(fail);
    await waitColour([0x20, 0x50, 0xc0], 'the first colour');
    // A change of the screen travels as P-frames over the channel.
    const before = await counts();
    xsetroot('#c03010');
    await waitColour([0xc0, 0x30, 0x10], 'the new colour over the channel');
    await waitFor(async () => (await counts()).rtc >= before.rtc + 10, { what: 'frames over the channel' }).catch(fail);
    const after = await counts();
    // Keyframes (and the P-frames pinned behind them) take the WebSocket;
    // the rest came over the channel.
    assert.ok(after.rtc - before.rtc >= (after.all - before.all) / 2, JSON.stringify({ before, after }));
    assert.match(host.log(), /RTC: connection state connected/);
    // The figures name the path: the channel, directly.
    await page.click('#btn-stats');
    await waitFor(async () => /^경로 데이터 채널$/m.test(await page.textContent('#stats')), { what: 'the path in the figures' })
      .catch(async (e) => fail(new Error(`${e.message}: ${await page.textContent('#stats')}`)));
  });

  // The host stops using the channel as soon as it reads "rtc-close"; when
  // the page's end of the channel learns of the close depends on the
  // transport (a stalled SCTP association tells it only when ICE gives up),
  // so the test follows the frames, not the page's channel state.
  test('after rtc-close every frame comes over the WebSocket', async () => {
    await page.evaluate(() => window.vormelApp.send({ type: 'rtc-close' }));
    xsetroot('#30a040');
    await waitColour([0x30, 0xa0, 0x40], 'the colour after rtc-close');
    const closed = await counts();
    await waitFor(async () => (await counts()).all >= closed.all + 20, { what: 'frames over the WebSocket' }).catch(fail);
    assert.equal((await counts()).rtc, closed.rtc);
    await waitFor(async () => /^경로 WebSocket$/m.test(await page.textContent('#stats')), { what: 'the WebSocket in the figures' })
      .catch(async (e) => fail(new Error(`${e.message}: ${await page.textContent('#stats')}`)));
    await page.click('#btn-stats');
  });

  test('a channel the page closes falls back to the WebSocket too', async () => {
    // A new session (the page reloaded) offers a fresh channel on the same
    // shared port.
    await page.reload();
    await answerPassword(page, 'rtc');
    await waitFor(async () => (await counts()).rtcState === 'open', { what: 'the second channel', timeout: 60000 }).catch(fail);
    await waitFor(async () => (await counts()).rtc >= 10, { what: 'frames over the second channel' }).catch(fail);
    const closes = () => (host.log().match(/RTC: video data channel closed/g) || []).length;
    const closedBefore = closes();
    await page.evaluate(() => window.vormelApp.state.rtc.dc.close());
    await waitFor(() => closes() > closedBefore, { what: 'the host to see the channel close' }).catch(fail);
    const closed = await counts();
    xsetroot('#e0e0e0');
    await waitColour([0xe0, 0xe0, 0xe0], 'the colour after the page closed its channel');
    await waitFor(async () => (await counts()).all >= closed.all + 20, { what: 'frames over the WebSocket' }).catch(fail);
    assert.ok((await counts()).rtc <= closed.rtc + 1);
  });
});
