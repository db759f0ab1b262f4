// WebRTC video on a relay session through TURN only: a real vormel-relay
// hands out time-limited credentials for a coturn this test runs; the page takes the relay's servers from "ice", and its peer
// connection is limited to relay candidates (iceTransportPolicy "relay", set
// by the test), so host and browser meet only inside coturn. P-frames then
// arrive over the data channel.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Host, makeTestCerts, launchBrowser, answerPassword, drawnFrames, collectConsole, waitFor, startXvfb, freeDisplay }
  from './support.mjs';

const RELAY_BIN = process.env.VORMEL_RELAY_BIN || path.resolve(import.meta.dirname, '../../build/vormel-relay');
const TURNSERVER = '/usr/bin/turnserver';

// The first IPv4 address that is not loopback: ICE agents gather nothing on
// loopback, so a TURN server there is out of their reach.
function outwardIPv4() {
  for (const list of Object.values(os.networkInterfaces())) {
    for (const a of list || []) if (a.family === 'IPv4' && !a.internal) return a.address;
  }
  return null;
}

function freeUDPPort(ip) {
  return new Promise((resolve, reject) => {
    const s = dgram.createSocket('udp4');
    s.on('error', reject);
    s.bind(0, ip, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts a program with its output in dir/name.log; resolves once ready(log) holds.
async function startLogged(dir, name, bin, args, ready) {
  const logPath = path.join(dir, `${name}.log`);
  const out = fs.openSync(logPath, 'w');
  const proc = spawn(bin, args, { stdio: ['ignore', out, out] });
  fs.closeSync(out);
  const log = () => fs.readFileSync(logPath, 'utf8');
  const value = await waitFor(() => {
    if (proc.exitCode !== null) throw new Error(`${name} exited:\n${log()}`);
    return ready(log());
  }, { what: `${name} to start` });
  return { proc, log, value, stop: () => proc.kill('SIGTERM') };
}

const IP = outwardIPv4();

describe('WebRTC video through TURN on a relay session',
  { skip: (!fs.existsSync(TURNSERVER) && 'coturn is missing') || (!IP && 'no IPv4 address besides loopback') }, () => {
  let dir;
  let x;
  let turn;
  let relay;
  let host;
  let browser;
  let page;
  let lines;
  let painter;
  let turnPort;
  const fail = (e) => assert.fail(`${e.message}\npage:\n${lines.slice(-20).join('\n')}\nhost:\n${host.log().slice(-4000)}` +
    `\nturn:\n${turn.log().slice(-2000)}`);

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vormel-turn-e2e-'));
    turnPort = await freeUDPPort(IP);
    fs.writeFileSync(path.join(dir, 'turnserver.conf'), [
      `listening-ip=${IP}`, `relay-ip=${IP}`, `listening-port=${turnPort}`, 'use-auth-secret',
      'static-auth-secret=turn-secret', 'realm=vormel.test', 'fingerprint', 'no-tls', 'no-dtls', 'no-cli',
      `userdb=${path.join(dir, 'turndb')}`, `pidfile=${path.join(dir, 'turn.pid')}`,
      'simple-log', 'log-file=stdout', 'verbose', ''].join('\n'));
    turn = await startLogged(dir, 'turn', TURNSERVER, ['-c', path.join(dir, 'turnserver.conf')],
      (log) => log.includes(`UDP listener opened on: ${IP}:${turnPort}`));
    const certs = makeTestCerts(dir);
    fs.writeFileSync(path.join(dir, 'relay.ini'), `[relay]\ncert_file = ${certs.cert}\nkey_file = ${certs.key}\n` +
      `[turn]\nurls = turn:${IP}:${turnPort}?transport=udp\nsecret = turn-secret\n`);
    relay = await startLogged(dir, 'relay', RELAY_BIN, ['--config', path.join(dir, 'relay.ini'), '--listen', '127.0.0.1:0'],
      (log) => { const m = /listening on 127\.0\.0\.1:(\d+)\n/.exec(log); return m && Number(m[1]); });
    x = await startXvfb(freeDisplay(), '800x600x24');
    // A changing screen: P-frames all the time.
    painter = spawn('sh', ['-c', "while :; do xsetroot -solid '#2050c0'; xsetroot -solid '#2050c1'; done"],
      { env: x.env, stdio: 'ignore' });
    host = new Host({ password: 'turn-pw', backend: 'x11', env: { DISPLAY: x.display, SSL_CERT_FILE: certs.ca } });
    fs.appendFileSync(path.join(host.dir, 'config', 'vormel', 'vormel.ini'),
      `[cloud]\nuse_cloud = true\nrelay = 127.0.0.1:${relay.value}\n`);
    await host.start();
    browser = await launchBrowser([], { ignoreHTTPSErrors: true, viewport: { width: 1000, height: 800 } });
    page = browser.page;
    lines = collectConsole(page);
    // The test's side of "only through TURN": every peer connection of the
    // page gathers relay candidates only; the servers it was given are kept.
    await page.addInitScript(() => {
      const Native = window.RTCPeerConnection;
      window.rtcConfigs = [];
      window.RTCPeerConnection = function (config) {
        window.rtcConfigs.push(JSON.parse(JSON.stringify(config || {})));
        return new Native({ ...config, iceTransportPolicy: 'relay' });
      };
      window.RTCPeerConnection.prototype = Native.prototype;
    });
  });

  after(async () => {
    if (painter) painter.kill('SIGKILL');
    if (browser) await browser.close();
    if (host) await host.dispose();
    if (relay) relay.stop();
    if (turn) turn.stop();
    if (x) await x.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('the page uses the relay\'s TURN servers and P-frames arrive over the channel', async () => {
    const hostId = await waitFor(() => {
      const m = /cloud: registered as ([a-z2-7]{16}) \(TURN ice: 1 urls\)/.exec(host.log());
      return m && m[1];
    }, { what: 'the host to register with TURN settings', timeout: 90000 }).catch(fail);
    await page.goto(`https://127.0.0.1:${relay.value}/c/${hostId}`);
    await answerPassword(page, 'turn-pw');
    await waitFor(async () => (await drawnFrames(page)) >= 1, { what: 'a picture through the relay', timeout: 90000 }).catch(fail);
    const state = () => page.evaluate(() => {
      const { rtc } = window.vormelApp.state;
      return { rtcState: rtc ? rtc.state : 'none', frames: rtc ? rtc.frames : 0, configs: window.rtcConfigs };
    });
    await waitFor(async () => (await state()).rtcState === 'open', { what: 'the data channel', timeout: 90000 }).catch(fail);
    await waitFor(async () => (await state()).frames >= 10, { what: 'P-frames over the channel' }).catch(fail);
    const { configs } = await state();
    assert.equal(configs.length, 1, JSON.stringify(configs));
    const [server] = configs[0].iceServers;
    assert.deepEqual(server.urls, [`turn:${IP}:${turnPort}?transport=udp`]);
    assert.match(server.username, /^\d+:[a-z2-7]{16}$/);
    assert.ok(server.credential);
    await waitFor(() => /RTC: selected pair local=\w+ remote=relay relayed=true/.test(host.log()),
      { what: 'the host to see a relayed pair' }).catch(fail);
    // The figures name the path: the channel through TURN, the session through the relay.
    await page.click('#btn-stats');
    await waitFor(async () => /^경로 데이터 채널 \(TURN 중계\) · 릴레이 경유$/m.test(await page.textContent('#stats')),
      { what: 'the path in the figures' })
      .catch(async (e) => fail(new Error(`${e.message}: ${await page.textContent('#stats')}`)));
  });
});
