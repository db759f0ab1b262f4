// The page's connection to its host: one WebSocket at a time, the handshake
// on it, the encrypted channel once live, the WebRTC video path beside a
// live channel, and the attempts that follow a loss.
//
// The phase is the whole state:
//   connecting    a socket is opening
//   handshaking   the socket is open: the password is asked for (unless
//                 known), the handshake messages go back and forth
//   live          the channel is up; messages go both ways
//   reconnecting  no socket; the next attempt is scheduled
//   replaced      another viewer took the session: no attempt until connect()
//   closed        no attempt until connect() (not started yet, or the
//                 password prompt was cancelled)
// A socket ends only through end(), which lets go of its handlers, closes
// it, the channel and the video path with it, and enters the next phase.
// Every event checks that its socket is still the current one, so nothing
// from an ended socket (a late message, a finished key derivation) acts.
//
// `status` is what the user is told: 'live', 'replaced', 'cancelled', or
// while attempts run what went wrong last: 'connecting' (nothing yet),
// 'reconnecting' (the live connection was lost at frozenAt),
// 'unreachable' (a socket never opened), 'wrong-password' (with reason),
// or 'throttled': after wrong passwords in a row, message 1 is out and the
// host has not answered yet (it delays answers to a source that keeps
// failing; hostWaitUntil is when it should answer). It keeps that until the
// connection is live again or the user asks anew.
//
// Fields are read by the page (and its tests); only this class writes them.
(function (root) {
  'use strict';

  const RECONNECT_MS = 2000;
  // The host answers a source no earlier than this long after its n-th
  // failed authentication in a row (its default throttle: 0.5 s doubling,
  // at most 30 s).
  const THROTTLE_BASE_MS = 500;
  const THROTTLE_MAX_MS = 30000;
  function throttleDelayMs(failures) {
    if (failures <= 0) return 0;
    return Math.min(THROTTLE_MAX_MS, THROTTLE_BASE_MS * 2 ** Math.min(failures - 1, 16));
  }

  class Connection {
    // url: the WebSocket's address; WebSocket: its constructor; crypto:
    // startHandshake(password, version), PLAIN_TEXT and PLAIN_AUDIO (crypto.js);
    // askPassword(rejected): resolves to the password typed, or null when
    // the user cancelled (rejected: the last one typed was wrong);
    // onLive(): the channel is up, before any message arrives on it;
    // onMessage(msg): a control message this class does not handle;
    // onVideo(bytes): a video frame that came over the WebSocket;
    // onAudio(bytes): a sound packet that came over the WebSocket;
    // videoPath(ice): starts the WebRTC video path (ice: the relay's "ice"
    // message or null) and returns it (close(), handleAnswer(sdp));
    // relay: the page goes through a relay, whose first message may be
    // "ice", so the video path waits for it; onChange(): phase or status
    // changed. now(), schedule(fn, ms) and cancel(timer) are the clock and
    // the timer (tests give their own).
    constructor(opts) {
      this.url = opts.url;
      this.WebSocket = opts.WebSocket;
      this.crypto = opts.crypto;
      this.askPassword = opts.askPassword;
      this.onLive = opts.onLive || (() => {});
      this.onMessage = opts.onMessage || (() => {});
      this.onVideo = opts.onVideo || (() => {});
      this.onAudio = opts.onAudio || (() => {});
      this.videoPath = opts.videoPath || (() => null);
      this.relay = !!opts.relay;
      this.onChange = opts.onChange || (() => {});
      this.now = opts.now || (() => Date.now());
      this.schedule = opts.schedule || ((fn, ms) => setTimeout(fn, ms));
      this.cancel = opts.cancel || ((t) => clearTimeout(t));

      this.phase = 'closed';
      // What went wrong last while not live: null, 'lost', 'unreachable' or
      // 'wrong-password' (reason: the handshake's error).
      this.setback = null;
      this.reason = '';
      this.frozenAt = 0;  // when the live connection was lost; 0 once live
      // The password, kept only in this page's memory (undefined until
      // asked; an empty string is a valid answer).
      this.password = undefined;
      this.passwordRejected = false;  // the last password typed was wrong
      // Wrong passwords in a row on this page, and when the last was told.
      this.failures = 0;
      this.failedAt = 0;
      // Whether the host ever answered a version 2 message 1: one that then
      // closes an attempt unanswered is turning it away, not refusing the
      // version.
      this.v2Answered = false;
      // Handshake version: 2 until a host ends a version 2 attempt without
      // any answer (it speaks only version 1), then 1 for this page.
      this.handshakeVersion = 2;
      this.reconnectTimer = null;
      this.counts = { connects: 0, handshakeFailures: 0 };

      // The current socket and what belongs to it.
      this.ws = null;
      this.hs = null;  // the handshake, once message 1 is made
      this.usedPassword = undefined;  // the password this socket's handshake uses
      this.answered = false;  // the host sent anything on this socket
      this.sentAt = 0;  // when this socket's message 1 went out (0: not yet)
      this.inbox = null;  // this socket's messages, handled strictly in order
      this.channel = null;  // live only
      this.rtc = null;  // the video path, live only
      this.waitsIce = false;  // the video path waits for the relay's first message
    }

    get status() {
      switch (this.phase) {
        case 'live': return 'live';
        case 'replaced': return 'replaced';
        case 'closed': return 'cancelled';
        default: break;
      }
      if (this.phase === 'handshaking' && this.sentAt && !this.answered && this.failures > 0) return 'throttled';
      switch (this.setback) {
        case 'lost': return 'reconnecting';
        case 'unreachable': return 'unreachable';
        case 'wrong-password': return 'wrong-password';
        default: return 'connecting';
      }
    }

    // When the host should answer the next attempt, after the wrong
    // passwords in a row (0 when none): an estimate from this page's own
    // failures, which the host counts with those of its address.
    get hostWaitUntil() {
      return this.failures ? this.failedAt + throttleDelayMs(this.failures) : 0;
    }

    // A socket still opening or handshaking.
    get attempt() {
      return this.phase === 'connecting' || this.phase === 'handshaking' ? this.ws : null;
    }

    get live() {
      return this.phase === 'live' && this.ws.readyState === this.WebSocket.OPEN;
    }

    // Sends a control message on the live channel; false when not live or
    // when sending failed.
    send(obj) {
      if (!this.live) return false;
      try {
        this.ws.send(this.channel.sealText(obj));
        return true;
      } catch (e) {
        console.error('send failed', e);
        return false;
      }
    }

    // Sends a sound packet (the microphone's) on the live channel; false
    // when not live or when sending failed.
    sendAudio(bytes) {
      if (!this.live) return false;
      try {
        this.ws.send(this.channel.seal(this.crypto.PLAIN_AUDIO, bytes));
        return true;
      } catch (e) {
        console.error('send failed', e);
        return false;
      }
    }

    // Connects now with the password already known: the page's start, and
    // the user asking (a live connection is dropped first). An attempt
    // already running is kept.
    connect() {
      const keepWrongPassword = this.status === 'wrong-password' || this.status === 'throttled';
      const attempting = this.attempt !== null;
      if (!attempting) this.end('closed');
      if (!keepWrongPassword) this.setback = this.frozenAt ? 'lost' : null;
      if (attempting) this.onChange();
      else this.open();
    }

    // The next attempt, scheduled, runs now (the page is shown again).
    retryNow() {
      if (this.phase === 'reconnecting') this.open();
    }

    open() {
      this.cancel(this.reconnectTimer);
      this.reconnectTimer = null;
      let ws;
      try {
        ws = new this.WebSocket(this.url);
      } catch (e) {
        console.error('WebSocket failed', e);
        this.end('reconnecting');
        this.onChange();
        return;
      }
      ws.binaryType = 'arraybuffer';
      this.ws = ws;
      this.hs = null;
      this.usedPassword = undefined;
      this.answered = false;
      this.sentAt = 0;
      // The handshake's end awaits WebCrypto, and the host's first encrypted
      // message may arrive meanwhile: it waits for the channel instead of
      // being taken for message 2.
      this.inbox = Promise.resolve();
      ws.onopen = () => this.opened(ws);
      ws.onmessage = (e) => {
        this.answered = true;
        this.inbox = this.inbox.then(() => this.receive(ws, e.data))
          .catch((err) => console.warn('receive:', err && err.message));
      };
      ws.onerror = () => {};
      ws.onclose = () => this.closed(ws);
      this.phase = 'connecting';
      this.onChange();
    }

    // The one teardown: the current socket (if any) lets go and is closed,
    // the channel and video path with it; a lost live connection freezes
    // the picture; then `phase`, scheduling the next attempt for
    // 'reconnecting'. The caller calls onChange (or open) afterwards.
    end(phase) {
      const ws = this.ws;
      if (ws) {
        ws.onopen = ws.onmessage = ws.onerror = ws.onclose = null;
        try {
          ws.close();
        } catch (e) {
          // closing
        }
      }
      if (this.phase === 'live') {
        this.frozenAt = this.now();
        this.setback = 'lost';
      }
      if (this.rtc) this.rtc.close();
      this.ws = this.hs = this.channel = this.rtc = this.inbox = null;
      this.waitsIce = false;
      this.cancel(this.reconnectTimer);
      this.reconnectTimer = null;
      this.phase = phase;
      if (phase === 'reconnecting') {
        this.reconnectTimer = this.schedule(() => {
          this.reconnectTimer = null;
          this.open();
        }, RECONNECT_MS);
      }
    }

    async opened(ws) {
      if (ws !== this.ws) return;
      this.phase = 'handshaking';
      this.onChange();
      try {
        if (this.password === undefined) {
          const answer = await this.askPassword(this.passwordRejected);
          // The answer is the user's, whichever socket asked: after a
          // cancel no attempt runs until asked.
          if (answer === null) {
            this.end('closed');
            this.onChange();
            return;
          }
          this.password = answer;
          if (ws !== this.ws) return;
        }
        this.usedPassword = this.password;
        const hs = await this.crypto.startHandshake(this.password, this.handshakeVersion);
        if (ws !== this.ws) return;
        this.hs = hs;
        if (ws.readyState === this.WebSocket.OPEN) {
          ws.send(hs.message1);
          this.sentAt = this.now();
          if (this.failures > 0) this.onChange();
        }
      } catch (e) {
        this.handshakeFailed(ws, e);
      }
    }

    handshakeFailed(ws, err) {
      if (ws !== this.ws) return;
      const why = err && err.message ? err.message : String(err);
      console.warn('handshake failed:', err && err.message ? err.message : err);
      this.counts.handshakeFailures++;
      // Only a remembered password that was really used is forgotten.
      if (this.password === this.usedPassword) this.password = undefined;
      if (/mismatch|password/i.test(why)) {
        this.passwordRejected = true;
        this.setback = 'wrong-password';
        this.reason = why;
        this.failures++;
        this.failedAt = this.now();
      }
      this.end('reconnecting');
      this.onChange();
    }

    async receive(ws, data) {
      if (ws !== this.ws) return;
      if (this.phase !== 'live') {
        const hs = this.hs;
        if (!hs) return;
        if (hs.version === 2) this.v2Answered = true;
        let channel;
        try {
          channel = await hs.finish(data);
          if (ws !== this.ws) return;
          // Version 2: the key confirmation proves the password to the host.
          if (hs.message3) ws.send(hs.message3);
        } catch (err) {
          this.handshakeFailed(ws, err);
          return;
        }
        this.becomeLive(channel);
        return;
      }
      let msg;
      try {
        msg = this.channel.open(data);
      } catch (err) {
        console.warn('channel:', err.message);
        this.end('reconnecting');
        this.onChange();
        return;
      }
      if (msg.type === this.crypto.PLAIN_TEXT) this.text(msg.data);
      else if (msg.type === this.crypto.PLAIN_AUDIO) this.onAudio(msg.data);
      else this.onVideo(msg.data);
    }

    becomeLive(channel) {
      this.channel = channel;
      this.phase = 'live';
      this.setback = null;
      this.reason = '';
      this.frozenAt = 0;
      this.passwordRejected = false;
      this.failures = 0;
      this.failedAt = 0;
      this.counts.connects++;
      this.onLive();
      // A relay session first hears the relay's ICE servers ("ice", sent
      // before anything else when the relay has any).
      if (this.relay) this.waitsIce = true;
      else this.startVideoPath(null);
      this.onChange();
    }

    startVideoPath(ice) {
      if (this.rtc) this.rtc.close();
      this.rtc = this.videoPath(ice);
    }

    text(bytes) {
      let msg;
      try {
        msg = JSON.parse(new TextDecoder().decode(bytes));
      } catch (e) {
        return;
      }
      if (!msg || typeof msg.type !== 'string') return;
      if (this.waitsIce) {
        this.waitsIce = false;
        this.startVideoPath(msg.type === 'ice' ? msg : null);
      }
      switch (msg.type) {
        case 'rtc-answer':
          if (this.rtc) this.rtc.handleAnswer(msg.sdp);
          break;
        case 'session-replaced':
          // Another viewer took over: coming back by ourselves would only
          // throw it out in turn.
          this.end('replaced');
          this.onChange();
          break;
        default:
          this.onMessage(msg);
          break;
      }
    }

    // The socket closed by the host or the network.
    closed(ws) {
      if (ws !== this.ws) return;
      if (this.hs && this.hs.version === 2 && !this.answered && !this.v2Answered) {
        this.handshakeVersion = 1;
        console.warn('host refused handshake version 2; falling back to version 1 (the password can be tested offline against it)');
      }
      if (this.phase === 'connecting') this.setback = 'unreachable';
      this.end('reconnecting');
      this.onChange();
    }
  }

  root.Connection = Connection;
  if (typeof module !== 'undefined' && module.exports) module.exports = { Connection, RECONNECT_MS, throttleDelayMs };
})(typeof window !== 'undefined' ? window : globalThis);
