#!/usr/bin/env node
// Continuous scrolling output: an xterm filling a 1920x1080 Xvfb screen
// prints lines without pause, a real host (X11 back end, "quality" preset)
// captures it, and headless chromium (1600x900) shows it. Everything runs
// on two cores, as on a small machine where host and browser share them:
// the benchmark pins itself (and so all it starts) to the last two cores it
// may use, or to CORES (e.g. CORES=12,13).
//   VORMEL_BIN=build-release/vormel node bench/scroll_bench.mjs [seconds]
// Two viewers in turn, each a new session: the page as it is, and the page
// with its main thread three times slower (chromium's CPU throttling: a
// viewer slower than this machine). THROTTLE=1,3 names the slow-downs.
// Printed for each over the measured window (after a warm-up, WARMUP s):
//   - the host's sent rate (pictures numbered by the host per second);
//   - pictures that reached the page, were decoded, were dropped (and why)
//     and were drawn;
//   - the longest time without a drawn picture (a freeze; the screen
//     changes all the time, so every gap is one), and the longest wait for a
//     picture to arrive (what of it the host and the link caused);
//   - the viewer's reports and the bitrate and frame rate the host chose (its log).
// VERBOSE=1 adds what happened around the longest freeze (BEFORE ms before
// it) and the host's frame-rate decisions; SHOT=FILE.png a screenshot.
import { spawn, spawnSync } from 'node:child_process';
import { Host, launchBrowser, answerPassword, waitFor, startXvfb, freeDisplay } from '../tests/e2e/support.mjs';

// Pinned to two cores: this process runs again under taskset.
if (!process.env.SCROLL_BENCH_CORES) {
  const allowed = [];
  const list = /list:\s*(\S+)/.exec(spawnSync('taskset', ['-pc', String(process.pid)], { encoding: 'utf8' }).stdout || '');
  for (const part of list ? list[1].split(',') : []) {
    const [a, z = a] = part.split('-').map(Number);
    for (let c = a; c <= z; c++) allowed.push(c);
  }
  const cores = process.env.CORES || allowed.slice(-2).join(',');
  if (cores) {
    const r = spawnSync('taskset', ['-c', cores, process.execPath, ...process.argv.slice(1)],
      { stdio: 'inherit', env: { ...process.env, SCROLL_BENCH_CORES: cores } });
    process.exit(r.status === null ? 1 : r.status);
  }
  console.log('taskset not found: not pinned');
}

const seconds = Number(process.argv[2] || 30);
const warmup = Number(process.env.WARMUP || 5);
const throttles = (process.env.THROTTLE || '1,3').split(',').map(Number).filter((n) => n >= 1);

const x = await startXvfb(freeDisplay(), '1920x1080x24');
// Numbered lines as fast as xterm takes them (SCROLL=shell: a shell loop,
// slower).
const printer = process.env.SCROLL === 'shell'
  ? 'i=0; while :; do i=$((i+1)); echo "line $i: the quick brown fox jumps over the lazy dog 0123456789"; done'
  : "seq -f 'line %.0f: the quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ' 1 1e12";
const xterm = spawn('xterm', ['-geometry', '239x66+0+0', '-fa', 'Monospace', '-fs', '10', '-e', 'sh', '-c', printer],
  { env: x.env, stdio: 'ignore' });
const host = new Host({ password: 'bench', backend: 'x11', env: { DISPLAY: x.display } });
await host.start();
const b = await launchBrowser([], { viewport: { width: 1600, height: 900 } });

async function measure(throttle) {
  const page = await b.context.newPage();
  const logFrom = host.log().length;
  if (throttle > 1) {
    const cdp = await b.context.newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: throttle });
  }
  await page.goto(host.url);
  await answerPassword(page, 'bench');
  await waitFor(() => page.evaluate(() => window.vormelApp.decoder.stats.drawn > 0), { what: 'a first picture' });
  await page.evaluate((before) => {
    window.__benchBefore = before;
    const app = window.vormelApp;
    const m = { seqs: [], drawnAt: [], reasons: {}, reports: 0 };
    window.__bench = m;
    const push = app.sequencer.push.bind(app.sequencer);
    app.sequencer.push = (seq, isKey, frame) => {
      m.seqs.push([performance.now(), seq >>> 0]);
      return push(seq, isKey, frame);
    };
    const draw = app.decoder.draw.bind(app.decoder);
    app.decoder.draw = (frame, gen) => {
      const before = app.decoder.stats.drawn;
      draw(frame, gen);
      if (app.decoder.stats.drawn > before) m.drawnAt.push(performance.now());
    };
    const drop = app.decoder.drop.bind(app.decoder);
    app.decoder.drop = (reason, isKey) => {
      m.reasons[reason] = (m.reasons[reason] || 0) + 1;
      return drop(reason, isKey);
    };
    // VERBOSE: what happened to each picture, with times, for the longest freeze.
    m.events = [];
    const note = app.decoder.note.bind(app.decoder);
    app.decoder.note = (e) => {
      m.events.push({ t: Math.round(performance.now()), q: app.decoder.queueSize, ...e });
      return note(e);
    };
    const send = app.connection.send.bind(app.connection);
    app.connection.send = (obj) => {
      if (obj && obj.type === 'video-stat') m.reports++;
      if (obj && (obj.type === 'video-stat' || obj.type === 'request-keyframe')) {
        m.events.push({ t: Math.round(performance.now()), event: 'sent', ...obj });
      }
      return send(obj);
    };
  }, Number(process.env.BEFORE || 300));
  await new Promise((r) => setTimeout(r, warmup * 1000));
  const snap = () => page.evaluate(() => {
    const app = window.vormelApp;
    const m = window.__bench;
    return { t: performance.now(), stats: { ...app.decoder.stats }, seqs: m.seqs.length, drawnAt: m.drawnAt.length,
      reasons: { ...m.reasons }, reports: m.reports, gaveUp: app.sequencer.counts.gaveUp,
      config: app.decoder.config ? `${app.decoder.config.codec} ${app.decoder.config.hardwareAcceleration}` : 'none' };
  });
  if (process.env.SHOT) await page.screenshot({ path: process.env.SHOT });
  const s0 = await snap();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const s1 = await snap();
  const detail = await page.evaluate(([a, z]) => {
    const m = window.__bench;
    const seqs = m.seqs.slice(a.seqs, z.seqs);
    const drawn = m.drawnAt.filter((t) => t >= a.t && t <= z.t);
    let longest = 0;
    let prev = a.t;
    let from = a.t;
    for (const t of drawn.concat([z.t])) {
      if (t - prev > longest) {
        longest = t - prev;
        from = prev;
      }
      prev = t;
    }
    // The events around it, runs of the same event folded.
    const around = [];
    for (const e of m.events) {
      if (e.t < from - Number(window.__benchBefore || 300) || e.t > from + longest + 100) continue;
      const last = around[around.length - 1];
      const { t, q, ...rest } = e;
      const what = JSON.stringify(rest);
      if (last && last.what === what) {
        last.n++;
        last.to = t;
        last.q = q;
      } else around.push({ t, to: t, n: 1, q, what });
    }
    let arrivalGap = 0;
    for (let i = 1; i < seqs.length; i++) arrivalGap = Math.max(arrivalGap, seqs[i][0] - seqs[i - 1][0]);
    const first = seqs.length ? seqs[0][1] : 0;
    const last = seqs.length ? seqs[seqs.length - 1][1] : 0;
    return { longest, arrivalGap, hostSent: seqs.length ? last - first + 1 : 0,
      around: around.map((e) => `  ${e.t - Math.round(from)}..${e.to - Math.round(from)} ms x${e.n} queue ${e.q}: ${e.what}`) };
  }, [s0, s1]);
  const secs = (s1.t - s0.t) / 1000;
  const d = (k) => s1.stats[k] - s0.stats[k];
  const reasons = Object.keys(s1.reasons).map((k) => `${k} ${s1.reasons[k] - (s0.reasons[k] || 0)}`)
    .filter((s) => !s.endsWith(' 0'));
  const received = d('received');
  console.log(`${throttle > 1 ? `viewer ${throttle}x slower` : 'viewer at full speed'}: measured ${secs.toFixed(1)} s ` +
    `after ${warmup} s of warm-up, 1920x1080 xterm scrolling on cores ${process.env.SCROLL_BENCH_CORES || 'all'}; ` +
    `decoder ${s1.config}`);
  console.log(`host sent ${(detail.hostSent / secs).toFixed(1)} fps (${detail.hostSent} pictures numbered), ` +
    `${((s1.seqs - s0.seqs) / secs).toFixed(1)} fps reached the page`);
  console.log(`decoder: received ${received}, decoded ${d('decoded')}, dropped ${d('dropped')} ` +
    `(${received ? ((100 * d('dropped')) / received).toFixed(1) : 0} %), drawn ${d('drawn')} ` +
    `(${(d('drawn') / secs).toFixed(1)} fps), errors ${d('errors')}`);
  console.log(`drop reasons: ${reasons.join(', ') || 'none'}; gaps given up by the sequencer: ${s1.gaveUp - s0.gaveUp}`);
  console.log(`longest freeze (no picture drawn): ${detail.longest.toFixed(0)} ms; ` +
    `longest wait for the next picture to arrive: ${detail.arrivalGap.toFixed(0)} ms`);
  if (process.env.VERBOSE) console.log(`around it (ms from its start):\n${detail.around.join('\n')}`);
  const log = host.log().slice(logFrom).split('\n');
  const keyframes = log.filter((l) => /keyframe encoded/.test(l)).length;
  const kbps = log.map((l) => /ABR: bitrate=(\d+)kbps/.exec(l)).filter(Boolean).map((m) => Number(m[1]));
  const fps = log.map((l) => /ABR: fps=(\d+)/.exec(l)).filter(Boolean).map((m) => Number(m[1]));
  const range = (v, unit) => (v.length ? `${v.length} changes, lowest ${Math.min(...v)}${unit}, last ${v[v.length - 1]}${unit}`
    : 'never changed');
  console.log(`viewer reports sent: ${s1.reports - s0.reports}; keyframes encoded (this session): ${keyframes}`);
  console.log(`host's bitrate (this session): ${range(kbps, ' kbit/s')}; its frame rate: ${range(fps, ' fps')}`);
  if (process.env.VERBOSE) console.log(log.filter((l) => /ABR: fps=/.test(l)).map((l) => l.replace(/^.*ABR: /, '  ')).join('\n'));
  await page.close();
}

try {
  for (const t of throttles) await measure(t);
} finally {
  await b.close();
  await host.dispose();
  xterm.kill();
  await x.stop();
}
