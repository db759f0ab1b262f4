// The browser client through a relay node that does not hold the host's
// control channel: two vormel-relay nodes share a private redis-server; the
// host registers on node A, chromium opens https://127.0.0.1:PORT_B/c/<host
// ID>; node B asks node A (over Redis) to send the dial, the host's data
// connection lands on A, and A carries it to B over a node-to-node stream.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Host, makeTestCerts, launchBrowser, answerPassword, drawnFrames, collectConsole, waitFor, freePort } from './support.mjs';

const RELAY_BIN = process.env.VORMEL_RELAY_BIN || path.resolve(import.meta.dirname, '../../build/vormel-relay');

// redis-server on a free loopback port, its data in dir; another port on a clash.
async function startRedis(dir) {
  for (let attempt = 0; ; attempt++) {
    const port = await freePort();
    const logPath = path.join(dir, `redis-${attempt}.log`);
    const out = fs.openSync(logPath, 'w');
    const proc = spawn('redis-server', ['--port', String(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no',
      '--dir', dir], { stdio: ['ignore', out, out] });
    fs.closeSync(out);
    const log = () => fs.readFileSync(logPath, 'utf8');
    const ready = await waitFor(() => proc.exitCode !== null || log().includes('Ready to accept connections'),
      { what: 'redis-server' });
    if (ready && proc.exitCode === null) return { proc, address: `127.0.0.1:${port}`, stop: () => proc.kill('SIGKILL') };
    if (attempt >= 4) throw new Error(`redis-server did not start:\n${log()}`);
  }
}

async function startNode(dir, certs, redis, id) {
  const ini = path.join(dir, `${id}.ini`);
  fs.writeFileSync(ini, `[relay]\ncert_file = ${certs.cert}\nkey_file = ${certs.key}\n` +
    `[cluster]\nredis = ${redis.address}\nnode_id = ${id}\ninternal_listen = 127.0.0.1:0\n` +
    'secret = browser-test-cluster-secret\n');
  const logPath = path.join(dir, `${id}.log`);
  const out = fs.openSync(logPath, 'w');
  const proc = spawn(RELAY_BIN, ['--config', ini, '--listen', '127.0.0.1:0'], { stdio: ['ignore', out, out] });
  fs.closeSync(out);
  const log = () => fs.readFileSync(logPath, 'utf8');
  const port = await waitFor(() => {
    if (proc.exitCode !== null) throw new Error(`relay ${id} exited:\n${log()}`);
    const m = /listening on 127\.0\.0\.1:(\d+)\n/.exec(log());
    return m && Number(m[1]);
  }, { what: `relay ${id} to listen` });
  return { proc, port, log, stop: () => proc.kill('SIGINT') };
}

describe('web client through a relay node that does not hold the host', () => {
  let dir;
  let redis;
  let nodeA;
  let nodeB;
  let host;
  let browser;
  let page;
  let lines;
  let hostId;

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vormel-relay-cluster-e2e-'));
    const certs = makeTestCerts(dir);
    redis = await startRedis(dir);
    nodeA = await startNode(dir, certs, redis, 'node-a');
    nodeB = await startNode(dir, certs, redis, 'node-b');
    host = new Host({
      password: 'cluster-pw',
      layout: { displays: [{ id: 1, w: 640, h: 360 }], windows: [] },
      env: { SSL_CERT_FILE: certs.ca },
    });
    fs.appendFileSync(path.join(host.dir, 'config', 'vormel', 'vormel.ini'),
      `[cloud]\nuse_cloud = true\nrelay = 127.0.0.1:${nodeA.port}\n`);
    await host.start();
    hostId = await waitFor(() => {
      const m = /cloud: registered as ([a-z2-7]{16})/.exec(host.log());
      return m && m[1];
    }, { what: 'the host to register', timeout: 90000 })
      .catch((e) => assert.fail(`${e.message}\n${host.log()}\n${nodeA.log()}`));
    browser = await launchBrowser([], { ignoreHTTPSErrors: true, viewport: { width: 1200, height: 900 } });
    page = browser.page;
    lines = collectConsole(page);
  });

  after(async () => {
    if (browser) await browser.close();
    if (host) await host.dispose();
    if (nodeA) nodeA.stop();
    if (nodeB) nodeB.stop();
    if (redis) redis.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('the page on node B shows the host registered on node A', async () => {
    assert.match(nodeA.log(), new RegExp(`host ${hostId} registered`));
    assert.doesNotMatch(nodeB.log(), new RegExp(`host ${hostId} registered`));
    await page.goto(`https://127.0.0.1:${nodeB.port}/c/${hostId}`);
    await answerPassword(page, 'cluster-pw');
    await waitFor(async () => (await drawnFrames(page)) >= 2, { what: 'pictures through two nodes', timeout: 90000 })
      .catch((e) => assert.fail(`${e.message}\n${lines.join('\n')}\n${host.log()}\n${nodeA.log()}\n${nodeB.log()}`));
    const size = await page.evaluate(() => [window.vormelApp.state.frameW, window.vormelApp.state.frameH]);
    assert.deepEqual(size, [640, 360]);
    // The viewer waited on B; the host's data connection came to A.
    assert.match(nodeB.log(), new RegExp(`viewer from 127\\.0\\.0\\.1 joined to host ${hostId} \\(ws\\)`));
  });
});
