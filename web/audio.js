// Sound: the host's, decoded with WebCodecs into the playout worklet
// (audio-worklet.js) and kept in step with the picture; and the viewer's
// microphone, encoded and sent to the host.
//
// A sound packet, both ways (big-endian): the capture time of its first
// sample (8 bytes, microseconds since the Unix epoch, the clock of the
// video header), a sequence number (4 bytes, 1 for the first packet after
// each start), the samples per channel at 48 kHz (2 bytes: 120, 240, 480,
// 960, 1920 or 2880), then one Opus packet of at most 4000 bytes. It comes
// as plaintext type 3 on the secure channel or on the data channel "audio".
//
// Sync: the picture's delay (from its capture to its drawing) and the
// sound's (from its capture to its playing, the output's own latency
// included) are both this page's clock minus the host's, so their
// difference holds no clock offset. When sound runs ahead of the picture,
// the playout waits longer (an extra delay); when it lags behind the
// picture with no extra delay left, the picture is held back a little
// (decoder.js `holdMs`). Each stays within SYNC_BOUND_MS of the other.
(function (root) {
  'use strict';

  const RATE = 48000;
  const HEADER_LEN = 14;
  const MAX_OPUS = 4000;
  const FRAME_SIZES = new Set([120, 240, 480, 960, 1920, 2880]);

  // ---- the packet ----------------------------------------------------------

  // Samples per channel at 48 kHz that an Opus packet holds, from its TOC
  // byte and frame count (RFC 6716, 3.1 and 3.2); throws for a packet that
  // cannot be one.
  function opusPacketSamples(opus) {
    if (!opus.length) throw new Error('empty Opus packet');
    const toc = opus[0];
    const config = toc >> 3;
    let frame;
    if (config < 12) frame = [480, 960, 1920, 2880][config & 3];
    else if (config < 16) frame = [480, 960][config & 1];
    else frame = [120, 240, 480, 960][config & 3];
    let frames;
    switch (toc & 3) {
      case 0:
        frames = 1;
        break;
      case 1:
        if ((opus.length - 1) % 2 !== 0) throw new Error('Opus packet: two equal frames of odd length');
        frames = 2;
        break;
      case 2:
        if (opus.length < 2) throw new Error('Opus packet: no frame length');
        frames = 2;
        break;
      default:
        if (opus.length < 2) throw new Error('Opus packet: no frame count');
        frames = opus[1] & 0x3f;
        if (!frames) throw new Error('Opus packet: no frames');
        break;
    }
    const total = frames * frame;
    if (total > 5760) throw new Error('Opus packet longer than 120 ms');
    return total;
  }

  // Reads a sound packet; throws with the reason for one that is refused.
  function parseAudioMessage(input) {
    const bytes = input instanceof Uint8Array ? input : new Uint8Array(input);
    if (bytes.length <= HEADER_LEN) throw new Error(`sound packet too short: ${bytes.length} bytes`);
    if (bytes.length - HEADER_LEN > MAX_OPUS) throw new Error(`sound packet too long: ${bytes.length - HEADER_LEN} bytes of Opus`);
    const dv = new DataView(bytes.buffer, bytes.byteOffset, HEADER_LEN);
    const samples = dv.getUint16(12, false);
    if (!FRAME_SIZES.has(samples)) throw new Error(`sound packet: ${samples} samples is no Opus frame size`);
    const opus = bytes.subarray(HEADER_LEN);
    const inPacket = opusPacketSamples(opus);
    if (inPacket !== samples) throw new Error(`sound packet says ${samples} samples, its Opus packet holds ${inPacket}`);
    return {
      captureUs: Number(dv.getBigUint64(0, false)),
      seq: dv.getUint32(8, false),
      samples,
      opus,
    };
  }

  function buildAudioMessage({ captureUs, seq, samples, opus }) {
    const out = new Uint8Array(HEADER_LEN + opus.length);
    const dv = new DataView(out.buffer);
    dv.setBigUint64(0, BigInt(Math.max(0, Math.round(captureUs))), false);
    dv.setUint32(8, seq >>> 0, false);
    dv.setUint16(12, samples, false);
    out.set(opus, HEADER_LEN);
    return out;
  }

  // ---- the timeline ---------------------------------------------------------

  // Places packets on the host's sample timeline: samples at 48 kHz since the
  // first packet after a reset (anchorUs, its capture time). A packet that
  // follows the one before (by sequence number, with the lost ones between)
  // goes right after it: the host's capture times wobble by how late its
  // capture thread woke (on a busy host tens of ms), its sample clock does
  // not. The host leaves out (and does not number) the packets of a silence
  // after sending its first silent one: a capture time further ahead than
  // the wobble after a quiet packet (`noteQuiet`; or a tiny one) is such a
  // silence and places the packet by its capture time; so does one more than
  // MAX_JUMP away (the host's capture paused, or its clock stepped). The
  // mean offset of the capture times from the timeline (`offset`: the
  // wobble's mean, and the drift of the host's sample clock from its system
  // clock) and their mean deviation are learnt; capture times of positions
  // (timeOf) include the offset. Packets older than the
  // newest placed (twice, or overtaken on the unordered channel) are
  // dropped: the decoder takes them in order. Sequence number 1 begins a new
  // stream (the host numbers each stream from 1): the timeline starts again
  // at it (`restarts` counts it).
  const MIN_AHEAD = (6 * RATE) / 1000;  // after a quiet packet, this much ahead (and the wobble) is a silence
  const MAX_AHEAD = (40 * RATE) / 1000;
  const MAX_JUMP = (200 * RATE) / 1000;
  const QUIET_BYTES = 8;  // an Opus packet this small carries (almost) nothing
  const WOBBLE_WEIGHT = 1 / 32;

  function seqAfter(a, b) {
    return ((a - b) | 0) > 0;
  }

  class PacketTimeline {
    constructor() {
      this.restarts = 0;
      this.reset();
    }

    reset() {
      this.anchorUs = null;
      this.lastSeq = null;
      this.lastEnd = 0;
      this.lastSamples = 0;
      this.offset = 0;  // capture times minus the timeline, on average (samples)
      this.wobble = 0;  // their mean deviation from that (samples)
      this.lastBytes = 0;
      this.quietSeq = null;  // the newest packet known to end in silence
      this.counts = { placed: 0, dropped: 0, onGrid: 0, byClock: 0 };
    }

    // The packet's timeline position, or null when it is dropped.
    place(p) {
      if (p.seq === 1 && this.anchorUs !== null) {
        const counts = this.counts;
        this.reset();
        this.counts = counts;
        this.restarts++;
      }
      const bytes = p.opus ? p.opus.length : QUIET_BYTES + 1;
      if (this.anchorUs === null) {
        this.anchorUs = p.captureUs;
        this.lastSeq = p.seq;
        this.lastEnd = p.samples;
        this.lastSamples = p.samples;
        this.lastBytes = bytes;
        this.counts.placed++;
        return 0;
      }
      if (!seqAfter(p.seq, this.lastSeq)) {
        this.counts.dropped++;
        return null;
      }
      const stamp = ((p.captureUs - this.anchorUs) * RATE) / 1e6;
      const missing = ((p.seq - this.lastSeq) >>> 0) - 1;
      const expected = this.lastEnd + missing * this.lastSamples;
      const dev = stamp - expected - this.offset;
      const ahead = Math.min(MAX_AHEAD, MIN_AHEAD + 3 * this.wobble);
      const quiet = this.quietSeq === this.lastSeq || this.lastBytes <= QUIET_BYTES;
      let pos;
      if (Math.abs(dev) > MAX_JUMP || (quiet && dev > ahead)) {
        pos = Math.round(stamp - this.offset);
        this.counts.byClock++;
      } else {
        pos = expected;
        const d = Math.max(-MAX_AHEAD, Math.min(MAX_AHEAD, dev));
        this.offset += d * WOBBLE_WEIGHT;
        this.wobble += (Math.abs(d) - this.wobble) * WOBBLE_WEIGHT;
        this.counts.onGrid++;
      }
      this.lastBytes = bytes;
      this.lastSeq = p.seq;
      this.lastEnd = pos + p.samples;
      this.lastSamples = p.samples;
      this.counts.placed++;
      return pos;
    }

    // The packet seq decoded to a silent end.
    noteQuiet(seq) {
      this.quietSeq = seq;
    }

    // The capture time (us) of a timeline position.
    timeOf(pos) {
      return this.anchorUs === null ? 0 : this.anchorUs + ((pos + this.offset) * 1e6) / RATE;
    }
  }

  // ---- sync ----------------------------------------------------------------

  const SYNC_BOUND_MS = 45;
  const SYNC_DEADBAND_MS = 12;  // closer than this: nothing changes
  const MAX_EXTRA_MS = 300;
  const MAX_HOLD_MS = 150;  // the picture waits at most this long for its sound

  // The sync rule: given the picture's and the sound's delays (ms, see
  // above), the sound's extra delay and the picture's hold now, the new
  // extra delay and hold. Sound ahead of the picture waits (extra delay);
  // sound behind it first gives up its extra delay, then the picture waits
  // (hold, at most MAX_HOLD_MS). Differences within the deadband change
  // nothing, so that the playout is not steered for noise.
  function syncRule({ videoMs, audioMs, extraMs = 0, holdMs = 0 }) {
    if (!Number.isFinite(videoMs) || !Number.isFinite(audioMs)) return { extraMs, holdMs, gapMs: 0 };
    // Positive: sound is heard before its picture is seen. videoMs is the
    // picture's delay without the hold.
    const gapMs = videoMs + holdMs - audioMs;
    if (Math.abs(gapMs) <= SYNC_DEADBAND_MS) return { extraMs, holdMs, gapMs };
    let extra = extraMs;
    let hold = holdMs;
    if (gapMs > 0) {
      // Less hold first (the picture should be as quick as it can), then more sound delay.
      const fromHold = Math.min(hold, gapMs);
      hold -= fromHold;
      extra = Math.min(MAX_EXTRA_MS, extra + (gapMs - fromHold));
    } else {
      const behind = -gapMs;
      const fromExtra = Math.min(extra, behind);
      extra -= fromExtra;
      hold = Math.min(MAX_HOLD_MS, hold + (behind - fromExtra));
    }
    return { extraMs: Math.round(extra * 10) / 10, holdMs: Math.round(hold * 10) / 10, gapMs };
  }

  // The picture's delay: the median over the last pictures drawn.
  class DelayTrack {
    constructor(size = 31) {
      this.size = size;
      this.values = [];
    }

    add(ms) {
      if (!Number.isFinite(ms)) return;
      this.values.push(ms);
      if (this.values.length > this.size) this.values.shift();
    }

    get median() {
      if (!this.values.length) return NaN;
      const s = [...this.values].sort((a, b) => a - b);
      return s[s.length >> 1];
    }

    clear() {
      this.values = [];
    }
  }

  // ---- the player (browser only) -------------------------------------------

  // The host's encoder (OPUS_APPLICATION_AUDIO) puts out a sample 312
  // samples after it took it in: decoded sound is that much older than the
  // capture time of its packet says.
  const OPUS_DELAY_US = (312 * 1e6) / RATE;
  const SYNC_EVERY_MS = 500;
  const RELEASE_HOLD_TICKS = 2;  // a second without sound releases the picture
  const QUIET_LEVEL = 1e-3;  // a decoded packet quieter than this at its end is silence
  const PAINT_MS = 8;  // half a refresh at 60 Hz
  const MAX_DECODE_QUEUE = 50;  // half a second of 10 ms packets
  const TAP_SIZE = 8192;

  // Plays the host's sound. start() needs a user gesture (the browser's
  // autoplay rule); until then packets are dropped and the state is
  // 'waiting'. state: 'waiting', 'running', 'unsupported' (no AudioDecoder
  // or AudioWorklet here) or 'failed'. onChange(): state, mute or volume
  // changed. now(): the page's clock (ms since the Unix epoch).
  class AudioPlayer {
    constructor({ onChange, onHold, workletUrl = '/audio-worklet.js', now } = {}) {
      this.onChange = onChange || (() => {});
      this.onHold = onHold || (() => {});  // (ms): how long the picture waits
      this.workletUrl = workletUrl;
      this.now = now || (() => performance.timeOrigin + performance.now());
      this.state = typeof AudioDecoder === 'undefined' || typeof AudioWorkletNode === 'undefined' ? 'unsupported' : 'waiting';
      this.muted = false;
      this.volume = 1;
      this.ctx = null;
      this.node = null;
      this.gain = null;
      this.tap = null;  // an AnalyserNode after the volume (diagnostics and tests)
      this.decoder = null;
      this.placements = [];  // timeline positions of the packets in the decoder, in order
      this.timeline = new PacketTimeline();
      this.video = new DelayTrack();
      this.sync = { extraMs: 0, holdMs: 0, gapMs: 0, audioMs: NaN, videoMs: NaN };
      this.worklet = null;  // the playout's latest state message
      this.onsets = [];  // with the probe on: {heardAt, captureUs}
      this.latencies = null;  // an array: each decoded packet's delay since its capture (ms)
      this.probing = false;
      this.syncTimer = null;
      this.counts = { packets: 0, refused: 0, dropped: 0, decoded: 0, decodeErrors: 0, notRunning: 0 };
      this.lastError = '';
    }

    get running() {
      return this.state === 'running';
    }

    // Starts the sound: call from a user gesture. Resolves once it runs (or
    // failed).
    start() {
      if (this.state !== 'waiting') {
        if (this.ctx && this.ctx.state === 'suspended') this.ctx.resume().catch(() => {});
        return this.starting || Promise.resolve();
      }
      this.state = 'starting';
      let ctx;
      try {
        ctx = new AudioContext({ sampleRate: RATE, latencyHint: 'interactive' });
      } catch (e) {
        try {
          ctx = new AudioContext({ latencyHint: 'interactive' });
        } catch (e2) {
          this.fail(e2);
          return Promise.resolve();
        }
      }
      this.ctx = ctx;
      // resume() must be called within the gesture itself.
      const resumed = ctx.resume().catch(() => {});
      this.starting = ctx.audioWorklet.addModule(this.workletUrl).then(async () => {
        await resumed;
        const node = new AudioWorkletNode(ctx, 'vormel-playout', { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2] });
        node.port.onmessage = (e) => this.fromWorklet(e.data);
        const gain = ctx.createGain();
        const tap = ctx.createAnalyser();
        tap.fftSize = TAP_SIZE;
        node.connect(gain);
        gain.connect(tap);
        gain.connect(ctx.destination);
        this.node = node;
        this.gain = gain;
        this.tap = tap;
        this.applyGain();
        if (this.probing) node.port.postMessage({ type: 'probe', on: true });
        this.openDecoder();
        this.state = 'running';
        this.syncTimer = setInterval(() => this.steerSync(), SYNC_EVERY_MS);
        this.onChange();
      }, (e) => this.fail(e));
      return this.starting;
    }

    fail(e) {
      console.warn('sound:', e && e.message ? e.message : e);
      this.lastError = e && e.message ? e.message : String(e);
      this.state = 'failed';
      this.onChange();
    }

    openDecoder() {
      if (this.decoder && this.decoder.state !== 'closed') return;
      this.placements = [];
      this.decoder = new AudioDecoder({
        output: (data) => this.decoded(data),
        error: (e) => {
          // A packet the decoder cannot take closes it: a fresh one takes the next.
          this.counts.decodeErrors++;
          this.lastError = e && e.message ? e.message : String(e);
          this.decoder = null;
          this.placements = [];
        },
      });
      this.decoder.configure({ codec: 'opus', sampleRate: RATE, numberOfChannels: 2 });
    }

    setMuted(m) {
      this.muted = !!m;
      this.applyGain();
      this.onChange();
    }

    setVolume(v) {
      this.volume = Math.min(1, Math.max(0, Number(v)));
      this.applyGain();
      this.onChange();
    }

    applyGain() {
      if (!this.gain) return;
      const g = this.muted ? 0 : this.volume * this.volume;  // a loudness-like curve
      this.gain.gain.setTargetAtTime(g, this.ctx.currentTime, 0.01);
    }

    // The host began a new stream: what the decoder and the playout hold of
    // the old one goes.
    restartStream() {
      this.placements = [];
      if (this.decoder && this.decoder.state !== 'closed') {
        try {
          this.decoder.reset();
          this.decoder.configure({ codec: 'opus', sampleRate: RATE, numberOfChannels: 2 });
        } catch (e) {
          this.decoder = null;
        }
      }
      if (!this.decoder) this.openDecoder();
      if (this.node) this.node.port.postMessage({ type: 'reset' });
    }

    // A new sound stream (before "audio-start", or the session ended).
    reset() {
      this.timeline.reset();
      this.placements = [];
      if (this.decoder && this.decoder.state !== 'closed') {
        try {
          this.decoder.reset();
          this.decoder.configure({ codec: 'opus', sampleRate: RATE, numberOfChannels: 2 });
        } catch (e) {
          this.decoder = null;
        }
      }
      if (this.node) this.node.port.postMessage({ type: 'reset' });
      this.worklet = null;
      this.sync = { extraMs: 0, holdMs: 0, gapMs: 0, audioMs: NaN, videoMs: NaN };
      if (this.node) this.node.port.postMessage({ type: 'extra', ms: 0 });
      this.onHold(0);
    }

    // A sound packet from either path.
    push(bytes) {
      this.counts.packets++;
      let p;
      try {
        p = parseAudioMessage(bytes);
      } catch (e) {
        this.counts.refused++;
        this.lastError = e.message;
        return;
      }
      if (!this.running) {
        this.counts.notRunning++;
        return;
      }
      if (!this.decoder) this.openDecoder();
      if (this.decoder.decodeQueueSize > MAX_DECODE_QUEUE) {
        this.counts.dropped++;
        return;
      }
      const restarts = this.timeline.restarts;
      const pos = this.timeline.place(p);
      if (this.timeline.restarts !== restarts) this.restartStream();
      if (pos === null) {
        this.counts.dropped++;
        return;
      }
      try {
        this.decoder.decode(new EncodedAudioChunk({ type: 'key', timestamp: Math.round(this.timeline.timeOf(pos)), data: p.opus }));
        this.placements.push({ pos, seq: p.seq });
      } catch (e) {
        this.counts.decodeErrors++;
        this.lastError = e.message;
      }
    }

    decoded(data) {
      try {
        const placed = this.placements.shift();
        if (placed === undefined || !this.node) return;
        const { pos } = placed;
        const n = data.numberOfFrames;
        const channels = [];
        let tail = 0;
        for (let c = 0; c < Math.min(2, data.numberOfChannels); c++) {
          const plane = new Float32Array(n);
          data.copyTo(plane, { planeIndex: c, format: 'f32-planar' });
          channels.push(plane);
          // The encoder's delay carries the sound before into the first
          // 312 samples of a silent packet: its end says.
          for (let i = n >> 1; i < n; i++) tail = Math.max(tail, Math.abs(plane[i]));
        }
        if (tail < QUIET_LEVEL) this.timeline.noteQuiet(placed.seq);
        this.counts.decoded++;
        // Benchmarks: how long after its capture each packet came out of the decoder.
        if (this.latencies) {
          this.latencies.push(this.now() - (this.timeline.timeOf(pos) - OPUS_DELAY_US) / 1000);
          if (this.latencies.length > 100000) this.latencies.shift();
        }
        this.node.port.postMessage({ type: 'chunk', pos, data: channels }, channels.map((c) => c.buffer));
      } finally {
        data.close();
      }
    }

    // The page's clock (ms since the epoch) when the frame the playout
    // renders at context time t is heard.
    heardAt(t) {
      const ts = this.ctx.getOutputTimestamp ? this.ctx.getOutputTimestamp() : null;
      if (ts && ts.performanceTime > 0) return performance.timeOrigin + ts.performanceTime + (t - ts.contextTime) * 1000;
      const lat = (this.ctx.outputLatency || 0) + (this.ctx.baseLatency || 0);
      return performance.timeOrigin + performance.now() + (t - this.ctx.currentTime + lat) * 1000;
    }

    fromWorklet(m) {
      if (!m) return;
      if (m.type === 'state') {
        this.worklet = m;
      } else if (m.type === 'onset' && this.timeline.anchorUs !== null) {
        this.onsets.push({ heardAt: this.heardAt(m.time), captureUs: this.timeline.timeOf(m.pos) - OPUS_DELAY_US });
        if (this.onsets.length > 100) this.onsets.shift();
      }
    }

    // The sound's delay now (ms from capture to hearing), from the
    // playout's latest position.
    get audioDelayMs() {
      const w = this.worklet;
      if (!w || !w.started || this.timeline.anchorUs === null || !this.ctx) return NaN;
      return this.heardAt(w.time) - (this.timeline.timeOf(w.pos) - OPUS_DELAY_US) / 1000;
    }

    // A picture left the decoder (decoder.js, before any hold): its capture
    // time and when (ms since the epoch). It is on the screen with the next
    // refresh: PAINT_MS later on average.
    videoShown(captureUs, atMs) {
      this.video.add(atMs + PAINT_MS - captureUs / 1000);
    }

    steerSync() {
      const audioMs = this.audioDelayMs;
      // Sound only steers while it plays; a silent host leaves it as it is.
      const playing = this.worklet && this.worklet.fillMs > 0;
      const videoMs = this.video.median;
      this.sync.audioMs = audioMs;
      this.sync.videoMs = videoMs;
      // No sound for a while: the picture waits for nothing.
      this.quietTicks = playing ? 0 : (this.quietTicks || 0) + 1;
      if (this.quietTicks >= RELEASE_HOLD_TICKS && this.sync.holdMs) {
        this.sync.holdMs = 0;
        this.onHold(0);
      }
      if (!playing || !Number.isFinite(audioMs) || !Number.isFinite(videoMs)) return;
      // The playout walks towards its target slowly: the delay it is on its
      // way to is what the rule compares (else it would ask again and again).
      const w = this.worklet;
      const headingMs = audioMs - (w.lowMs - w.targetMs);
      const next = syncRule({ videoMs, audioMs: headingMs, extraMs: this.sync.extraMs, holdMs: this.sync.holdMs });
      this.sync.gapMs = next.gapMs;
      if (next.extraMs !== this.sync.extraMs) {
        this.sync.extraMs = next.extraMs;
        this.node.port.postMessage({ type: 'extra', ms: next.extraMs });
      }
      if (next.holdMs !== this.sync.holdMs) {
        this.sync.holdMs = next.holdMs;
        this.onHold(next.holdMs);
      }
    }

    // Onset reports from the playout (benchmarks and tests).
    probe(on) {
      this.probing = !!on;
      if (this.node) this.node.port.postMessage({ type: 'probe', on: this.probing });
    }
  }

  // ---- the microphone (browser only) ---------------------------------------

  const MIC_BITRATE = 32000;
  const MIC_FRAME_US = 20000;

  // The viewer's microphone, for this session only. start() (a click) asks
  // the host ("mic-start"); once it says "on", the browser's microphone is
  // opened, encoded to Opus and sent, packet by packet, through sendPacket.
  // state: 'off', 'asking' (the host), 'opening' (the browser), 'on',
  // 'refused' (reason: the host's or the browser's words) or 'unsupported'.
  class Microphone {
    // player: the AudioPlayer (its context runs the capture); control(obj):
    // a control message to the host; sendPacket(bytes): a sound packet to
    // the host; onChange().
    constructor({ player, control, sendPacket, onChange }) {
      this.player = player;
      this.control = control;
      this.sendPacket = sendPacket;
      this.onChange = onChange || (() => {});
      this.state = typeof AudioEncoder === 'undefined' || !(root.navigator && navigator.mediaDevices) ? 'unsupported' : 'off';
      this.reason = '';
      this.stream = null;
      this.source = null;
      this.node = null;
      this.encoder = null;
      this.seq = 0;
      this.startUs = 0;
      this.frames = 0;
      this.counts = { blocks: 0, sent: 0, unsent: 0 };
    }

    set(state, reason = '') {
      this.state = state;
      this.reason = reason;
      this.onChange();
    }

    // The button: on when off, off when on or on its way.
    toggle() {
      if (this.state === 'unsupported') return;
      if (this.state === 'off' || this.state === 'refused') this.start();
      else this.stop(true);
    }

    start() {
      // The capture runs in the sound's context, which this click may start.
      this.player.start();
      if (!this.control({ type: 'mic-start' })) {
        this.set('refused', '호스트에 연결되어 있지 않습니다');
        return;
      }
      this.set('asking');
    }

    // The host's {"type":"mic"} answers.
    handleReply(msg) {
      switch (msg.state) {
        case 'on':
          if (this.state === 'asking') this.open();
          break;
        case 'refused':
          this.close();
          this.set('refused', typeof msg.reason === 'string' && msg.reason ? msg.reason : '호스트가 마이크를 받지 않습니다');
          break;
        case 'off':
          if (this.state !== 'refused') {
            this.close();
            this.set('off');
          }
          break;
        default:
          break;
      }
    }

    async open() {
      this.set('opening');
      let stream;
      try {
        await this.player.start();
        if (!this.player.ctx || this.player.state !== 'running') throw new Error('소리를 켤 수 없습니다');
        stream = await navigator.mediaDevices.getUserMedia({
          audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
        });
      } catch (e) {
        const denied = e && (e.name === 'NotAllowedError' || e.name === 'SecurityError');
        this.control({ type: 'mic-stop' });
        this.set('refused', denied ? '브라우저가 마이크 사용을 허락하지 않았습니다'
          : `마이크를 열 수 없습니다: ${e && e.message ? e.message : e}`);
        return;
      }
      if (this.state !== 'opening') {
        for (const t of stream.getTracks()) t.stop();
        return;
      }
      const ctx = this.player.ctx;
      this.stream = stream;
      this.seq = 0;
      this.frames = 0;
      this.startUs = 0;
      try {
        this.encoder = new AudioEncoder({
          output: (chunk) => this.encoded(chunk),
          error: (e) => {
            console.warn('microphone encoder:', e && e.message);
            this.stop(true);
          },
        });
        this.encoder.configure({
          codec: 'opus', sampleRate: ctx.sampleRate, numberOfChannels: 1, bitrate: MIC_BITRATE,
          opus: { frameDuration: MIC_FRAME_US, useinbandfec: true },
        });
        this.source = ctx.createMediaStreamSource(stream);
        this.node = new AudioWorkletNode(ctx, 'vormel-capture', { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1] });
        this.node.port.onmessage = (e) => this.block(e.data);
        this.source.connect(this.node);
        // Pulled by the output, which hears nothing from it.
        this.node.connect(ctx.destination);
      } catch (e) {
        this.control({ type: 'mic-stop' });
        this.close();
        this.set('refused', `마이크를 열 수 없습니다: ${e && e.message ? e.message : e}`);
        return;
      }
      // The track may end by itself (unplugged, the permission taken back).
      for (const t of stream.getAudioTracks()) t.addEventListener('ended', () => this.stop(true));
      this.set('on');
    }

    block(m) {
      if (!m || m.type !== 'block' || !this.encoder || this.encoder.state !== 'configured') return;
      const rate = this.player.ctx.sampleRate;
      if (!this.startUs) this.startUs = this.player.now() * 1000;
      const timestamp = Math.round(this.startUs + (this.frames * 1e6) / rate);
      this.frames += m.data.length;
      this.counts.blocks++;
      const data = new AudioData({ format: 'f32-planar', sampleRate: rate, numberOfFrames: m.data.length, numberOfChannels: 1, timestamp, data: m.data });
      try {
        this.encoder.encode(data);
      } finally {
        data.close();
      }
    }

    encoded(chunk) {
      if (this.state !== 'on') return;
      const samples = Math.round(((chunk.duration || MIC_FRAME_US) * RATE) / 1e6);
      if (!FRAME_SIZES.has(samples)) return;
      const opus = new Uint8Array(chunk.byteLength);
      chunk.copyTo(opus);
      if (opus.length > MAX_OPUS) return;
      this.seq = (this.seq + 1) >>> 0;
      const ok = this.sendPacket(buildAudioMessage({ captureUs: chunk.timestamp, seq: this.seq, samples, opus }));
      this.counts[ok ? 'sent' : 'unsent']++;
    }

    close() {
      if (this.source) this.source.disconnect();
      if (this.node) {
        this.node.port.onmessage = null;
        this.node.disconnect();
      }
      if (this.encoder && this.encoder.state !== 'closed') {
        try {
          this.encoder.close();
        } catch (e) {
          // closed
        }
      }
      if (this.stream) for (const t of this.stream.getTracks()) t.stop();
      this.source = this.node = this.encoder = this.stream = null;
    }

    // Off: tell: whether the host is told ("mic-stop"); the session's end
    // needs no telling.
    stop(tell) {
      const was = this.state;
      this.close();
      if (tell && (was === 'asking' || was === 'opening' || was === 'on')) this.control({ type: 'mic-stop' });
      if (this.state !== 'unsupported') this.set('off');
    }
  }

  const api = {
    parseAudioMessage, buildAudioMessage, opusPacketSamples, PacketTimeline, syncRule, DelayTrack, AudioPlayer, Microphone,
    SYNC_BOUND_MS, SYNC_DEADBAND_MS, MAX_EXTRA_MS, MAX_HOLD_MS, HEADER_LEN, MAX_OPUS, RATE,
  };
  root.vormelAudio = api;
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
