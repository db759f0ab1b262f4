#!/usr/bin/env node
// vormel-client mcp as an agent sees it, against a real host capturing a
// 1920x1080 Xvfb with real X programs:
//   1. screenshot round trip (tools/call to its response) at full size and
//      at maxWidth 960, with the PNG sizes; ImageMagick's import on the
//      host itself beside it
//   2. click to changed screenshot: a click on bench/tools/click_target
//      (which changes colour on every press), then screenshots until one
//      shows the new colour
//   3. a 20-step task end to end (start nano in an xterm through a shell,
//      click into it, type, save with ctrl+o, quit, check the file through
//      the shell, with waits and screenshots between), the same steps also
//      done on the host itself with xdotool, import and sh -c
// Prints figures only. Everything it starts inherits its CPU affinity:
// VORMEL_BENCH_CPUS=14 re-runs it under taskset -c 14 (the output says
// where each process may run).
//
// Usage: VORMEL_BIN=build-bench/vormel node bench/mcp_bench.mjs [shots=30] [clicks=20] [runs=3]
//   (vormel-client and click_target are taken from the same folder;
//    needs Xvfb, xterm, nano, xdotool and ImageMagick)
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import zlib from 'node:zlib';
import { Host, VORMEL_BIN, startXvfb, freeDisplay, waitFor } from '../tests/e2e/support.mjs';

if (process.env.VORMEL_BENCH_CPUS && !process.env.MCP_BENCH_PINNED) {
  const r = spawnSync('taskset', ['-c', process.env.VORMEL_BENCH_CPUS, process.execPath, ...process.argv.slice(1)],
    { stdio: 'inherit', env: { ...process.env, MCP_BENCH_PINNED: '1' } });
  process.exit(r.status ?? 1);
}

const shots = Number(process.argv[2] || 30);
const clicks = Number(process.argv[3] || 20);
const runs = Number(process.argv[4] || 3);
const binDir = path.dirname(path.resolve(VORMEL_BIN));
const CLIENT = process.env.VORMEL_CLIENT || path.join(binDir, 'vormel-client');
const TARGET = process.env.CLICK_TARGET || path.join(binDir, 'click_target');
const W = 1920, H = 1080;

const now = () => performance.now();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function stats(values) {
  const s = [...values].sort((a, b) => a - b);
  const at = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { median: at(0.5), p90: at(0.9), min: s[0], max: s[s.length - 1] };
}
const ms = (v) => `${v.toFixed(1)} ms`;
const cpusOf = (pid) => /Cpus_allowed_list:\s*(\S+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? '?';

// --- PNG (8-bit, not interlaced), enough to read a pixel ---

function decodePng(buf) {
  let pos = 8, w = 0, h = 0, type = 0;
  const idat = [];
  while (pos + 8 <= buf.length) {
    const len = buf.readUInt32BE(pos);
    const kind = buf.toString('latin1', pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (kind === 'IHDR') {
      w = data.readUInt32BE(0);
      h = data.readUInt32BE(4);
      type = data[9];
      if (data[8] !== 8 || data[12] !== 0) throw new Error('only 8-bit, non-interlaced PNG');
    } else if (kind === 'IDAT') idat.push(data);
    else if (kind === 'IEND') break;
    pos += 12 + len;
  }
  const bpp = { 0: 1, 2: 3, 4: 2, 6: 4 }[type];
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = w * bpp;
  const px = Buffer.alloc(h * stride);
  for (let y = 0; y < h; y++) {
    const f = raw[y * (stride + 1)], src = y * (stride + 1) + 1, row = y * stride, up = row - stride;
    for (let x = 0; x < stride; x++) {
      const a = x >= bpp ? px[row + x - bpp] : 0, b = y > 0 ? px[up + x] : 0, c = x >= bpp && y > 0 ? px[up + x - bpp] : 0;
      let p = 0;
      if (f === 1) p = a;
      else if (f === 2) p = b;
      else if (f === 3) p = (a + b) >> 1;
      else if (f === 4) {
        const q = a + b - c, pa = Math.abs(q - a), pb = Math.abs(q - b), pc = Math.abs(q - c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      px[row + x] = (raw[src + x] + p) & 255;
    }
  }
  return { w, h, rgb: (x, y) => (bpp < 3 ? [0, 0, 0].map(() => px[y * stride + x * bpp]) : [...px.subarray(y * stride + x * bpp, y * stride + x * bpp + 3)]) };
}

// --- vormel-client mcp over its standard input and output ---

class Mcp {
  constructor(addr, logPath) {
    const log = fs.openSync(logPath, 'w');
    this.proc = spawn(CLIENT, ['--host', addr, '--password-env', 'VORMEL_MCP_PW', 'mcp'],
      { env: { ...process.env, VORMEL_MCP_PW: 'bench' }, stdio: ['pipe', 'pipe', log] });
    fs.closeSync(log);
    this.pending = new Map();
    this.nextId = 0;
    readline.createInterface({ input: this.proc.stdout, crlfDelay: Infinity }).on('line', (line) => {
      const msg = JSON.parse(line);
      const p = this.pending.get(msg.id);
      if (p) {
        this.pending.delete(msg.id);
        p(msg);
      }
    });
    this.proc.on('exit', (code) => {
      for (const p of this.pending.values()) p({ error: { message: `vormel-client exited (${code}); see ${logPath}` } });
      this.pending.clear();
    });
  }
  request(method, params = {}) {
    const id = ++this.nextId;
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.proc.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
    });
  }
  notify(method) {
    this.proc.stdin.write(JSON.stringify({ jsonrpc: '2.0', method }) + '\n');
  }
  // A tool's result; throws on a protocol error or a tool error.
  async call(name, args = {}) {
    const r = await this.request('tools/call', { name, arguments: args });
    if (r.error) throw new Error(`${name}: ${r.error.message}`);
    if (r.result.isError) throw new Error(`${name}: ${textOf(r.result)}`);
    return r.result;
  }
  async close() {
    this.proc.stdin.end();
    if (this.proc.exitCode === null) await new Promise((r) => this.proc.once('exit', r));
  }
}
const textOf = (result) => result.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');
const pngOf = (result) => result.content.find((c) => c.type === 'image')?.data;

// --- the host itself: ImageMagick, xdotool, sh ---

function makeNative(env) {
  const run = (cmd, args, opts = {}) => execFileSync(cmd, args, { env, maxBuffer: 64 << 20, ...opts });
  const rawHash = () => crypto.createHash('md5').update(run('import', ['-window', 'root', '-depth', '8', 'rgb:-'])).digest('hex');
  return {
    screenshot: (half) => run('import', ['-window', 'root', ...(half ? ['-resize', '50%'] : []), 'png:-']),
    rawHash,
    // Grabs until the screen (changed from `from`, when given) has not
    // changed for quietMs: what a script without a still-screen signal
    // does. The hash of the screen it settled on.
    wait(quietMs, timeoutMs, from) {
      const start = now();
      let last = rawHash(), lastChange = now(), changed = from === undefined || last !== from;
      for (;;) {
        if (changed && now() - lastChange >= quietMs) return last;
        if (now() - start > timeoutMs) return last;
        const h = rawHash();
        if (h !== last) {
          last = h;
          lastChange = now();
          if (h !== from) changed = true;
        }
      }
    },
    xdotool: (...args) => run('xdotool', args),
    sh: (cmd, cwd) => run('/bin/sh', ['-c', cmd], { cwd }).toString(),
  };
}

// --- 1. screenshot round trip ---

async function screenshotRoundTrip(mcp, native) {
  console.log(`\n1. screenshot round trip (tools/call to response), ${shots} calls each after one to warm up:`);
  for (const maxWidth of [0, 960]) {
    const t0 = now();
    const first = await mcp.call('screenshot', { maxWidth });
    const firstMs = now() - t0;
    const times = [];
    let bytes = 0;
    for (let i = 0; i < shots; i++) {
      const t = now();
      const r = await mcp.call('screenshot', { maxWidth });
      times.push(now() - t);
      bytes = Buffer.from(pngOf(r), 'base64').length;
    }
    const s = stats(times);
    const size = /screenshot (\d+x\d+)/.exec(textOf(first))?.[1];
    console.log(`  mcp screenshot ${size.padEnd(9)}  median ${ms(s.median)}  p90 ${ms(s.p90)}  (first ${ms(firstMs)})  PNG ${(bytes / 1024).toFixed(0)} KiB (${(bytes * 4 / 3 / 1024).toFixed(0)} KiB as base64)`);
  }
  for (const half of [false, true]) {
    const times = [];
    let bytes = 0;
    for (let i = 0; i < Math.min(shots, 10); i++) {
      const t = now();
      bytes = native.screenshot(half).length;
      times.push(now() - t);
    }
    const s = stats(times);
    console.log(`  on the host: import -window root${half ? ' -resize 50%' : ''} png:-  median ${ms(s.median)}  p90 ${ms(s.p90)}  PNG ${(bytes / 1024).toFixed(0)} KiB`);
  }
  console.log('  (import stores a screen of two colours as a grey palette, hence its small full-size PNG)');
}

// --- 2. click to changed screenshot ---

async function clickToPicture(mcp, env) {
  const proc = spawn(TARGET, [], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const presses = new Map();
  let ready = false;
  readline.createInterface({ input: proc.stdout }).on('line', (line) => {
    const f = line.split(' ');
    if (f[0] === 'ready') ready = true;
    if (f[0] === 'press') presses.set(Number(f[1]), { arrived: Number(f[2]), rgb: f[4] });
  });
  try {
    await waitFor(() => ready, { what: 'the click target' });
    console.log(`\n2. click to changed screenshot (click_target, pid ${proc.pid}, CPUs ${cpusOf(proc.pid)}), ${clicks} clicks each:`);
    let n = 0;
    for (const maxWidth of [960, 0]) {
      let last = pngOf(await mcp.call('wait', { quietMs: 200, timeoutMs: 10000, screenshot: true, maxWidth }));
      const scale = maxWidth ? maxWidth / W : 1;
      const total = [], click = [], toX = [], polls = [];
      for (let i = 0; i < clicks; i++) {
        n++;
        const t0 = now();
        const wall0 = performance.timeOrigin + t0;
        await mcp.call('pointer', { action: 'click', x: Math.round(W / 2 * scale), y: Math.round(H / 2 * scale) });
        const clicked = now();
        let shown = 0, k = 0;
        for (;;) {
          k++;
          const data = pngOf(await mcp.call('screenshot', { maxWidth }));
          const at = now();
          // Decoded only when it differs from the last one; read away from
          // the pointer, which may be drawn where the click was.
          if (data !== last) {
            last = data;
            const img = decodePng(Buffer.from(data, 'base64'));
            const want = presses.get(n)?.rgb;
            const got = img.rgb(img.w >> 2, img.h >> 2);
            if (want && got.every((v, c) => Math.abs(v - parseInt(want.slice(2 * c, 2 * c + 2), 16)) < 40)) {
              shown = at;
              break;
            }
          }
          if (at - t0 > 20000) throw new Error(`click ${n}: no screenshot showed the new colour ${presses.get(n)?.rgb} in 20 s`);
        }
        total.push(shown - t0);
        click.push(clicked - t0);
        toX.push(presses.get(n).arrived - wall0);
        polls.push(k);
        await sleep(100 + Math.random() * 100);
      }
      const st = stats(total), sc = stats(click), sx = stats(toX), sp = stats(polls);
      console.log(`  screenshots at ${maxWidth ? `maxWidth ${maxWidth}` : 'full size'}:`);
      console.log(`    click -> changed screenshot  median ${ms(st.median)}  p90 ${ms(st.p90)}  (screenshots taken: median ${sp.median}, most ${sp.max})`);
      console.log(`    pointer click call           median ${ms(sc.median)}  p90 ${ms(sc.p90)}`);
      console.log(`    click call -> X event        median ${ms(sx.median)}  p90 ${ms(sx.p90)}`);
    }
  } finally {
    proc.kill();
    await new Promise((r) => (proc.exitCode !== null || proc.signalCode !== null ? r() : proc.once('exit', r)));
  }
}

// --- 3. the 20-step task ---

const LINES = ['Vormel agent bench', 'second line, 1920x1080'];
// The xterm at +100+100, 100x30 cells of 6x13 pixels: its middle.
const XTERM = { x: 400, y: 295 };

// The steps, each with how the agent does it through the MCP server and
// how a script on the host does it. `st` carries what steps hand on.
function taskSteps(display) {
  const launch = (dir) => `cd '${dir}' && (DISPLAY=${display} setsid xterm -geometry 100x30+100+100 -e nano note.txt >/dev/null 2>&1 &)`;
  const half = (p) => ({ x: Math.round(p.x / 2), y: Math.round(p.y / 2) });
  // MCP: a still screen that also differs from st[key] (asynchronous
  // changes: a program starting or ending).
  const mcpWaitChanged = (key) => async (m, st) => {
    for (;;) {
      const r = await m.call('wait', { quietMs: 500, timeoutMs: 10000, screenshot: true, maxWidth: 960 });
      if (pngOf(r) !== st[key]) return;
    }
  };
  const nativeWaitChanged = (key) => (n, st) => {
    n.wait(500, 10000, st[key]);
    n.screenshot(true);
  };
  return [
    ['screenshot (960 wide)', async (m, st) => (st.desk = pngOf(await m.call('screenshot', { maxWidth: 960 }))),
      (n) => n.screenshot(true)],
    ['shell open', async (m, st) => (st.id = JSON.parse(textOf(await m.call('shell', { action: 'open' }))).id), () => {}],
    ['shell exec: start nano in an xterm', async (m, st) => m.call('shell', { action: 'exec', id: st.id, command: launch(st.dir) }),
      (n, st) => n.sh(launch(st.dir), st.dir)],
    ['wait for the editor + screenshot', mcpWaitChanged('desk'), nativeWaitChanged('desk')],
    ['pointer click into it', (m) => m.call('pointer', { action: 'click', ...half(XTERM) }),
      (n) => n.xdotool('mousemove', String(XTERM.x), String(XTERM.y), 'click', '--delay', '0', '1')],
    ['keys text (line 1)', (m) => m.call('keys', { text: LINES[0] }), (n) => n.xdotool('type', '--delay', '0', '--', LINES[0])],
    ['keys Enter', (m) => m.call('keys', { combo: 'Enter' }), (n) => n.xdotool('key', '--delay', '0', 'Return')],
    ['keys text (line 2)', (m) => m.call('keys', { text: LINES[1] }), (n) => n.xdotool('type', '--delay', '0', '--', LINES[1])],
    ['wait 300 + screenshot', (m) => m.call('wait', { quietMs: 300, screenshot: true, maxWidth: 960 }),
      (n) => { n.wait(300, 10000); n.screenshot(true); }],
    ['keys ctrl+o (write out)', (m) => m.call('keys', { combo: 'ctrl+o' }), (n) => n.xdotool('key', '--delay', '0', 'ctrl+o')],
    ['wait 300 (file name prompt)', (m) => m.call('wait', { quietMs: 300 }), (n) => n.wait(300, 10000)],
    ['keys Enter (save)', (m) => m.call('keys', { combo: 'Enter' }), (n) => n.xdotool('key', '--delay', '0', 'Return')],
    ['wait 300 + screenshot', async (m, st) => (st.saved = pngOf(await m.call('wait', { quietMs: 300, screenshot: true, maxWidth: 960 }))),
      (n, st) => { st.saved = n.wait(300, 10000); n.screenshot(true); }],
    ['keys ctrl+x (quit)', (m) => m.call('keys', { combo: 'ctrl+x' }), (n) => n.xdotool('key', '--delay', '0', 'ctrl+x')],
    ['wait for it to close + screenshot', mcpWaitChanged('saved'), nativeWaitChanged('saved')],
    ['shell exec: cat note.txt', async (m, st) => (st.file = JSON.parse(textOf(await m.call('shell', { action: 'exec', id: st.id, command: `cat '${st.dir}/note.txt'` }))).output),
      (n, st) => (st.file = n.sh(`cat '${st.dir}/note.txt'`, st.dir))],
    ['shell exec: ls -l note.txt', (m, st) => m.call('shell', { action: 'exec', id: st.id, command: `ls -l '${st.dir}/note.txt'` }),
      (n, st) => n.sh(`ls -l '${st.dir}/note.txt'`, st.dir)],
    ['screenshot (full size)', (m) => m.call('screenshot', {}), (n) => n.screenshot(false)],
    ['shell exec: rm note.txt', (m, st) => m.call('shell', { action: 'exec', id: st.id, command: `rm '${st.dir}/note.txt'` }),
      (n, st) => n.sh(`rm '${st.dir}/note.txt'`, st.dir)],
    ['shell close', (m, st) => m.call('shell', { action: 'close', id: st.id }), () => {}],
  ];
}

async function task(mcp, native, display, work) {
  const steps = taskSteps(display);
  console.log(`\n3. a ${steps.length}-step task (nano in an xterm: start, click, type, save with ctrl+o, quit, check the file), ${runs} runs each way:`);
  const per = { mcp: steps.map(() => []), host: steps.map(() => []) };
  const totals = { mcp: [], host: [] };
  const okay = { mcp: 0, host: 0 };
  const want = LINES.join('\n') + '\n';
  for (let r = 0; r < runs; r++) {
    for (const way of ['mcp', 'host']) {
      const st = { dir: path.join(work, `task-${way}-${r}`) };
      fs.mkdirSync(st.dir);
      // The script's picture of the empty desktop, to see the editor come
      // (the agent compares the step's screenshot instead).
      if (way === 'host') st.desk = native.rawHash();
      const t0 = now();
      for (let i = 0; i < steps.length; i++) {
        const t = now();
        if (way === 'mcp') await steps[i][1](mcp, st);
        else steps[i][2](native, st);
        per[way][i].push(now() - t);
      }
      totals[way].push(now() - t0);
      // The shell's output may end lines with \r\n (a terminal).
      if (st.file.replace(/\r\n/g, '\n').includes(want)) okay[way]++;
      else console.log(`  ${way} run ${r + 1}: note.txt held ${JSON.stringify(st.file)}`);
    }
  }
  console.log(`  ${'step'.padEnd(38)} ${'mcp median'.padStart(11)} ${'on host'.padStart(9)}`);
  steps.forEach(([name], i) => {
    console.log(`  ${String(i + 1).padStart(2)} ${name.padEnd(35)} ${stats(per.mcp[i]).median.toFixed(1).padStart(11)} ${stats(per.host[i]).median.toFixed(1).padStart(9)}`);
  });
  const actions = steps.map((_, i) => i).filter((i) => !steps[i][0].startsWith('wait'));
  const sum = (way) => actions.reduce((t, i) => t + stats(per[way][i]).median, 0);
  console.log(`  the ${actions.length} steps that are not waits, medians summed: mcp ${ms(sum('mcp'))}, on the host ${ms(sum('host'))}`);
  const m = stats(totals.mcp), h = stats(totals.host);
  console.log(`  task through vormel-client mcp: median ${ms(m.median)} (${totals.mcp.map((v) => v.toFixed(0)).join(', ')}), note.txt right ${okay.mcp} of ${runs}`);
  console.log(`  task on the host (xdotool, import, sh -c): median ${ms(h.median)} (${totals.host.map((v) => v.toFixed(0)).join(', ')}), note.txt right ${okay.host} of ${runs}`);
  console.log(`  ratio mcp / host: ${(m.median / h.median).toFixed(2)}`);
  console.log('  (waits: the MCP wait settles on the host\'s still-screen signal; the host script grabs the screen with import until it stops changing;');
  console.log('   xdotool with its pauses off: type, key and click --delay 0)');
}

// --- main ---

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vormel-mcp-bench-'));
const x = await startXvfb(freeDisplay(), `${W}x${H}x24`);
const env = { ...x.env, HOME: work };
let host, mcp, desk;
try {
  host = new Host({ password: 'bench', backend: 'x11', env: { DISPLAY: x.display } });
  await host.start();
  mcp = new Mcp(`127.0.0.1:${host.port}`, path.join(work, 'mcp.log'));
  const init = await mcp.request('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'mcp_bench', version: '1' } });
  if (!init.result) throw new Error(`initialize: ${JSON.stringify(init)}`);
  mcp.notify('notifications/initialized');
  console.log(`Xvfb ${x.display} ${W}x${H}; CPUs allowed: this script ${cpusOf(process.pid)}, host (pid ${host.proc.pid}) ${cpusOf(host.proc.pid)}, ` +
    `vormel-client mcp (pid ${mcp.proc.pid}) ${cpusOf(mcp.proc.pid)} (Xvfb and the X programs inherit this script's)`);
  if (!process.env.VORMEL_BENCH_CPUS) console.log('(not pinned: VORMEL_BENCH_CPUS=14 runs everything on CPU 14)');
  const native = makeNative(env);

  // A desktop of text: an xterm over the whole screen with a long listing.
  desk = spawn('xterm', ['-geometry', '318x82+0+0', '-e', 'sh', '-c', 'ls -l /usr/bin /usr/lib | head -n 2000; exec sleep 100000'], { env, stdio: 'ignore' });
  await mcp.call('wait', { quietMs: 500, timeoutMs: 20000 });
  await screenshotRoundTrip(mcp, native);
  desk.kill();

  await clickToPicture(mcp, env);
  await mcp.call('wait', { quietMs: 300, timeoutMs: 10000 });
  await task(mcp, native, x.display, work);
} finally {
  if (desk) desk.kill();
  if (mcp) await mcp.close();
  if (host) await host.dispose();
  await x.stop();
  fs.rmSync(work, { recursive: true, force: true });
}
