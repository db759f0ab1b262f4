// The optional WebRTC video path: an unordered, unreliable data channel
// "video" that carries the same framed pictures as the WebSocket, and
// beside it "audio" (unordered, never sent again: a late sound packet is
// worthless) for the host's sound. A host that closes "audio" leaves sound
// on the WebSocket and the pictures on "video". The offer
// is sent whole (no trickle) after ICE gathering ends or 3 s pass; a host
// that never answers leaves the WebSocket as the only video path.
//
// FrameSequencer puts the pictures of both paths back in sequence order.
// A P-frame is only decoded after every picture since its keyframe: on a
// gap the later pictures wait while the missing ones are asked for again on
// the channel ("frame-nack"); without a channel, or when they do not come
// within GIVE_UP_MS, the waiting pictures are dropped and a keyframe asked
// for. So no picture is ever decoded against a reference it lacks.
(function (root) {
  'use strict';

  const GATHER_WAIT_MS = 3000;

  // STUN servers: the relay's STUN service and a public one. Both names are
  // settings (localStorage "vormel.stunRelay" / "vormel.stunPublic") with
  // these defaults; an empty setting leaves that server out.
  const DEFAULT_STUN_RELAY = 'relay.vormel.app';
  const DEFAULT_STUN_PUBLIC = 'stun.l.google.com';

  function setting(key, fallback) {
    try {
      const v = root.localStorage ? root.localStorage.getItem(key) : null;
      return v === null ? fallback : v;
    } catch (e) {
      return fallback;
    }
  }

  // The relay's ICE configuration of an "ice" message as RTCPeerConnection
  // servers; null when it names no URL.
  function iceServersFrom(msg) {
    if (!msg || !Array.isArray(msg.urls)) return null;
    const urls = msg.urls.filter((u) => typeof u === 'string' && u);
    if (!urls.length) return null;
    const server = { urls };
    if (typeof msg.username === 'string' && msg.username) server.username = msg.username;
    if (typeof msg.credential === 'string' && msg.credential) server.credential = msg.credential;
    return [server];
  }

  const NACK_REPEAT_MS = 120;  // a nack or its answer may be lost too
  const GIVE_UP_MS = 3000;  // longer than a keyframe over a slow WebSocket
  const MAX_HELD = 240;  // pictures held behind a gap
  const MAX_NACK_SEQS = 32;

  // a is before b in sequence order (32-bit wrap-around).
  function before(a, b) {
    return ((a - b) | 0) < 0;
  }

  class FrameSequencer {
    // deliver(frame): the next picture in order; nack(seqs): ask the channel
    // for pictures, false when there is none; askKeyframe(): ask the host
    // (over the session) for a keyframe. now() and schedule(fn, ms) are the
    // clock and the timer (tests give their own).
    constructor({ deliver, nack, askKeyframe, now, schedule }) {
      this.deliver = deliver;
      this.nack = nack;
      this.askKeyframe = askKeyframe;
      this.now = now || (() => performance.now());
      this.schedule = schedule || ((fn, ms) => setTimeout(fn, ms));
      this.next = null;  // the seq to deliver next; null: waiting for a keyframe
      this.held = new Map();  // seq -> frame, all after next
      this.gapSince = null;
      this.lastNack = -Infinity;
      this.timer = false;
      this.counts = { delivered: 0, nacked: 0, recovered: 0, gaveUp: 0 };
    }

    push(seq, isKey, frame) {
      seq >>>= 0;
      if (this.next !== null && before(seq, this.next)) return;  // late or twice
      if (isKey) {
        // A keyframe needs nothing before it.
        for (const s of this.held.keys()) if (before(s, seq)) this.held.delete(s);
        this.next = seq;
      }
      if (this.next === null) return;
      if (seq !== this.next) {
        this.held.set(seq, frame);
        if (this.held.size > MAX_HELD) return this.giveUp();
        if (this.gapSince === null) {
          this.gapSince = this.now();
          this.lastNack = -Infinity;
        }
        this.askMissing();
        this.arm();
        return;
      }
      const gap = this.gapSince !== null;
      this.emit(frame);
      while (this.held.has(this.next)) {
        const f = this.held.get(this.next);
        this.held.delete(this.next);
        this.emit(f);
      }
      if (!this.held.size) {
        if (gap) this.counts.recovered++;
        this.gapSince = null;
      } else {
        // Filled up to a later gap: that one is asked for now, with time of its own.
        this.gapSince = this.now();
        this.lastNack = -Infinity;
        this.askMissing();
        this.arm();
      }
    }

    emit(frame) {
      this.next = (this.next + 1) >>> 0;
      this.counts.delivered++;
      this.deliver(frame);
    }

    missing() {
      const out = [];
      let last = this.next;
      for (const s of this.held.keys()) if (before(last, s)) last = s;
      for (let s = this.next; before(s, last) && out.length < MAX_NACK_SEQS; s = (s + 1) >>> 0) {
        if (!this.held.has(s)) out.push(s);
      }
      return out;
    }

    askMissing() {
      const t = this.now();
      if (t - this.lastNack < NACK_REPEAT_MS) return;
      const seqs = this.missing();
      if (!seqs.length) return;
      if (!this.nack(seqs)) return this.giveUp();
      this.lastNack = t;
      this.counts.nacked += seqs.length;
    }

    arm() {
      if (this.timer || this.gapSince === null) return;
      this.timer = true;
      const left = GIVE_UP_MS - (this.now() - this.gapSince);
      this.schedule(() => this.tick(), Math.max(0, Math.min(NACK_REPEAT_MS, left)));
    }

    // While a gap lasts: ask again, and in the end give up.
    tick() {
      this.timer = false;
      if (this.gapSince === null) return;
      if (this.now() - this.gapSince >= GIVE_UP_MS) return this.giveUp();
      this.askMissing();
      this.arm();
    }

    // A new session numbers its pictures from 1 again.
    reset() {
      this.held.clear();
      this.next = null;
      this.gapSince = null;
    }

    giveUp() {
      this.held.clear();
      this.next = null;
      this.gapSince = null;
      this.counts.gaveUp++;
      this.askKeyframe();
    }
  }

  function stunServers() {
    const out = [];
    const relay = setting('vormel.stunRelay', DEFAULT_STUN_RELAY);
    const pub = setting('vormel.stunPublic', DEFAULT_STUN_PUBLIC);
    if (relay) out.push({ urls: 'stun:' + relay + ':3478' });
    if (pub) out.push({ urls: 'stun:' + pub + ':19302' });
    return out;
  }

  class RTCVideoChannel {
    // send(obj): control message to the host; onFrame(ArrayBuffer): a video
    // frame; iceServers: the relay's ICE servers (an "ice" message), else
    // the STUN servers; onAudio(ArrayBuffer): a sound packet.
    constructor(send, onFrame, iceServers, onAudio) {
      this.send = send;
      this.onFrame = onFrame;
      this.onAudio = onAudio || (() => {});
      this.iceServers = iceServers || null;
      this.pc = null;
      this.dc = null;
      this.audio = null;  // the "audio" channel
      this.audioPackets = 0;  // sound packets that came over it
      this.closed = false;
      this.state = 'new';  // new, offered, answered, open, closed, failed
      this.frames = 0;  // video frames that came over the channel
    }

    async start() {
      if (typeof RTCPeerConnection === 'undefined') {
        this.state = 'failed';
        return;
      }
      try {
        this.pc = new RTCPeerConnection({ iceServers: this.iceServers || stunServers() });
        this.dc = this.pc.createDataChannel('video', { ordered: false, maxRetransmits: 0 });
        this.dc.binaryType = 'arraybuffer';
        this.dc.onopen = () => (this.state = 'open');
        this.dc.onclose = () => {
          if (!this.closed) this.state = 'closed';
        };
        this.dc.onmessage = (e) => {
          if (this.closed) return;
          this.frames++;
          this.onFrame(e.data);
        };
        this.audio = this.pc.createDataChannel('audio', { ordered: false, maxRetransmits: 0 });
        this.audio.binaryType = 'arraybuffer';
        this.audio.onmessage = (e) => {
          if (this.closed || !(e.data instanceof ArrayBuffer)) return;
          this.audioPackets++;
          this.onAudio(e.data);
        };
        const offer = await this.pc.createOffer();
        await this.pc.setLocalDescription(offer);
        await this.gathered();
        if (this.closed) return;
        this.send({ type: 'rtc-offer', sdp: this.pc.localDescription.sdp });
        this.state = 'offered';
      } catch (e) {
        console.warn('RTC: offer failed', e);
        this.state = 'failed';
      }
    }

    gathered() {
      const pc = this.pc;
      if (pc.iceGatheringState === 'complete') return Promise.resolve();
      return new Promise((resolve) => {
        const timer = setTimeout(done, GATHER_WAIT_MS);
        function done() {
          clearTimeout(timer);
          pc.removeEventListener('icegatheringstatechange', check);
          resolve();
        }
        function check() {
          if (pc.iceGatheringState === 'complete') done();
        }
        pc.addEventListener('icegatheringstatechange', check);
      });
    }

    async handleAnswer(sdp) {
      if (!this.pc || this.closed || typeof sdp !== 'string') return;
      try {
        await this.pc.setRemoteDescription({ type: 'answer', sdp });
        this.state = 'answered';
      } catch (e) {
        console.warn('RTC: bad answer', e);
      }
    }

    get isOpen() {
      return !!this.dc && this.dc.readyState === 'open';
    }

    get audioOpen() {
      return !!this.audio && this.audio.readyState === 'open';
    }

    // Asks the host to send these pictures again; false without an open channel.
    nack(seqs) {
      if (!this.isOpen) return false;
      try {
        this.dc.send(JSON.stringify({ type: 'frame-nack', seqs }));
        return true;
      } catch (e) {
        return false;
      }
    }

    close() {
      this.closed = true;
      this.state = 'closed';
      try {
        if (this.audio) this.audio.close();
        if (this.dc) this.dc.close();
        if (this.pc) this.pc.close();
      } catch (e) {
        // already closed
      }
      this.audio = null;
      this.dc = null;
      this.pc = null;
    }
  }

  const api = { RTCVideoChannel, FrameSequencer, iceServersFrom, stunServers, DEFAULT_STUN_RELAY, DEFAULT_STUN_PUBLIC };
  root.RTCVideoChannel = RTCVideoChannel;
  root.FrameSequencer = FrameSequencer;
  root.rtcIceServersFrom = iceServersFrom;
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
