// The optional WebRTC video path: an unordered, unreliable data channel
// "video" that carries the same framed pictures as the WebSocket. The offer
// is sent whole (no trickle) after ICE gathering ends or 3 s pass; a host
// that never answers leaves the WebSocket as the only video path.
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

  function stunServers() {
    const out = [];
    const relay = setting('vormel.stunRelay', DEFAULT_STUN_RELAY);
    const pub = setting('vormel.stunPublic', DEFAULT_STUN_PUBLIC);
    if (relay) out.push({ urls: 'stun:' + relay + ':3478' });
    if (pub) out.push({ urls: 'stun:' + pub + ':19302' });
    return out;
  }

  class RTCVideoChannel {
    // send(obj): control message to the host; onFrame(ArrayBuffer): a video frame.
    constructor(send, onFrame) {
      this.send = send;
      this.onFrame = onFrame;
      this.pc = null;
      this.dc = null;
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
        this.pc = new RTCPeerConnection({ iceServers: stunServers() });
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

    close() {
      this.closed = true;
      this.state = 'closed';
      try {
        if (this.dc) this.dc.close();
        if (this.pc) this.pc.close();
      } catch (e) {
        // already closed
      }
      this.dc = null;
      this.pc = null;
    }
  }

  const api = { RTCVideoChannel, stunServers, DEFAULT_STUN_RELAY, DEFAULT_STUN_PUBLIC };
  root.RTCVideoChannel = RTCVideoChannel;
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
