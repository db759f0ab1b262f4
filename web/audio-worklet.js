// The sound's playout and the microphone's capture, run on the audio thread
// (this file is an AudioWorklet module; node's tests load JitterBuffer from
// it as they load the other modules).
//
// JitterBuffer keeps the decoded sound on the host's timeline: each packet
// is written at its place (samples at 48 kHz since the stream's anchor, which
// audio.js works out from the capture time and the sequence number), and
// the playout position `readPos` walks that timeline a little behind the
// newest packet. What was never written plays as silence: a lost packet, and
// the gaps a silent host leaves (it sends nothing then).
//
// The margin of a packet is how far ahead of the playout it arrived. The
// buffer steers the lowest recent margin (`low`: follows a smaller margin at
// once, rises slowly) towards its target (`targetMs`: a small base, the
// jitter pad, and the extra delay that keeps sound in step with the
// picture) by playing a little faster or slower (at most MAX_SKEW, a pitch
// change nobody hears), which also absorbs the drift between the host's
// sound clock and this one. Jumps happen only where they are not heard:
//   start      the first packet plays `targetMs` from now;
//   resume     a packet after a gap (the buffer had run dry: silence) whose
//              margin is off target moves the playout to the target;
//   underrun   a packet arrives after its time (by at most MAX_LATE_MS) while
//              the buffer is dry: the playout steps back so that it plays
//              whole (the silence grows a little), and the jitter pad grows
//              by the lateness;
//   late       a packet after its time behind packets already buffered, or
//              later than MAX_LATE_MS, is dropped;
//   overrun    more is buffered than the target allows by OVERRUN_MS (a
//              burst after a stall): the playout skips ahead with a short
//              crossfade;
//   reanchor   a packet far outside the buffer (a new stream, a clock step):
//              the buffer starts again at it.
// The jitter pad shrinks again after a quiet while without underruns.
(function (root) {
  'use strict';

  const RATE = 48000;  // the timeline's rate: Opus at 48 kHz
  const CAPACITY = 1 << 16;  // samples per channel in the ring (1.37 s)
  const BASE_MS = 6;  // the smallest margin aimed at
  const START_PAD_MS = 14;  // the jitter pad before anything is known
  const MAX_PAD_MS = 120;
  // An underrun adds its lateness (at most MAX_LATE_MS: a packet later than
  // that is dropped, since a stall is no jitter to wait for) and a step.
  const MAX_LATE_MS = 60;
  const PAD_STEP_MS = 2;
  const PAD_HOLD_S = 5;  // no shrinking this long after an underrun
  const PAD_DECAY_MS_PER_S = 2;
  const RELEASE_MS_PER_S = 3;  // how fast `low` rises to larger margins
  const GAIN_PER_MS = 0.0005;  // rate change per millisecond of error
  const MAX_SKEW = 0.005;  // at most 0.5 % faster or slower
  const RESUME_TOLERANCE_MS = 5;
  const OVERRUN_MS = 80;
  const MAX_AHEAD_MS = 1000;  // a packet further ahead starts the buffer again
  const XFADE = 96;  // samples of the crossfade of a skip (2 ms)
  const MAX_EXTRA_MS = 300;
  const ONSET_QUIET = 0.02;  // probe: below this is quiet
  const ONSET_LOUD = 0.1;  // and above this after QUIET_RUN quiet samples an onset
  const ONSET_QUIET_RUN = RATE / 20;

  const msToSamples = (ms) => (ms * RATE) / 1000;
  const samplesToMs = (n) => (n * 1000) / RATE;
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const ringIndex = (i) => i - Math.floor(i / CAPACITY) * CAPACITY;

  class JitterBuffer {
    // outRate: the output's sample rate; channels: the output's channels.
    constructor({ outRate = RATE, channels = 2 } = {}) {
      this.outRate = outRate;
      this.channels = channels;
      this.ring = [];
      for (let c = 0; c < channels; c++) this.ring.push(new Float32Array(CAPACITY));
      this.extraMs = 0;
      this.counts = { packets: 0, start: 0, resume: 0, underrun: 0, late: 0, overrun: 0, reanchor: 0, rendered: 0, silent: 0 };
      this.reset();
    }

    // A new stream: nothing buffered, the playout waits for a first packet.
    reset() {
      for (const r of this.ring) r.fill(0);
      this.started = false;
      this.readPos = 0;  // the timeline position of the next sample played
      this.endPos = 0;  // the end of the newest sample written
      this.clearMark = 0;  // the ring is zero before this (consumed)
      this.ratio = 1;  // timeline samples per output sample, relative to nominal
      this.low = 0;
      this.padMs = START_PAD_MS;
      this.clock = 0;  // output samples rendered since the reset
      this.lastPushAt = 0;
      this.lastUnderrunAt = -Infinity;
      this.padDecayAt = 0;
      this.fadeFrom = null;  // the old position while a skip crossfades
      this.fadeLeft = 0;
      this.onsetQuiet = 0;
    }

    get targetMs() {
      return BASE_MS + this.padMs + this.extraMs;
    }

    // Milliseconds of sound buffered ahead of the playout.
    get fillMs() {
      return this.started ? Math.max(0, samplesToMs(this.endPos - this.readPos)) : 0;
    }

    get dry() {
      return this.endPos <= this.readPos;
    }

    // The sync rule's extra delay.
    setExtra(ms) {
      this.extraMs = clamp(Number(ms) || 0, 0, MAX_EXTRA_MS);
    }

    // Output seconds since the reset (the buffer's own clock).
    get seconds() {
      return this.clock / this.outRate;
    }

    // One decoded packet: data holds a Float32Array per channel (a mono
    // packet plays on every channel), pos its first sample on the timeline.
    // Returns what the buffer decided: 'start', 'ok', 'resume', 'underrun',
    // 'late', 'overrun' or 'reanchor' (tests read it; the counts keep it).
    push(pos, data) {
      const n = data.length ? data[0].length : 0;
      if (!n || !Number.isFinite(pos)) return 'late';
      pos = Math.round(pos);
      this.counts.packets++;
      const now = this.seconds;
      const dt = Math.max(0, now - this.lastPushAt);
      this.lastPushAt = now;
      this.decayPad(now);
      const target = msToSamples(this.targetMs);
      let decision = 'ok';
      if (!this.started) {
        this.started = true;
        this.startAt(pos - target);
        decision = 'start';
      } else if (Math.abs(pos - this.readPos) > msToSamples(MAX_AHEAD_MS)) {
        this.startAt(pos - target);
        decision = 'reanchor';
      } else if (pos < this.readPos) {
        // Behind packets already buffered, or too late to wait for: dropped.
        if (!this.dry || samplesToMs(this.readPos - pos) > MAX_LATE_MS) {
          this.counts.late++;
          return 'late';
        }
        // Nothing plays right now: stepping back is silence, a little longer.
        const lateMs = samplesToMs(this.readPos - pos);
        this.lastUnderrunAt = now;
        this.padMs = clamp(this.padMs + lateMs + PAD_STEP_MS, 0, MAX_PAD_MS);
        this.moveTo(pos - msToSamples(this.targetMs), false);
        this.low = this.targetMs;
        decision = 'underrun';
      } else if (this.dry && Math.abs(samplesToMs(pos - this.readPos) - this.targetMs) > RESUME_TOLERANCE_MS) {
        this.moveTo(pos - target, false);
        this.low = this.targetMs;
        decision = 'resume';
      }
      if (decision !== 'ok') this.counts[decision]++;
      this.write(pos, data);
      const margin = samplesToMs(pos - this.readPos);
      if (decision === 'ok') this.low = Math.min(margin, this.low + RELEASE_MS_PER_S * dt);
      else this.low = margin;
      // Too much buffered: skip ahead (heard as a short crossfade).
      if (samplesToMs(this.endPos - this.readPos) > this.targetMs + samplesToMs(n) + OVERRUN_MS) {
        this.moveTo(this.endPos - n - msToSamples(this.targetMs), true);
        this.low = this.targetMs;
        this.counts.overrun++;
        decision = 'overrun';
      }
      this.steer();
      return decision;
    }

    // The rate that brings `low` to the target.
    steer() {
      const err = this.low - this.targetMs;
      this.ratio = 1 + clamp(err * GAIN_PER_MS, -MAX_SKEW, MAX_SKEW);
    }

    decayPad(now) {
      if (now - this.lastUnderrunAt < PAD_HOLD_S) return;
      const since = Math.max(this.lastUnderrunAt + PAD_HOLD_S, this.padDecayAt);
      const dec = (now - since) * PAD_DECAY_MS_PER_S;
      if (dec > 0) this.padMs = Math.max(0, this.padMs - dec);
      this.padDecayAt = now;
    }

    startAt(readPos) {
      for (const r of this.ring) r.fill(0);
      this.readPos = readPos;
      this.endPos = Math.floor(readPos);
      this.clearMark = Math.floor(readPos) - 2;
      this.fadeFrom = null;
      this.fadeLeft = 0;
      this.ratio = 1;
    }

    // Moves the playout to pos: with a crossfade from the old position, or
    // (from silence) without.
    moveTo(pos, fade) {
      if (fade) {
        this.fadeFrom = this.readPos;
        this.fadeLeft = XFADE;
      } else {
        this.fadeFrom = null;
        this.fadeLeft = 0;
      }
      if (pos < this.readPos) {
        // What lies between was consumed (zero) or is about to be written.
        this.zero(Math.floor(pos) - 2, Math.min(this.clearMark, Math.floor(pos) + CAPACITY));
        this.clearMark = Math.min(this.clearMark, Math.floor(pos) - 2);
      }
      this.readPos = pos;
      if (this.endPos < Math.floor(pos)) this.endPos = Math.floor(pos);
    }

    write(pos, data) {
      const n = data[0].length;
      const from = Math.max(pos, Math.floor(this.readPos) - 1, this.clearMark);
      const to = Math.min(pos + n, Math.floor(this.readPos) + CAPACITY - 4);
      if (to <= from) return;
      if (from > this.endPos) this.zero(this.endPos, from);
      for (let c = 0; c < this.channels; c++) {
        const src = data[Math.min(c, data.length - 1)];
        const ring = this.ring[c];
        for (let i = from; i < to; i++) ring[ringIndex(i)] = src[i - pos];
      }
      if (to > this.endPos) this.endPos = to;
    }

    zero(from, to) {
      if (to <= from) return;
      if (to - from >= CAPACITY) {
        for (const r of this.ring) r.fill(0);
        return;
      }
      for (const r of this.ring) {
        const a = ringIndex(from);
        const b = a + (to - from);
        if (b <= CAPACITY) r.fill(0, a, b);
        else {
          r.fill(0, a, CAPACITY);
          r.fill(0, 0, b - CAPACITY);
        }
      }
    }

    // 4-point cubic (Catmull-Rom) between the samples around p.
    sampleAt(ring, p) {
      const i = Math.floor(p);
      const t = p - i;
      const end = this.endPos;
      const y0 = i - 1 < end ? ring[ringIndex(i - 1)] : 0;
      const y1 = i < end ? ring[ringIndex(i)] : 0;
      const y2 = i + 1 < end ? ring[ringIndex(i + 1)] : 0;
      const y3 = i + 2 < end ? ring[ringIndex(i + 2)] : 0;
      return y1 + 0.5 * t * (y2 - y0 + t * (2 * y0 - 5 * y1 + 4 * y2 - y3 + t * (3 * (y1 - y2) + y3 - y0)));
    }

    // Fills outs (a Float32Array per channel) with the next frames; with
    // probe(frameIndex, pos) told of the first loud sample after a quiet
    // stretch (tests and benchmarks measure with it).
    render(outs, frames, probe) {
      const step = (RATE / this.outRate) * this.ratio;
      if (!this.started) {
        for (const o of outs) o.fill(0, 0, frames);
        this.clock += frames;
        this.counts.silent += frames;
        return;
      }
      let silent = 0;
      for (let k = 0; k < frames; k++) {
        const p = this.readPos;
        let loud = 0;
        for (let c = 0; c < outs.length; c++) {
          const ring = this.ring[Math.min(c, this.channels - 1)];
          let v = this.sampleAt(ring, p);
          if (this.fadeLeft > 0) {
            const w = this.fadeLeft / XFADE;
            v = v * (1 - w) + this.sampleAt(ring, this.fadeFrom) * w;
          }
          outs[c][k] = v;
          if (Math.abs(v) > loud) loud = Math.abs(v);
        }
        if (this.fadeLeft > 0) {
          this.fadeFrom += step;
          if (--this.fadeLeft === 0) this.fadeFrom = null;
        }
        if (p >= this.endPos) silent++;
        if (probe) {
          if (loud < ONSET_QUIET) this.onsetQuiet++;
          else {
            if (loud > ONSET_LOUD && this.onsetQuiet >= ONSET_QUIET_RUN) probe(k, p);
            if (loud > ONSET_LOUD) this.onsetQuiet = 0;
          }
        }
        this.readPos = p + step;
      }
      this.clock += frames;
      this.counts.rendered += frames;
      this.counts.silent += silent;
      // What has been played is cleared, so that a later gap plays silence.
      const behind = Math.floor(this.fadeFrom === null ? this.readPos : Math.min(this.readPos, this.fadeFrom)) - 2;
      if (behind > this.clearMark) {
        this.zero(this.clearMark, behind);
        this.clearMark = behind;
      }
    }

    // The figures the page reads.
    snapshot() {
      return {
        pos: this.readPos,
        started: this.started,
        lowMs: this.low,
        targetMs: this.targetMs,
        padMs: this.padMs,
        extraMs: this.extraMs,
        fillMs: this.fillMs,
        ratio: this.ratio,
        counts: Object.assign({}, this.counts),
      };
    }
  }

  const api = { JitterBuffer, RATE, BASE_MS, START_PAD_MS, MAX_SKEW, OVERRUN_MS, MAX_PAD_MS, MAX_LATE_MS, CAPACITY };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;

  // ---- the audio thread's processors ----------------------------------------
  if (typeof registerProcessor !== 'function') return;

  const STATE_EVERY_S = 0.1;

  // Plays the jitter buffer. Messages in: {type: 'chunk', pos, data}
  // (data: a Float32Array per channel), {type: 'reset'}, {type: 'extra', ms},
  // {type: 'probe', on}. Out, every 100 ms: {type: 'state', time, ...the
  // buffer's snapshot} where time is the context time of the next frame at
  // pos; with the probe on, {type: 'onset', time, pos} for a loud sample after
  // a quiet stretch.
  class PlayoutProcessor extends AudioWorkletProcessor {
    constructor() {
      super();
      this.buffer = new JitterBuffer({ outRate: sampleRate, channels: 2 });
      this.probing = false;
      this.nextState = 0;
      this.port.onmessage = (e) => this.message(e.data);
    }

    message(m) {
      if (!m || typeof m !== 'object') return;
      switch (m.type) {
        case 'chunk':
          if (Array.isArray(m.data) && m.data.every((d) => d instanceof Float32Array)) this.buffer.push(m.pos, m.data);
          break;
        case 'reset':
          this.buffer.reset();
          break;
        case 'extra':
          this.buffer.setExtra(m.ms);
          break;
        case 'probe':
          this.probing = !!m.on;
          break;
        default:
          break;
      }
    }

    process(inputs, outputs) {
      const out = outputs[0];
      if (!out || !out.length) return true;
      const frames = out[0].length;
      const t0 = currentTime;
      if (t0 >= this.nextState) {
        this.nextState = t0 + STATE_EVERY_S;
        this.port.postMessage(Object.assign({ type: 'state', time: t0 }, this.buffer.snapshot()));
      }
      const probe = this.probing
        ? (k, pos) => this.port.postMessage({ type: 'onset', time: t0 + k / sampleRate, pos })
        : null;
      this.buffer.render(out, frames, probe);
      return true;
    }
  }
  registerProcessor('vormel-playout', PlayoutProcessor);

  // The microphone: its first channel in blocks of BLOCK samples, posted as
  // {type: 'block', data: Float32Array, time} (time: the context time of the
  // block's first sample).
  const BLOCK = 480;
  class CaptureProcessor extends AudioWorkletProcessor {
    constructor() {
      super();
      this.block = new Float32Array(BLOCK);
      this.fill = 0;
      this.blockTime = 0;
    }

    process(inputs) {
      const input = inputs[0];
      const ch = input && input[0];
      if (!ch) return true;
      for (let i = 0; i < ch.length; i++) {
        if (this.fill === 0) this.blockTime = currentTime + i / sampleRate;
        this.block[this.fill++] = ch[i];
        if (this.fill === BLOCK) {
          this.port.postMessage({ type: 'block', data: this.block, time: this.blockTime }, [this.block.buffer]);
          this.block = new Float32Array(BLOCK);
          this.fill = 0;
        }
      }
      return true;
    }
  }
  registerProcessor('vormel-capture', CaptureProcessor);
})(typeof globalThis !== 'undefined' ? globalThis : this);
