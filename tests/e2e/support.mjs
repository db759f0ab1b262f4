// Shared pieces of the browser tests: a real host process with its own
// settings folders and port, Debian's chromium driven by playwright-core,
// an Xvfb display, and condition waits.
import { spawn, execFileSync } from 'node:child_process';
import dgram from 'node:dgram';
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

// A UDP port nobody holds right now.
export function freeUDPPort() {
  return new Promise((resolve, reject) => {
    const s = dgram.createSocket('udp6');
    s.on('error', reject);
    s.bind(0, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Settings for a host whose WebRTC path stays on this machine: its own UDP
// port, and a relay host that never resolves (no STUN request leaves).
export async function localRTCSettings() {
  return `[network]\nrtc_port = ${await freeUDPPort()}\n[cloud]\nrelay = relay.invalid\n`;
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

// A private PipeWire with WirePlumber under its own runtime folder and D-Bus
// session, and a null sink as the default output (what the host captures).
// env: what a client of it (the host, pw-play, pw-record) needs. Fails
// (throws) when PipeWire is missing.
export async function startPipeWire() {
  for (const bin of ['pipewire', 'wireplumber', 'pw-cli', 'wpctl', 'dbus-run-session']) {
    try {
      execFileSync('sh', ['-c', `command -v ${bin}`], { stdio: 'ignore' });
    } catch (e) {
      throw new Error(`${bin} is not installed (apt-get install pipewire pipewire-bin wireplumber dbus)`);
    }
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vormel-pw-'));
  const runtime = path.join(dir, 'run');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const env = { ...process.env, XDG_RUNTIME_DIR: runtime, PIPEWIRE_RUNTIME_DIR: runtime, HOME: dir };
  delete env.PULSE_SERVER;
  delete env.PIPEWIRE_REMOTE;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const log = fs.openSync(path.join(dir, 'pipewire.log'), 'w');
  const proc = spawn('dbus-run-session', ['--', 'sh', '-c', 'pipewire & wireplumber & wait'],
    { env, stdio: ['ignore', log, log], detached: true });
  fs.closeSync(log);
  const run = (args) => execFileSync(args[0], args.slice(1), { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  const stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      try {
        process.kill(-proc.pid, 'SIGTERM');
      } catch (e) {
        // gone
      }
      await new Promise((r) => proc.once('exit', r));
    }
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    await waitFor(() => {
      if (proc.exitCode !== null) throw new Error(`pipewire exited:\n${fs.readFileSync(path.join(dir, 'pipewire.log'), 'utf8')}`);
      return /WirePlumber/.test(run(['wpctl', 'status']));
    }, { timeout: 30000, what: 'PipeWire and WirePlumber' });
    run(['pw-cli', 'create-node', 'adapter', '{ factory.name=support.null-audio-sink node.name=vormel-test-sink ' +
      'media.class=Audio/Sink object.linger=true audio.position=[FL FR] audio.rate=48000 }']);
    await waitFor(() => /\*\s+\d+\. vormel-test-sink/.test(run(['wpctl', 'status'])),
      { timeout: 30000, what: 'the null sink as the default output' });
  } catch (e) {
    await stop();
    throw e;
  }
  return {
    dir,
    env,
    sink: 'vormel-test-sink',
    // The client env of this PipeWire for the host.
    hostEnv: { XDG_RUNTIME_DIR: runtime, PIPEWIRE_RUNTIME_DIR: runtime },
    run,
    // Plays a WAV file into the null sink until it ends (or stop()).
    play(file) {
      const p = spawn('pw-play', ['--target', 'vormel-test-sink', file], { env, stdio: 'ignore' });
      return { proc: p, stop: () => p.exitCode === null && p.kill('SIGTERM'), done: new Promise((r) => p.once('exit', r)) };
    },
    // Node names of the sources now.
    sources() {
      const dump = JSON.parse(run(['pw-dump']));
      return dump.filter((o) => o.type === 'PipeWire:Interface:Node' && o.info && o.info.props &&
        o.info.props['media.class'] === 'Audio/Source').map((o) => ({ name: o.info.props['node.name'], description: o.info.props['node.description'] }));
    },
    // Records seconds of a source into a 48 kHz mono 16-bit WAV; resolves to its samples (-1..1).
    async record(target, seconds) {
      const out = path.join(dir, `record-${Date.now()}.wav`);
      const p = spawn('pw-record', ['--target', target, '--rate', '48000', '--channels', '1', '--format', 's16', out],
        { env, stdio: 'ignore' });
      const exited = new Promise((r) => p.once('exit', r));
      await new Promise((r) => setTimeout(r, seconds * 1000));
      p.kill('SIGINT');
      await exited;
      return readWav(fs.readFileSync(out));
    },
    stop,
  };
}

// The samples of a 16-bit PCM WAV file's first channel (-1..1).
export function readWav(buf) {
  if (buf.toString('ascii', 0, 4) !== 'RIFF' || buf.toString('ascii', 8, 12) !== 'WAVE') throw new Error('not a WAV file');
  let o = 12;
  let channels = 1;
  let bits = 16;
  while (o + 8 <= buf.length) {
    const id = buf.toString('ascii', o, o + 4);
    let size = buf.readUInt32LE(o + 4);
    if (id === 'fmt ') {
      channels = buf.readUInt16LE(o + 10);
      bits = buf.readUInt16LE(o + 22);
    } else if (id === 'data') {
      if (bits !== 16) throw new Error(`WAV with ${bits}-bit samples`);
      // A recording cut short may say a size larger than what was written.
      if (size === 0xffffffff || o + 8 + size > buf.length) size = buf.length - o - 8;
      const n = Math.floor(size / (2 * channels));
      const out = new Float32Array(n);
      for (let i = 0; i < n; i++) out[i] = buf.readInt16LE(o + 8 + i * 2 * channels) / 32768;
      return out;
    }
    o += 8 + size + (size & 1);
  }
  throw new Error('WAV file without data');
}

// Writes a 48 kHz stereo 16-bit WAV of fn(t) (t in seconds, -1..1) for seconds.
export function writeWav(file, seconds, fn) {
  const n = Math.round(seconds * 48000);
  const buf = Buffer.alloc(44 + n * 4);
  buf.write('RIFF', 0, 'ascii');
  buf.writeUInt32LE(36 + n * 4, 4);
  buf.write('WAVEfmt ', 8, 'ascii');
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(2, 22);
  buf.writeUInt32LE(48000, 24);
  buf.writeUInt32LE(48000 * 4, 28);
  buf.writeUInt16LE(4, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36, 'ascii');
  buf.writeUInt32LE(n * 4, 40);
  for (let i = 0; i < n; i++) {
    const v = Math.max(-32767, Math.min(32767, Math.round(fn(i / 48000) * 32767)));
    buf.writeInt16LE(v, 44 + i * 4);
    buf.writeInt16LE(v, 46 + i * 4);
  }
  fs.writeFileSync(file, buf);
}

// Frequency (Hz) and RMS level of samples at 48 kHz: rising zero crossings,
// between the first and the last, with linear interpolation.
export function toneOf(samples, rate = 48000) {
  let first = null;
  let last = null;
  let count = 0;
  let sum = 0;
  for (let i = 1; i < samples.length; i++) {
    sum += samples[i] * samples[i];
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      const at = i - 1 + -samples[i - 1] / (samples[i] - samples[i - 1]);
      if (first === null) first = at;
      else count++;
      last = at;
    }
  }
  const rms = Math.sqrt(sum / Math.max(1, samples.length - 1));
  return { hz: count && last > first ? (count * rate) / (last - first) : 0, rms };
}
