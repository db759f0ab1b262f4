// The page's sound, without a browser: the sound packet's reading (and what
// it refuses), the placing of packets on the host's timeline, the playout
// buffer's decisions (start, steady play, drift, underrun, late, overrun,
// silence, a new anchor) and the sync rule, alone and steering the buffer.
const test = require('node:test');
const assert = require('node:assert/strict');
const { parseAudioMessage, buildAudioMessage, opusPacketSamples, PacketTimeline, syncRule, SYNC_BOUND_MS,
  SYNC_DEADBAND_MS, MAX_EXTRA_MS, MAX_HOLD_MS } = require('../../web/audio.js');
const { JitterBuffer, START_PAD_MS, BASE_MS, MAX_SKEW, MAX_LATE_MS } = require('../../web/audio-worklet.js');

const RATE = 48000;
// TOC bytes: CELT fullband stereo 10 ms and 20 ms, one frame; SILK 20 ms.
const CELT10 = (30 << 3) | 0x04;
const CELT20 = (31 << 3) | 0x04;
const SILK20 = (1 << 3);

function message(fields) {
  return buildAudioMessage({ captureUs: 1_700_000_000_123_456, seq: 7, samples: 480, opus: Uint8Array.of(CELT10, 1, 2, 3), ...fields });
}

test('a sound packet reads back as it was built', () => {
  const m = message({ captureUs: 1_767_225_600_000_001, seq: 0xfffffffe, samples: 960, opus: Uint8Array.of(CELT20, 9, 9) });
  assert.equal(m.length, 14 + 3);
  const p = parseAudioMessage(m);
  assert.equal(p.captureUs, 1_767_225_600_000_001);
  assert.equal(p.seq, 0xfffffffe);
  assert.equal(p.samples, 960);
  assert.deepEqual(Array.from(p.opus), [CELT20, 9, 9]);
  // An ArrayBuffer (the data channel's) reads the same.
  assert.equal(parseAudioMessage(m.slice().buffer).seq, 0xfffffffe);
});

test('a sound packet that cannot be one is refused with the reason', () => {
  const header = message({}).subarray(0, 14);
  const withOpus = (opus, samples = 480) => message({ opus: Uint8Array.from(opus), samples });
  const cases = [
    ['only a header', header, /too short: 14 bytes/],
    ['nothing', new Uint8Array(0), /too short: 0 bytes/],
    ['more than 4000 bytes of Opus', withOpus(new Array(4001).fill(CELT10)), /too long: 4001 bytes/],
    ['no Opus frame size', withOpus([CELT10, 1], 500), /500 samples is no Opus frame size/],
    ['a sample count the packet does not hold', withOpus([CELT20, 1], 480), /says 480 samples, its Opus packet holds 960/],
    ['two equal frames of odd length', withOpus([CELT10 | 1, 1, 2, 3], 960), /two equal frames of odd length/],
    ['a frame count of zero', withOpus([CELT10 | 3, 0], 480), /no frames/],
    ['longer than 120 ms', withOpus([SILK20 | 3, 7, 0], 960), /longer than 120 ms/],
  ];
  for (const [what, bytes, err] of cases) assert.throws(() => parseAudioMessage(bytes), err, what);
  // The longest message taken: 4000 bytes of Opus.
  const big = new Array(4000).fill(0);
  big[0] = CELT10;
  assert.equal(parseAudioMessage(withOpus(big)).opus.length, 4000);
});

test('the samples of an Opus packet come from its TOC byte and frame count', () => {
  const cases = [
    [[SILK20], 960], [[0 << 3], 480], [[3 << 3], 2880], [[12 << 3], 480], [[15 << 3], 960],
    [[16 << 3], 120], [[CELT10], 480], [[CELT10 | 1, 5, 5], 960], [[CELT10 | 2, 1, 5], 960],
    [[CELT10 | 3, 3, 0, 0], 1440], [[16 << 3 | 3, 48], 5760],
  ];
  for (const [bytes, want] of cases) assert.equal(opusPacketSamples(Uint8Array.from(bytes)), want, JSON.stringify(bytes));
  assert.throws(() => opusPacketSamples(new Uint8Array(0)), /empty/);
});

test('packets that follow each other are placed end to end, whatever their capture times wobble', () => {
  const tl = new PacketTimeline();
  const t0 = 1_700_000_000_000_000;
  const us = (samples) => (samples * 1e6) / RATE;
  const place = (seq, t, samples = 480) => tl.place({ seq, captureUs: t, samples });
  assert.equal(place(1, t0), 0);
  assert.equal(place(2, t0 + us(480) + 900), 480);  // 0.9 ms late: still on the grid
  assert.equal(place(3, t0 + us(960) - 1500), 960);
  // One lost: the next goes one packet further.
  assert.equal(place(5, t0 + us(1920) + 300), 1920);
  // A silence of half a second (nothing sent): its capture time places it.
  assert.equal(place(6, t0 + us(2400) + 500_000), 2400 + 24000);
  assert.equal(tl.counts.byClock, 1);
  // Twice, and older than the newest: dropped.
  assert.equal(place(6, t0 + us(2400) + 500_000), null);
  assert.equal(place(4, t0 + us(1440)), null);
  assert.equal(tl.counts.dropped, 2);
  // Capture time of a position (with the offset learnt from the wobble).
  assert.ok(Math.abs(tl.timeOf(480) - (t0 + 10_000)) < 100);
  // A new stream starts again at its first packet.
  const restarts = tl.restarts;
  assert.equal(place(1, t0 + 9_000_000), 0);
  assert.equal(tl.restarts, restarts + 1);
  assert.equal(tl.anchorUs, t0 + 9_000_000);
});

test('capture times that wobble by a capture thread\'s lateness keep packets end to end; a silence still shows', () => {
  // The host stamps each packet when its capture thread woke: up to 30 ms
  // late, then catching up; it sends the first packet of a silence and
  // leaves out (and does not number) the rest.
  const tl = new PacketTimeline();
  let r = 11;
  const random = () => (r = (r * 16807) % 2147483647) / 2147483647;
  let lateness = 0;
  const t0 = 1_700_000_000_000_000;
  let seq = 0;
  let sample = 0;  // the host's sample clock
  const placed = [];
  const send = (opus = Uint8Array.of(CELT10, ...new Array(60).fill(1))) => {
    lateness = random() < 0.05 ? 30000 * random() : Math.max(0, lateness - 10000) + 2000 * random();
    const got = tl.place({ seq: ++seq, captureUs: t0 + (sample * 1e6) / RATE + lateness, samples: 480, opus });
    placed.push({ want: sample, got, seq });
    sample += 480;
  };
  for (let k = 0; k < 300; k++) send();
  // Sound, then a silence: its first packet is sent (and decodes to silence), 150 ms are left out.
  send();
  tl.noteQuiet(seq);
  sample += 480 * 15;
  for (let k = 0; k < 100; k++) send();
  // The host's capture paused for 600 ms without a silence before.
  sample += 480 * 60;
  for (let k = 0; k < 50; k++) send();
  const first = placed[0].got;
  const off = placed.map((p) => p.got - first - p.want);
  assert.deepEqual(off.slice(0, 301), new Array(301).fill(0));
  // After each gap: by its capture time, within the wobble, then end to end again.
  for (const at of [301, 401]) {
    assert.ok(Math.abs(off[at]) <= 32 * 48, `packet ${at}: off by ${off[at]} samples`);
    assert.ok(off.slice(at, at + 100).every((o, i) => i >= 100 - (at === 401 ? 50 : 0) || o === off[at]), `after ${at}`);
  }
  assert.equal(tl.counts.byClock, 2);
  // The capture time of a position follows the offset learnt.
  assert.ok(Math.abs(tl.timeOf(placed[200].got) - (t0 + (placed[200].want * 1e6) / RATE)) < 15000);
});

test('sequence numbers wrap around', () => {
  const tl = new PacketTimeline();
  assert.equal(tl.place({ seq: 0xffffffff, captureUs: 1e15, samples: 960 }), 0);
  assert.equal(tl.place({ seq: 0, captureUs: 1e15 + 20_000, samples: 960 }), 960);
  assert.equal(tl.place({ seq: 2, captureUs: 1e15 + 60_000, samples: 960 }), 2880);
  assert.equal(tl.place({ seq: 0xfffffffe, captureUs: 1e15, samples: 960 }), null);
});

// ---- the playout buffer -----------------------------------------------------

// The host sends a 440 Hz tone in packets of `packetMs`; each arrives after
// the network's delay and jitter, on a local clock that runs `driftPpm`
// slower than the host's. `lost(k)`, `silent(k)` (the host sends nothing)
// and `arrival(k, t)` change single packets. The page renders 128 frames at
// a time at outRate and hands the buffer what has arrived before each.
function simulate({ seconds = 20, packetMs = 10, netMs = 3, jitterMs = 0, driftPpm = 0, outRate = RATE, seed = 7,
  lost = () => false, silent = () => false, arrival = null, mono = false, beforeRender = null } = {}) {
  let r = seed;
  const random = () => (r = (r * 16807) % 2147483647) / 2147483647;
  const jb = new JitterBuffer({ outRate });
  const n = (packetMs * RATE) / 1000;
  const packets = [];
  const total = Math.floor((seconds * 1000) / packetMs);
  for (let k = 0; k < total; k++) {
    const sent = ((k + 1) * packetMs) / 1000;  // after its last sample
    let at = sent / (1 + driftPpm * 1e-6) + netMs / 1000 + (random() * jitterMs) / 1000;
    if (arrival) at = arrival(k, at);
    if (lost(k) || silent(k)) continue;
    const ch = [];
    for (let c = 0; c < (mono ? 1 : 2); c++) {
      const d = new Float32Array(n);
      for (let i = 0; i < n; i++) d[i] = 0.5 * Math.sin((2 * Math.PI * 440 * (k * n + i)) / RATE);
      ch.push(d);
    }
    packets.push({ k, at, pos: k * n, data: ch });
  }
  packets.sort((a, b) => a.at - b.at);
  const out = { decisions: [], jumps: 0, maxStep: 0, silentAfterStart: 0, rendered: 0, samples: [[], []] };
  const q = 128;
  const L = new Float32Array(q);
  const R = new Float32Array(q);
  let next = 0;
  let prev = null;
  // The largest step between samples a 440 Hz tone of amplitude 0.5 takes
  // (with some room for the resampling): anything above it is a click.
  const toneStep = 0.5 * 2 * Math.PI * (440 / outRate) * 1.2;
  for (let t = 0; t < seconds + 0.5; t += q / outRate) {
    while (next < packets.length && packets[next].at <= t) {
      const p = packets[next++];
      out.decisions.push({ k: p.k, t, d: jb.push(p.pos, p.data) });
    }
    if (beforeRender) beforeRender(jb, t);
    jb.render([L, R], q);
    for (let i = 0; i < q; i++) {
      if (prev !== null && jb.started) {
        const step = Math.abs(L[i] - prev);
        if (step > out.maxStep) out.maxStep = step;
        if (step > toneStep) out.jumps++;
      }
      prev = L[i];
      if (mono && L[i] !== R[i]) out.monoMismatch = true;
    }
  }
  out.jb = jb;
  out.toneStep = toneStep;
  out.count = (d) => out.decisions.filter((x) => x.d === d).length;
  return out;
}

test('a steady stream starts once and then plays on without a jump', () => {
  const s = simulate({ seconds: 10 });
  assert.equal(s.decisions[0].d, 'start');
  assert.equal(s.count('ok'), s.decisions.length - 1);
  assert.equal(s.jumps, 0, `largest step ${s.maxStep}`);
  // It settles at its target margin: the base, once the starting pad has shrunk.
  assert.ok(s.jb.padMs < START_PAD_MS);
  assert.ok(Math.abs(s.jb.low - s.jb.targetMs) < 1.5, `low ${s.jb.low} target ${s.jb.targetMs}`);
  assert.ok(Math.abs(s.jb.ratio - 1) < 0.0005);
});

test('clock drift is taken up by a small change of rate, never a jump', () => {
  for (const driftPpm of [-800, -100, 100, 800]) {
    for (const outRate of [48000, 44100]) {
      const s = simulate({ seconds: 40, driftPpm, jitterMs: 2, outRate });
      const what = `${driftPpm} ppm at ${outRate} Hz`;
      assert.equal(s.count('ok'), s.decisions.length - 1, what);
      assert.equal(s.jumps, 0, what);
      // The rate follows the drift: the host's clock runs faster, the playout too.
      assert.ok(Math.abs((s.jb.ratio - 1) * 1e6 - driftPpm) < 400, `${what}: ratio ${s.jb.ratio}`);
      assert.ok(Math.abs(s.jb.ratio - 1) <= MAX_SKEW, what);
      assert.ok(Math.abs(s.jb.low - s.jb.targetMs) < 3, `${what}: low ${s.jb.low}, target ${s.jb.targetMs}`);
    }
  }
});

test('a packet after its time with nothing to play steps the playout back and grows the pad', () => {
  // Packet 300 is 40 ms late; the ones after it are lost in the same stall.
  const s = simulate({ seconds: 8, arrival: (k, at) => (k >= 300 && k < 304 ? at + 0.04 : at) });
  const under = s.decisions.filter((x) => x.d === 'underrun');
  assert.equal(under.length, 1);
  assert.equal(under[0].k, 300);
  assert.equal(s.count('late'), 0);
  assert.ok(s.jb.padMs > 20, `pad ${s.jb.padMs}`);
  // Later than any jitter: dropped, the pad does not grow for it.
  const stall = simulate({ seconds: 8, arrival: (k, at) => (k === 300 ? at + (MAX_LATE_MS + 40) / 1000 : at) });
  assert.equal(stall.count('underrun'), 0);
  assert.equal(stall.count('late'), 1);
});

test('a packet overtaken by later ones is dropped as late', () => {
  const s = simulate({ seconds: 5, arrival: (k, at) => (k === 200 ? at + 0.05 : at) });
  assert.deepEqual(s.decisions.filter((x) => x.d === 'late').map((x) => x.k), [200]);
  assert.equal(s.count('underrun'), 0);
});

test('a burst after a stall is skipped through, with a crossfade instead of a click', () => {
  // Nothing arrives for 400 ms, then all of it at once.
  const s = simulate({ seconds: 10, arrival: (k, at) => (at > 3 && at < 3.4 ? 3.4 : at) });
  assert.ok(s.count('overrun') + s.count('late') > 0);
  const after = s.jb.snapshot();
  assert.ok(after.fillMs < after.targetMs + 10 + 80 + 1, `fill ${after.fillMs}`);
  assert.ok(s.maxStep < 0.5, `largest step ${s.maxStep}`);
});

test('a silent host (nothing sent) plays silence, and sound after it resumes at the target', () => {
  const silentFrom = 300;
  const silentTo = 500;
  let quiet = null;
  // A change of the sync delay during the silence moves the playout at once.
  const s = simulate({
    seconds: 8,
    silent: (k) => k >= silentFrom && k < silentTo,
    beforeRender: (jb, t) => {
      if (t > 3.5 && t < 4.5) {
        jb.setExtra(25);
        if (jb.dry) quiet = (quiet || 0) + 1;
      }
    },
  });
  assert.ok(quiet > 100, 'the buffer ran dry in the silence');
  const resume = s.decisions.find((x) => x.k === silentTo);
  assert.equal(resume.d, 'resume');
  assert.equal(s.count('underrun'), 0);
  assert.ok(Math.abs(s.jb.low - s.jb.targetMs) < 2, `low ${s.jb.low} target ${s.jb.targetMs}`);
});

test('a lost packet is a short silence in place: the timeline keeps its step', () => {
  const jb = new JitterBuffer();
  const tone = (n, v) => [new Float32Array(n).fill(v), new Float32Array(n).fill(v)];
  jb.push(0, tone(480, 0.25));
  jb.push(960, tone(480, 0.5));  // 480..960 never comes
  const L = new Float32Array(128);
  const R = new Float32Array(128);
  const heard = [];
  for (let i = 0; i < 40; i++) {
    const pos = jb.readPos;
    jb.render([L, R], 128);
    heard.push({ pos, v: L[64] });
  }
  const at = (p) => heard.find((h) => h.pos + 64 >= p + 10 && h.pos + 64 < p + 140);
  assert.equal(at(100).v, 0.25);
  assert.equal(at(600).v, 0);
  assert.equal(at(1100).v, 0.5);
  assert.equal(at(2000).v, 0);  // after the last packet
});

test('a mono packet plays on both channels', () => {
  const s = simulate({ seconds: 2, mono: true });
  assert.ok(!s.monoMismatch);
  assert.equal(s.jumps, 0);
});

test('a packet far from the playout starts the buffer again', () => {
  const jb = new JitterBuffer();
  const d = [new Float32Array(480), new Float32Array(480)];
  assert.equal(jb.push(0, d), 'start');
  assert.equal(jb.push(480, d), 'ok');
  assert.equal(jb.push(480 + 5 * RATE, d), 'reanchor');
  assert.ok(Math.abs(5 * RATE + 480 - jb.readPos - (jb.targetMs * RATE) / 1000) < 1);
  assert.equal(jb.push(Number.NaN, d), 'late');
  assert.equal(jb.push(0, []), 'late');
});

// ---- sync --------------------------------------------------------------------

test('the sync rule moves the sound or holds the picture, and leaves small gaps alone', () => {
  const cases = [
    // within the deadband: nothing
    [{ videoMs: 60, audioMs: 50, extraMs: 5, holdMs: 0 }, { extraMs: 5, holdMs: 0 }],
    // sound 30 ms ahead: it waits 30 ms more
    [{ videoMs: 80, audioMs: 50, extraMs: 0, holdMs: 0 }, { extraMs: 30, holdMs: 0 }],
    // sound 40 ms behind with 25 ms of extra delay: the extra goes, the picture waits 15
    [{ videoMs: 40, audioMs: 80, extraMs: 25, holdMs: 0 }, { extraMs: 0, holdMs: 15 }],
    // sound behind, no extra: the picture waits
    [{ videoMs: 30, audioMs: 90, extraMs: 0, holdMs: 0 }, { extraMs: 0, holdMs: 60 }],
    // sound ahead while the picture is held: the hold goes first
    [{ videoMs: 30, audioMs: 20, extraMs: 0, holdMs: 40 }, { extraMs: 10, holdMs: 0 }],
    [{ videoMs: 30, audioMs: 50, extraMs: 0, holdMs: 40 }, { extraMs: 0, holdMs: 20 }],
    // bounded both ways
    [{ videoMs: 900, audioMs: 20, extraMs: 0, holdMs: 0 }, { extraMs: MAX_EXTRA_MS, holdMs: 0 }],
    [{ videoMs: 20, audioMs: 900, extraMs: 0, holdMs: 0 }, { extraMs: 0, holdMs: MAX_HOLD_MS }],
    // nothing measured yet
    [{ videoMs: NaN, audioMs: 50, extraMs: 7, holdMs: 3 }, { extraMs: 7, holdMs: 3 }],
  ];
  for (const [input, want] of cases) {
    const got = syncRule(input);
    assert.deepEqual({ extraMs: got.extraMs, holdMs: got.holdMs }, want, JSON.stringify(input));
  }
  assert.ok(SYNC_DEADBAND_MS < SYNC_BOUND_MS);
});

test('steering the playout by the sync rule brings sound within the bound of the picture and keeps it there', () => {
  // The picture shows 70 ms after capture; sound would be heard after its
  // network delay, the buffer and 12 ms of output latency. Every 500 ms the
  // page compares the two, as AudioPlayer.steerSync does.
  for (const videoMs of [20, 70, 140]) {
    let ex = { extraMs: 0, holdMs: 0 };
    let lastSteer = 0;
    const gaps = [];
    const s = simulate({
      seconds: 40,
      jitterMs: 4,
      driftPpm: 150,
      beforeRender: (jb, t) => {
        if (!jb.started || t - lastSteer < 0.5) return;
        lastSteer = t;
        // Local time minus the host time of the sample at the playout.
        const audioMs = (t - jb.readPos / RATE / (1 + 150e-6)) * 1000 + 12;
        const heading = audioMs - (jb.low - jb.targetMs);
        ex = syncRule({ videoMs, audioMs: heading, ...ex });
        jb.setExtra(ex.extraMs);
        if (t > 25) gaps.push(videoMs + ex.holdMs - audioMs);
      },
    });
    assert.equal(s.jumps, 0, `video ${videoMs} ms`);
    const worst = Math.max(...gaps.map(Math.abs));
    assert.ok(worst <= SYNC_BOUND_MS, `video ${videoMs} ms: worst gap ${worst} ms`);
    // Sound too slow for a quick picture: the picture waits for it.
    if (videoMs === 20) assert.ok(ex.holdMs > 0 && ex.extraMs === 0, JSON.stringify(ex));
    else assert.ok(ex.holdMs === 0 && ex.extraMs > 0, JSON.stringify(ex));
  }
  assert.ok(BASE_MS > 0);
});
