// H.264 decoding with WebCodecs onto the video canvas, and the cursor on top.
(function (root) {
  'use strict';

  const NAL_SLICE = 1;
  const NAL_IDR = 5;
  const NAL_SPS = 7;
  const NAL_PPS = 8;
  const CURSOR_PREDICT_MS = 400;
  // A decoder slower than the stream tells the host (takeReport: its queue
  // delay, decode rate and drops), which then sends fewer pictures; a short
  // backlog is decoded through, with no picture dropped. Only beyond
  // MAX_BACKLOG waiting pictures (1.5 s at 60 fps) are deltas dropped until
  // the next keyframe, which skips the stale pictures still queued.
  const MAX_BACKLOG = 90;
  const BACKLOG_ASK_MS = 1000;
  const KEY_RETRY_MS = 3000;
  const MAX_TRACKED = 600;  // submitted pictures whose output time is awaited
  const SKIP_QUEUED = 2;  // waiting pictures a keyframe skips when more wait
  const MAX_HELD_PICTURES = 12;  // decoded pictures waiting for their sound
  // Drops that say the decoder is behind (reported to the host), and so do
  // those while it waits for the keyframe a backlog asked for; pictures
  // dropped after a gap in the stream or a source switch say nothing of it.
  const BEHIND = new Set(['decoder backlog', 'stale behind a keyframe']);

  // Splits an Annex B access unit at its 3- and 4-byte start codes; returns
  // the NAL units (views into buf, without start codes).
  function splitAnnexB(buf) {
    const nals = [];
    const n = buf.length;
    let i = 0;
    let start = -1;
    while (i + 2 < n) {
      if (buf[i] === 0 && buf[i + 1] === 0 && buf[i + 2] === 1) {
        if (start >= 0) {
          let end = i;
          if (end > start && buf[end - 1] === 0) end--;  // the 4-byte form's leading zero
          if (end > start) nals.push(buf.subarray(start, end));
        }
        i += 3;
        start = i;
      } else {
        i++;
      }
    }
    if (start >= 0 && start < n) nals.push(buf.subarray(start, n));
    return nals;
  }

  function nalType(nal) {
    return nal.length ? nal[0] & 0x1f : -1;
  }

  function hex2(b) {
    return b.toString(16).padStart(2, '0');
  }

  function codecString(sps) {
    return 'avc1.' + hex2(sps[1]) + hex2(sps[2]) + hex2(sps[3]);
  }

  // AVCDecoderConfigurationRecord with one SPS and one PPS, 4-byte lengths.
  function avcConfigRecord(sps, pps) {
    const out = new Uint8Array(11 + sps.length + pps.length);
    out[0] = 1;
    out[1] = sps[1];
    out[2] = sps[2];
    out[3] = sps[3];
    out[4] = 0xff;
    out[5] = 0xe1;
    out[6] = sps.length >> 8;
    out[7] = sps.length & 0xff;
    out.set(sps, 8);
    let o = 8 + sps.length;
    out[o++] = 1;
    out[o++] = pps.length >> 8;
    out[o++] = pps.length & 0xff;
    out.set(pps, o);
    return out;
  }

  // Keeps the picture NAL units (types 1 to 5) as 4-byte length-prefixed units.
  function toLengthPrefixed(nals) {
    const keep = nals.filter((u) => {
      const t = nalType(u);
      return t >= NAL_SLICE && t <= NAL_IDR;
    });
    let size = 0;
    for (const u of keep) size += 4 + u.length;
    const out = new Uint8Array(size);
    let o = 0;
    for (const u of keep) {
      out[o] = u.length >>> 24;
      out[o + 1] = (u.length >>> 16) & 0xff;
      out[o + 2] = (u.length >>> 8) & 0xff;
      out[o + 3] = u.length & 0xff;
      out.set(u, o + 4);
      o += 4 + u.length;
    }
    return out;
  }

  function findParameterSets(nals) {
    let sps = null;
    let pps = null;
    for (const u of nals) {
      const t = nalType(u);
      if (t === NAL_SPS && !sps) sps = u;
      else if (t === NAL_PPS && !pps) pps = u;
    }
    return { sps, pps };
  }

  function drawArrow(ctx, x, y) {
    // 12 x 17 arrow, tip at (x, y).
    ctx.save();
    ctx.translate(Math.round(x) + 0.5, Math.round(y) + 0.5);
    ctx.beginPath();
    ctx.moveTo(0, 0);
    ctx.lineTo(0, 16);
    ctx.lineTo(4, 12);
    ctx.lineTo(7, 17);
    ctx.lineTo(9, 16);
    ctx.lineTo(6, 11);
    ctx.lineTo(11, 11);
    ctx.closePath();
    ctx.fillStyle = '#fff';
    ctx.fill();
    ctx.strokeStyle = '#000';
    ctx.lineWidth = 1;
    ctx.stroke();
    ctx.restore();
  }

  class H264Decoder {
    // now(): the clock in ms (tests give their own).
    constructor(canvas, { now } = {}) {
      this.now = now || (() => performance.now());
      this.canvas = canvas;
      this.ctx = canvas.getContext('2d', { alpha: false, desynchronized: true });
      this.decoder = null;
      this.width = 0;
      this.height = 0;
      this.configured = false;
      this.configuring = false;
      this.waitingKey = true;
      this.waitSince = this.now();  // when the current wait for a keyframe began
      this.pending = [];  // chunks held while the decoder is being configured
      this.generation = 0;
      this.cursor = null;  // host-reported {x, y}
      this.predicted = null;  // {x, y, until}
      this.stats = { received: 0, decoded: 0, dropped: 0, drawn: 0, errors: 0, resyncs: 0 };
      this.onFrameDrawn = null;  // hook: (stats) after each drawn frame
      this.onDrop = null;  // hook: (reason, isKey)
      // hook: () time to ask the host for a keyframe. The stream has no
      // periodic keyframes, so a decoder that waits asks: at once when it
      // fell behind (at most once a second), and again every KEY_RETRY_MS
      // (since the wait began or it last asked) for as long as the wait
      // lasts: the answer may have been dropped behind a new backlog, or a
      // source switch's keyframe may be slow on a slow link.
      this.onWantKeyframe = null;
      this.lastKeyAsk = -Infinity;  // set by whoever else asks, too
      this.lastKeyAt = -Infinity;  // when the last keyframe was handed to the decoder
      this.behindWait = false;  // the current wait for a keyframe began with a backlog
      this.trace = null;  // when an array: what happened to each frame, for diagnostics
      // Pictures in the decoder (timestamp -> {at, seq}), and the figures of
      // the current report window.
      this.inFlight = new Map();
      this.window = { since: this.now(), delaySum: 0, outputs: 0, dropped: 0 };
      this.lastSeq = 0;  // newest picture the decoder put out
      this.settleAt = null;  // the timestamp of the last picture held during set-up, until it is out
      // How long a decoded picture waits before it is drawn (the sync with
      // the sound sets it; 0: at once), the pictures waiting, and the hook
      // (captureUs, atMs) told of each picture as it leaves the decoder.
      this.holdMs = 0;
      this.held = [];
      this.heldTimer = null;
      this.onShown = null;
    }

    // Whether deltas are dropped until the next keyframe.
    get waitKey() {
      return this.waitingKey;
    }

    set waitKey(v) {
      if (v && !this.waitingKey) this.waitSince = this.now();
      if (!v) this.behindWait = false;
      this.waitingKey = v;
    }

    // An ask that a keyframe has answered since does not hold the next one
    // back: a second backlog right after a keyframe asks at once.
    wantKeyframe(minGapMs, since) {
      const t = this.now();
      if (!this.onWantKeyframe) return;
      const answered = this.lastKeyAt >= this.lastKeyAsk;
      if (!answered && t - Math.max(this.lastKeyAsk, since) < minGapMs) return;
      this.lastKeyAsk = t;
      this.onWantKeyframe();
    }

    note(event) {
      if (this.trace) this.trace.push(event);
    }

    // A new stream size ("config"): a fresh decoder that waits for a keyframe.
    configure(w, h) {
      this.note({ event: 'config', w, h });
      this.close();
      this.generation++;
      this.width = w;
      this.height = h;
      if (this.canvas.width !== w) this.canvas.width = w;
      if (this.canvas.height !== h) this.canvas.height = h;
      this.canvas.style.width = w + 'px';
      this.canvas.style.height = h + 'px';
      this.waitKey = true;
      this.behindWait = false;
      this.configured = false;
      this.configuring = false;
      this.pending = [];
      this.inFlight.clear();
      this.settleAt = null;
      if (typeof VideoDecoder === 'undefined') {
        console.error('WebCodecs VideoDecoder is not available');
        return;
      }
      const gen = this.generation;
      this.decoder = new VideoDecoder({
        output: (frame) => this.draw(frame, gen),
        error: (e) => {
          console.error('decoder error', e);
          this.stats.errors++;
          if (gen === this.generation) this.restartDecoder();
        },
      });
    }

    // After a decoder fault: same size, new decoder, wait for a keyframe.
    restartDecoder() {
      this.configure(this.width, this.height);
      this.wantKeyframe(BACKLOG_ASK_MS, -Infinity);
    }

    // After a source or preset change: drop frames until the next keyframe.
    requestResync() {
      this.waitKey = true;
      this.behindWait = false;
      this.waitSince = this.now();  // the switch's own keyframe is on its way
      this.stats.resyncs++;
      this.note({ event: 'resync' });
    }

    setCursor(x, y) {
      this.cursor = x === null ? null : { x, y };
    }

    predictCursor(x, y) {
      this.predicted = { x, y, until: performance.now() + CURSOR_PREDICT_MS };
    }

    drop(reason, isKey) {
      this.stats.dropped++;
      if (BEHIND.has(reason) || (this.behindWait && this.waitKey)) this.window.dropped++;
      this.note({ event: 'dropped', key: isKey, reason });
      if (this.onDrop) this.onDrop(reason, isKey);
    }

    // One access unit (Annex B) with its keyframe flag, timestamp (us) and
    // the host's sequence number.
    decode(payload, isKey, timestamp, seq = 0) {
      this.stats.received++;
      if (!this.decoder || this.decoder.state === 'closed') {
        this.drop('no decoder', isKey);
        return;
      }
      if (this.waitKey && !isKey) {
        this.drop('waiting for keyframe', isKey);
        this.wantKeyframe(KEY_RETRY_MS, this.waitSince);
        return;
      }
      const nals = splitAnnexB(payload);
      if (!this.configured) {
        if (this.configuring) {
          this.pending.push({ nals, isKey, timestamp, seq });
          return;
        }
        const { sps, pps } = findParameterSets(nals);
        if (!sps || !pps) {
          this.drop('keyframe without SPS/PPS', isKey);
          return;
        }
        this.waitKey = false;
        this.configuring = true;
        this.pending = [{ nals, isKey, timestamp, seq }];
        this.setup(sps, pps, this.generation);
        return;
      }
      if (!isKey && this.decoder.decodeQueueSize > MAX_BACKLOG) {
        this.waitKey = true;
        this.behindWait = true;
        this.drop('decoder backlog', isKey);
        this.wantKeyframe(BACKLOG_ASK_MS, -Infinity);
        return;
      }
      if (isKey && this.decoder.decodeQueueSize > SKIP_QUEUED) this.skipQueued();
      this.waitKey = false;
      this.submit(nals, isKey, timestamp, seq);
    }

    // A keyframe needs nothing before it: the pictures still waiting in the
    // decoder are dropped (a reset decoder is configured again at once).
    skipQueued() {
      if (!this.config || typeof this.decoder.reset !== 'function') return;
      const skipped = this.decoder.decodeQueueSize;
      try {
        this.decoder.reset();
        this.decoder.configure(this.config);
      } catch (e) {
        console.error('decoder reset failed', e);
        return;
      }
      // Handed to the decoder but never decoded.
      this.stats.decoded -= skipped;
      for (let i = 0; i < skipped; i++) this.drop('stale behind a keyframe', false);
      this.inFlight.clear();
      this.settleAt = null;
    }

    async setup(sps, pps, gen) {
      const base = {
        codec: codecString(sps),
        description: avcConfigRecord(sps, pps),
        codedWidth: this.width,
        codedHeight: this.height,
        optimizeForLatency: true,
      };
      let chosen = null;
      for (const hardwareAcceleration of ['prefer-hardware', 'prefer-software', 'no-preference']) {
        const cfg = Object.assign({}, base, { hardwareAcceleration });
        try {
          const r = await VideoDecoder.isConfigSupported(cfg);
          if (r.supported) {
            chosen = cfg;
            break;
          }
        } catch (e) {
          // try the next
        }
      }
      if (gen !== this.generation) return;
      this.configuring = false;
      if (!chosen) {
        console.error('no supported decoder configuration for', base.codec);
        this.pending = [];
        this.waitKey = true;
        return;
      }
      try {
        this.decoder.configure(chosen);
        this.configured = true;
        this.config = chosen;
      } catch (e) {
        console.error('decoder configure failed', e);
        this.pending = [];
        this.waitKey = true;
        return;
      }
      const held = this.pending;
      this.pending = [];
      for (const f of held) this.submit(f.nals, f.isKey, f.timestamp, f.seq);
      // The pictures held while the decoder was set up are a backlog of the
      // start alone: reports begin once they are out.
      if (held.length) this.settleAt = held[held.length - 1].timestamp;
    }

    submit(nals, isKey, timestamp, seq) {
      const data = toLengthPrefixed(nals);
      if (!data.length) {
        this.drop('no picture', isKey);
        return;
      }
      try {
        this.decoder.decode(new EncodedVideoChunk({ type: isKey ? 'key' : 'delta', timestamp, data }));
        if (this.inFlight.size >= MAX_TRACKED) this.inFlight.delete(this.inFlight.keys().next().value);
        this.inFlight.set(timestamp, { at: this.now(), seq });
        if (isKey) this.lastKeyAt = this.now();
        this.stats.decoded++;
        this.note({ event: 'decoded', key: isKey });
      } catch (e) {
        console.error('decode failed', e);
        this.stats.errors++;
        this.waitKey = true;
      }
    }

    get queueSize() {
      return this.decoder ? this.decoder.decodeQueueSize : 0;
    }

    // A picture came out of the decoder: how long it waited there.
    output(timestamp) {
      const f = this.inFlight.get(timestamp);
      if (!f) return;
      this.inFlight.delete(timestamp);
      this.lastSeq = f.seq;
      if (this.settleAt !== null) {
        if (timestamp === this.settleAt) {
          this.settleAt = null;
          this.window = { since: this.now(), delaySum: 0, outputs: 0, dropped: 0 };
        }
        return;
      }
      this.window.delaySum += this.now() - f.at;
      this.window.outputs++;
    }

    // The figures since the previous report, as a "video-stat" message for
    // the host's rate control: the mean time a picture waited in the decoder
    // ("queueMs"; while nothing comes out, the wait of the oldest one), the
    // pictures waiting now, the newest picture put out, the measurements,
    // the decode rate ("fps") and the pictures dropped. Null when there is
    // nothing to tell (nothing decoded, waiting or dropped).
    takeReport() {
      if (this.settleAt !== null) return null;
      const t = this.now();
      const w = this.window;
      this.window = { since: t, delaySum: 0, outputs: 0, dropped: 0 };
      const secs = (t - w.since) / 1000;
      let queueMs = w.outputs ? w.delaySum / w.outputs : 0;
      let samples = w.outputs;
      if (!samples && this.inFlight.size) {
        queueMs = t - this.inFlight.values().next().value.at;
        samples = 1;
      }
      if (!samples && !w.dropped) return null;
      return {
        type: 'video-stat',
        queueMs: Math.round(queueMs * 10) / 10,
        backlog: this.queueSize,
        lastSeq: this.lastSeq >>> 0,
        samples,
        fps: secs > 0 ? Math.round((w.outputs / secs) * 10) / 10 : 0,
        dropped: w.dropped,
      };
    }

    // A picture out of the decoder: drawn now, or after holdMs (the sound
    // plays later than the picture would show; see audio.js), in order.
    draw(frame, gen) {
      if (gen === this.generation) {
        this.output(frame.timestamp);
        if (this.onShown) this.onShown(frame.timestamp, this.now());
      }
      if (gen !== this.generation || (this.holdMs <= 0 && !this.held.length)) {
        this.paint(frame, gen);
        return;
      }
      this.held.push({ frame, gen, due: this.now() + this.holdMs });
      // The decoder hands out a few pictures at most before they are closed.
      while (this.held.length > MAX_HELD_PICTURES) {
        const h = this.held.shift();
        this.paint(h.frame, h.gen);
      }
      this.pumpHeld();
    }

    pumpHeld() {
      clearTimeout(this.heldTimer);
      this.heldTimer = null;
      while (this.held.length && this.held[0].due <= this.now()) {
        const h = this.held.shift();
        this.paint(h.frame, h.gen);
      }
      if (this.held.length) this.heldTimer = setTimeout(() => this.pumpHeld(), Math.max(0, this.held[0].due - this.now()));
    }

    dropHeld() {
      clearTimeout(this.heldTimer);
      this.heldTimer = null;
      for (const h of this.held) h.frame.close();
      this.held = [];
    }

    paint(frame, gen) {
      try {
        if (gen === this.generation) {
          this.ctx.drawImage(frame, 0, 0, this.width, this.height);
          const now = performance.now();
          if (this.predicted && this.predicted.until > now) drawArrow(this.ctx, this.predicted.x, this.predicted.y);
          else if (this.cursor) drawArrow(this.ctx, this.cursor.x, this.cursor.y);
          this.stats.drawn++;
        }
      } finally {
        frame.close();
      }
      if (this.onFrameDrawn) this.onFrameDrawn(this.stats);
    }

    close() {
      this.dropHeld();
      if (this.decoder && this.decoder.state !== 'closed') {
        try {
          this.decoder.close();
        } catch (e) {
          // already closed
        }
      }
      this.decoder = null;
      this.configured = false;
    }
  }

  const api = { H264Decoder, splitAnnexB, nalType, codecString, avcConfigRecord, toLengthPrefixed, findParameterSets };
  root.H264Decoder = H264Decoder;
  root.vormelH264 = api;
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
