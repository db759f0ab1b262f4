// Shared pieces of the browser tests: a real host process with its own
// settings folders and port, Debian's chromium driven by playwright-core,
// an Xvfb display, and condition waits.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const VORMEL_BIN = process.env.VORMEL_BIN || path.resolve(import.meta.dirname, '../../build-a/vormel');
export const CHROMIUM = process.env.VORMEL_CHROMIUM || '/usr/bin/chromium';

// Waits until fn() returns a truthy value (polled); returns that value.
export async function waitFor(fn, { timeout = 60000, interval = 100, what = 'condition' } = {}) {
  const until = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > until) throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.once('connect', () => {
      c.destroy();
      resolve(true);
    });
    c.once('error', () => resolve(false));
  });
}

// A vormel host on 127.0.0.1:port with settings under its own folder.
// start() may be called again after stop() (same folder, same port).
export class Host {
  constructor({ password = '', backend = 'synthetic', layout = null, env = {}, port = 0 } = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vormel-e2e-'));
    fs.mkdirSync(path.join(this.dir, 'config', 'vormel'), { recursive: true });
    fs.mkdirSync(path.join(this.dir, 'home'), { recursive: true });
    this.setPassword(password);
    this.layoutPath = path.join(this.dir, 'layout.json');
    if (layout) fs.writeFileSync(this.layoutPath, JSON.stringify(layout));
    this.backend = backend;
    this.env = env;
    this.port = port;
    this.proc = null;
    this.runs = 0;
  }

  setPassword(password) {
    fs.writeFileSync(path.join(this.dir, 'config', 'vormel', 'vormel.ini'), `[auth]\npassword = ${password}\n`);
  }

  get url() {
    return `http://127.0.0.1:${this.port}/`;
  }

  get logPath() {
    return path.join(this.dir, `host-${this.runs}.log`);
  }

  log() {
    try {
      return fs.readFileSync(this.logPath, 'utf8');
    } catch (e) {
      return '';
    }
  }

  async start() {
    if (!fs.existsSync(VORMEL_BIN)) throw new Error(`no vormel binary at ${VORMEL_BIN} (set VORMEL_BIN)`);
    // The first start lets the host bind any free port and reads it from the
    // log; a restart asks for the same port again.
    const askPort = this.port || 0;
    this.runs++;
    const env = { ...process.env };
    for (const k of Object.keys(env)) if (k.startsWith('XDG_')) delete env[k];
    Object.assign(env, {
      HOME: path.join(this.dir, 'home'),
      XDG_CONFIG_HOME: path.join(this.dir, 'config'),
      XDG_STATE_HOME: path.join(this.dir, 'state'),
      XDG_CACHE_HOME: path.join(this.dir, 'cache'),
      VORMEL_SYNTHETIC_LAYOUT: this.layoutPath,
      ASAN_OPTIONS: env.ASAN_OPTIONS || 'detect_leaks=0',
      ...this.env,
    });
    const out = fs.openSync(this.logPath, 'w');
    this.proc = spawn(VORMEL_BIN, ['--addr', `127.0.0.1:${askPort}`, '--backend', this.backend],
      { env, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    const proc = this.proc;
    this.exited = new Promise((resolve) => proc.once('exit', (code, sig) => resolve({ code, sig })));
    await waitFor(async () => {
      if (proc.exitCode !== null) throw new Error(`host exited (${proc.exitCode}):\n${this.log()}`);
      const m = /listening on 127\.0\.0\.1:(\d+)\n/.exec(this.log());
      if (!m) return false;
      this.port = Number(m[1]);
      return true;
    }, { timeout: 60000, what: 'the host to listen' });
  }

  async stop() {
    if (!this.proc) return;
    const proc = this.proc;
    this.proc = null;
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      const t = setTimeout(() => proc.kill('SIGKILL'), 20000);
      await this.exited;
      clearTimeout(t);
    }
    // The port must be free again before a restart.
    await waitFor(async () => !(await canConnect(this.port)), { timeout: 20000, what: 'the port to close' });
  }

  async dispose() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Chromium with a fresh profile folder of its own; contextOptions are
// playwright's (viewport, isMobile, hasTouch, ...). Returns the context and
// its first page.
export async function launchBrowser(extraArgs = [], contextOptions = {}) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vormel-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', ...extraArgs],
    ...contextOptions,
  });
  const page = context.pages()[0] || (await context.newPage());
  return {
    context,
    page,
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Collects the page's console lines (for failure messages).
export function collectConsole(page) {
  const lines = [];
  page.on('console', (m) => lines.push(`[${m.type()}] ${m.text()}`));
  page.on('pageerror', (e) => lines.push(`[pageerror] ${e.message}`));
  return lines;
}

// Answers the password dialog once it is open.
export async function answerPassword(page, password, { timeout = 60000 } = {}) {
  await page.waitForSelector('#pw-dialog[open]', { timeout });
  await page.fill('#pw-input', password);
  await page.click('#pw-ok');
  await page.waitForSelector('#pw-dialog:not([open])', { state: 'attached', timeout });
}

// Frames drawn on the canvas so far.
export function drawnFrames(page) {
  return page.evaluate(() => (window.vormelApp ? window.vormelApp.decoder.stats.drawn : 0));
}

// Luma (0-255) of canvas pixels at frame coordinates.
export function canvasLuma(page, points) {
  return page.evaluate((pts) => {
    const c = document.getElementById('screen');
    const ctx = c.getContext('2d');
    return pts.map(([x, y]) => {
      const d = ctx.getImageData(x, y, 1, 1).data;
      return Math.round(0.299 * d[0] + 0.587 * d[1] + 0.114 * d[2]);
    });
  }, points);
}

export function canvasRGB(page, x, y) {
  return page.evaluate(([px, py]) => Array.from(document.getElementById('screen').getContext('2d').getImageData(px, py, 1, 1).data.slice(0, 3)), [x, y]);
}

// Xvfb on :display with the given screen; fails (throws) when Xvfb is missing.
export async function startXvfb(display, screen = '1280x800x24') {
  const bin = '/usr/bin/Xvfb';
  if (!fs.existsSync(bin)) throw new Error('Xvfb is not installed (apt-get install xvfb)');
  const proc = spawn(bin, [`:${display}`, '-screen', '0', screen, '-nolisten', 'tcp', '-noreset'], { stdio: 'ignore' });
  const sock = `/tmp/.X11-unix/X${display}`;
  await waitFor(() => {
    if (proc.exitCode !== null) throw new Error(`Xvfb :${display} exited with ${proc.exitCode}`);
    return fs.existsSync(sock);
  }, { timeout: 30000, what: `Xvfb :${display}` });
  const env = { ...process.env, DISPLAY: `:${display}` };
  await waitFor(() => {
    try {
      execFileSync('xdpyinfo', [], { env, stdio: 'ignore' });
      return true;
    } catch (e) {
      return false;
    }
  }, { timeout: 30000, what: `X server :${display} to answer` });
  return {
    display: `:${display}`,
    env,
    async stop() {
      if (proc.exitCode === null) {
        proc.kill('SIGTERM');
        await new Promise((r) => proc.once('exit', r));
      }
    },
  };
}

// A display number with no X server or lock file yet, different per process.
export function freeDisplay(from = 90 + (process.pid % 40) * 5) {
  for (let n = from; n < from + 200; n++) {
    if (!fs.existsSync(`/tmp/.X11-unix/X${n}`) && !fs.existsSync(`/tmp/.X${n}-lock`)) return n;
  }
  throw new Error('no free X display number');
}

// xev on the given X display; events() parses what it printed so far.
export function startXev(env, args) {
  const proc = spawn('xev', args, { env, stdio: ['ignore', 'pipe', 'ignore'] });
  let text = '';
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (d) => (text += d));
  return {
    proc,
    get text() {
      return text;
    },
    events() {
      return text.split(/\n\s*\n/).map((block) => {
        const m = block.match(/^(\w+) event/m);
        if (!m) return null;
        const root = block.match(/root:\((-?\d+),(-?\d+)\)/);
        const state = block.match(/state (0x[0-9a-f]+)/);
        const button = block.match(/button (\d+)/);
        const keysym = block.match(/keysym (0x[0-9a-f]+), (\w+)\)/);
        return {
          type: m[1],
          x: root ? Number(root[1]) : null,
          y: root ? Number(root[2]) : null,
          state: state ? parseInt(state[1], 16) : null,
          button: button ? Number(button[1]) : null,
          keysym: keysym ? keysym[2] : null,
          keysymCode: keysym ? parseInt(keysym[1], 16) : null,
        };
      }).filter(Boolean);
    },
    clear() {
      text = '';
    },
    stop() {
      if (proc.exitCode === null) proc.kill('SIGTERM');
    },
  };
}

// A test CA and a server certificate for 127.0.0.1, made with the openssl tool.
export function makeTestCerts(dir) {
  const run = (args) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
  run(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=Vormel e2e CA', '-keyout', 'ca.key', '-out', 'ca.pem',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign']);
  run(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=127.0.0.1',
    '-keyout', 'server.key', '-out', 'server.csr']);
  fs.writeFileSync(path.join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n');
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-days', '2', '-extfile', 'ext.cnf', '-out', 'server.pem']);
  return { ca: path.join(dir, 'ca.pem'), cert: path.join(dir, 'server.pem'), key: path.join(dir, 'server.key') };
}
