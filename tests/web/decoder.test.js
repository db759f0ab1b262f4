// Annex B parsing, the AVC configuration record and the picture filter of
// the browser decoder, on a real encoder's output (ffmpeg with libx264).
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { H264Decoder, splitAnnexB, nalType, codecString, avcConfigRecord, toLengthPrefixed, findParameterSets } =
  require('../../web/decoder.js');

function encodeSample() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vormel-h264-'));
  const out = path.join(dir, 'sample.h264');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=30', '-frames:v', '3',
    '-c:v', 'libx264', '-profile:v', 'high', '-pix_fmt', 'yuv420p', '-bsf:v', 'h264_mp4toannexb', '-f', 'h264', out]);
  const data = new Uint8Array(fs.readFileSync(out));
  fs.rmSync(dir, { recursive: true });
  return data;
}

test('start codes of 3 and 4 bytes split the same units', () => {
  const units = [[0x67, 1, 2, 3], [0x68, 9], [0x65, 0xaa, 0, 0xbb]];
  const four = [];
  const three = [];
  for (const u of units) {
    four.push(0, 0, 0, 1, ...u);
    three.push(0, 0, 1, ...u);
  }
  for (const buf of [four, three, [0, 0, 0, 1, ...units[0], 0, 0, 1, ...units[1], 0, 0, 0, 1, ...units[2]]]) {
    const nals = splitAnnexB(Uint8Array.from(buf)).map((n) => Array.from(n));
    assert.deepEqual(nals, units);
  }
  assert.deepEqual(splitAnnexB(Uint8Array.from([1, 2, 3])), []);
  assert.deepEqual(splitAnnexB(new Uint8Array(0)), []);
});

test('a real x264 stream: parameter sets, codec string, configuration record', () => {
  const nals = splitAnnexB(encodeSample());
  const types = nals.map(nalType);
  assert.ok(types.includes(7) && types.includes(8) && types.includes(5), `types ${types}`);
  const { sps, pps } = findParameterSets(nals);
  assert.equal(codecString(sps), 'avc1.' + [sps[1], sps[2], sps[3]].map((b) => b.toString(16).padStart(2, '0')).join(''));
  assert.match(codecString(sps), /^avc1\.64[0-9a-f]{4}$/);  // High profile

  const rec = avcConfigRecord(sps, pps);
  assert.deepEqual(Array.from(rec.subarray(0, 6)), [1, sps[1], sps[2], sps[3], 0xff, 0xe1]);
  assert.equal((rec[6] << 8) | rec[7], sps.length);
  assert.deepEqual(rec.subarray(8, 8 + sps.length), sps);
  const o = 8 + sps.length;
  assert.equal(rec[o], 1);
  assert.equal((rec[o + 1] << 8) | rec[o + 2], pps.length);
  assert.deepEqual(rec.subarray(o + 3), pps);
});

test('length-prefixed units keep only picture slices', () => {
  const nals = splitAnnexB(encodeSample());
  const out = toLengthPrefixed(nals);
  const seen = [];
  for (let o = 0; o < out.length;) {
    const len = ((out[o] << 24) | (out[o + 1] << 16) | (out[o + 2] << 8) | out[o + 3]) >>> 0;
    seen.push(out.subarray(o + 4, o + 4 + len));
    o += 4 + len;
  }
  const pictures = nals.filter((n) => nalType(n) >= 1 && nalType(n) <= 5);
  assert.ok(pictures.length >= 3);
  assert.deepEqual(seen.map((n) => Array.from(n)), pictures.map((n) => Array.from(n)));
  // SPS, PPS, SEI and delimiters alone give nothing to decode.
  assert.equal(toLengthPrefixed(nals.filter((n) => [6, 7, 8, 9].includes(nalType(n)))).length, 0);
});

// The host sends keyframes only when asked, so a decoder that waits for one
// must keep asking (paced) until it comes: a single ask that got lost behind
// a second backlog froze the picture for good.
test('a waiting decoder keeps asking for a keyframe, paced', () => {
  let t = 0;
  const d = new H264Decoder({ getContext: () => ({}) }, { now: () => t });
  let asks = 0;
  d.onWantKeyframe = () => asks++;
  const delta = Uint8Array.from([0, 0, 0, 1, 0x41, 0x9a]);
  d.decoder = { state: 'configured', decodeQueueSize: 0, decode() {} };
  d.configured = true;
  d.waitKey = false;
  const at = (ms, queue = 0) => {
    t = ms;
    d.decoder.decodeQueueSize = queue;
    d.decode(delta, false, ms * 1000);
    return asks;
  };
  // [time, decoder queue, asks so far afterwards]
  const steps = [
    [100, 91, 1],  // fell far behind: asks at once
    [600, 0, 1], [3000, 0, 1],  // still waiting, within the pause
    [3100, 0, 2],  // no keyframe came: asks again
    [3200, 0, 2], [6200, 0, 3],
  ];
  for (const [ms, queue, want] of steps) assert.equal(at(ms, queue), want, `at ${ms} ms`);
  // A source switch starts a new wait: its own keyframe gets time to come.
  t = 10000;
  d.requestResync();
  assert.equal(at(10100), 3);
  assert.equal(at(12900), 3);
  assert.equal(at(13000), 4);
  // An ask made elsewhere (the frame sequencer's) counts too.
  d.lastKeyAsk = 15000;
  assert.equal(at(17000), 4);
  assert.equal(at(18000), 5);
  // A backlog right after an ask waits a second before asking again.
  d.waitKey = false;
  assert.equal(at(18500, 91), 5);
  d.waitKey = false;
  assert.equal(at(19000, 91), 6);
});

// WebCodecs as far as the decoder uses it: chunks are held until the test
// puts them out, in order.
class FakeVideoDecoder {
  static async isConfigSupported() {
    return { supported: true };
  }

  constructor({ output }) {
    this.output = output;
    this.state = 'unconfigured';
    this.queue = [];
    this.resets = 0;
  }

  get decodeQueueSize() {
    return this.queue.length;
  }

  configure() {
    this.state = 'configured';
  }

  decode(chunk) {
    this.queue.push(chunk);
  }

  reset() {
    this.resets++;
    this.queue = [];
    this.state = 'unconfigured';
  }

  close() {
    this.state = 'closed';
  }

  // Puts out the n oldest pictures.
  emit(n) {
    for (const c of this.queue.splice(0, n)) this.output({ timestamp: c.timestamp, close() {} });
  }
}

function withWebCodecs(fn) {
  return async () => {
    globalThis.VideoDecoder = FakeVideoDecoder;
    globalThis.EncodedVideoChunk = class {
      constructor(init) {
        Object.assign(this, init);
      }
    };
    try {
      await fn();
    } finally {
      delete globalThis.VideoDecoder;
      delete globalThis.EncodedVideoChunk;
    }
  };
}

const KEY = Uint8Array.from([0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x2a, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88]);
const DELTA = Uint8Array.from([0, 0, 0, 1, 0x41, 0x9a]);

// A decoder slower than the stream says so (queue delay, decode rate, drops)
// and decodes its backlog through instead of dropping pictures until a
// keyframe: the host answers the report with fewer pictures.
test('a decoder behind reports its queue and rate and decodes through its backlog', withWebCodecs(async () => {
  let t = 1000;
  const canvas = { style: {}, getContext: () => ({ drawImage() {} }) };
  const d = new H264Decoder(canvas, { now: () => t });
  let asks = 0;
  d.onWantKeyframe = () => asks++;
  d.configure(1920, 1080);
  let seq = 1;
  d.decode(KEY, true, seq * 1000, seq);
  for (let i = 0; i < 5; i++) d.decode(DELTA, false, ++seq * 1000, seq);  // held while the decoder is set up
  await new Promise((r) => setImmediate(r));  // the configuration is chosen
  assert.ok(d.configured);
  const fake = d.decoder;
  assert.equal(fake.decodeQueueSize, 6);
  // The start's own backlog is not reported: the window begins once it is out.
  t += 300;
  assert.equal(d.takeReport(), null);
  fake.emit(5);
  assert.equal(d.takeReport(), null);
  fake.emit(1);
  d.takeReport();

  // 60 deltas arrive at once; the decoder puts none out yet.
  for (let i = 0; i < 60; i++) d.decode(DELTA, false, ++seq * 1000, seq);
  assert.equal(d.stats.dropped, 0);
  assert.equal(fake.decodeQueueSize, 60);
  t += 300;
  assert.deepEqual(d.takeReport(), { type: 'video-stat', queueMs: 300, backlog: 60, lastSeq: 6, samples: 1, fps: 0,
    dropped: 0 });
  // 20 come out 100 ms later, 30 after 200 ms: waits of 400 and 500 ms.
  t += 100;
  fake.emit(20);
  t += 100;
  fake.emit(30);
  t += 300;
  assert.deepEqual(d.takeReport(), { type: 'video-stat', queueMs: 460, backlog: 10, lastSeq: 56, samples: 50,
    fps: 100, dropped: 0 });
  assert.equal(asks, 0);

  // Beyond 90 waiting pictures deltas are dropped and a keyframe asked for.
  for (let i = 0; i < 91; i++) d.decode(DELTA, false, ++seq * 1000, seq);
  assert.equal(d.stats.dropped, 10);
  assert.equal(asks, 1);
  // The keyframe skips what still waits: the newest picture is decoded next.
  d.decode(KEY, true, ++seq * 1000, seq);
  assert.equal(fake.resets, 1);
  assert.equal(fake.state, 'configured');
  assert.equal(fake.decodeQueueSize, 1);
  assert.equal(d.stats.dropped, 101);
  assert.equal(d.stats.received, 158);
  assert.equal(d.stats.decoded + d.stats.dropped, d.stats.received);
  t += 20;
  fake.emit(1);
  t += 280;
  const r = d.takeReport();
  assert.equal(r.lastSeq, seq);
  assert.equal(r.samples, 1);
  assert.equal(r.queueMs, 20);
  assert.equal(r.dropped, 101, 'the backlog\'s drops and the skipped pictures');
  assert.equal(r.backlog, 0);
  // Answered: a new backlog right after this keyframe asks at once.
  for (let i = 0; i < 92; i++) d.decode(DELTA, false, ++seq * 1000, seq);
  assert.equal(asks, 2);
  // Nothing decoded, waiting or dropped since: nothing to report.
  d.requestResync();
  fake.emit(200);
  d.takeReport();
  d.decode(DELTA, false, ++seq * 1000, seq);  // dropped for the switch: not the decoder's slowness
  t += 300;
  assert.equal(d.takeReport(), null);
}));

// The sync with the sound may hold pictures back: they are drawn in order
// once their hold has passed, a change of the hold never draws one before an
// earlier one, and with no hold a picture is drawn as it comes out.
test('pictures held for their sound are drawn in order after the hold', (t) => withWebCodecs(async () => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  let now = 1000;
  const drawn = [];
  const canvas = { style: {}, getContext: () => ({ drawImage() {} }) };
  const d = new H264Decoder(canvas, { now: () => now });
  const shown = [];
  d.onShown = (ts, at) => shown.push([ts, at]);
  d.onFrameDrawn = () => drawn.push(now);
  d.configure(640, 480);
  d.decode(KEY, true, 1000, 1);
  await new Promise((r) => setImmediate(r));
  const fake = d.decoder;
  fake.emit(1);
  assert.deepEqual(drawn, [1000]);  // no hold: at once

  d.holdMs = 40;
  d.decode(DELTA, false, 2000, 2);
  d.decode(DELTA, false, 3000, 3);
  fake.emit(1);
  now += 10;
  fake.emit(1);
  assert.deepEqual(drawn, [1000]);
  assert.deepEqual(shown.map((s) => s[1]), [1000, 1000, 1010]);  // told as they leave the decoder
  d.holdMs = 0;  // a shorter hold still keeps the order
  d.decode(DELTA, false, 4000, 4);
  fake.emit(1);
  assert.deepEqual(drawn, [1000]);
  now += 30;
  t.mock.timers.tick(30);
  assert.deepEqual(drawn, [1000, 1040]);
  now += 10;
  t.mock.timers.tick(10);
  assert.deepEqual(drawn, [1000, 1040, 1050, 1050]);
  assert.equal(d.held.length, 0);
  d.decode(DELTA, false, 5000, 5);
  fake.emit(1);
  assert.equal(drawn.length, 5);
  // Held pictures are closed with the decoder.
  d.holdMs = 50;
  let closed = 0;
  d.draw({ timestamp: 6000, close: () => closed++ }, d.generation);
  d.configure(640, 480);
  assert.equal(closed, 1);
  assert.equal(d.held.length, 0);
})());
