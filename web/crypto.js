// Handshake and encrypted channel of a viewer connection.
//
// X25519, ChaCha20-Poly1305 (IETF) and random bytes come from libsodium
// (sodium.js); HMAC-SHA-256 and HKDF-SHA-256 from the browser's WebCrypto.
// Message 1 (49 bytes): version 0x01, client public key, client nonce.
// Message 2 (65 bytes): version, host public key, host nonce, host tag =
// HMAC-SHA-256(password; eC || eS || nC || nS)[0..16].
// Channel keys: HKDF-SHA-256 with salt nC || nS over shared || password.
// Version 2 (CPace over ristretto255, libsodium's sumo build; see
// docs/handshake-v2.md): message 1 is 0x02, a 16-byte session id and Ya;
// message 2 is 0x02, Yb and the host's confirmation; message 3 is 0x02 and
// the client's confirmation. Only a host that confirms the same password
// gets message 3.
// Frame: 8-byte big-endian counter, then the sealed plaintext (type byte:
// 1 text, 2 video or transfer bytes, 3 sound; then the payload); the nonce is the direction's base with the counter XORed into
// bytes 4 to 11.
(function (root) {
  'use strict';

  const PLAIN_TEXT = 1;
  const PLAIN_BINARY = 2;
  const PLAIN_AUDIO = 3;
  const PLAIN_TYPES = new Set([PLAIN_TEXT, PLAIN_BINARY, PLAIN_AUDIO]);
  const VERSION = 1;
  const VERSION2 = 2;
  const MSG1_LEN = 49;
  const MSG2_LEN = 65;
  const TAG_LEN = 16;
  const MIN_FRAME = 8 + 1 + 16;
  const MAX_FRAME = 16 * 1024 * 1024 + 256;

  function sodium() {
    const s = root.sodium;
    if (!s) throw new Error('sodium.js is not loaded');
    return s;
  }

  function subtle() {
    const c = root.crypto || (typeof globalThis !== 'undefined' ? globalThis.crypto : undefined);
    if (!c || !c.subtle) throw new Error('WebCrypto is not available (secure context needed)');
    return c.subtle;
  }

  function concat(...parts) {
    let n = 0;
    for (const p of parts) n += p.length;
    const out = new Uint8Array(n);
    let o = 0;
    for (const p of parts) {
      out.set(p, o);
      o += p.length;
    }
    return out;
  }

  async function hmacSha256(key, data) {
    // WebCrypto refuses an empty HMAC key; HMAC pads a short key with zeros
    // to the block size, so 64 zero bytes is the same key as an empty one.
    const k = key.length === 0 ? new Uint8Array(64) : key;
    const ck = await subtle().importKey('raw', k, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    return new Uint8Array(await subtle().sign('HMAC', ck, data));
  }

  async function hkdf(ikmKey, salt, info, len) {
    const bits = await subtle().deriveBits(
      { name: 'HKDF', hash: 'SHA-256', salt, info: new TextEncoder().encode(info) }, ikmKey, len * 8);
    return new Uint8Array(bits);
  }

  async function deriveKeys(shared, password, cNonce, sNonce) {
    const pw = new TextEncoder().encode(password);
    const ikm = await subtle().importKey('raw', concat(shared, pw), 'HKDF', false, ['deriveBits']);
    const salt = concat(cNonce, sNonce);
    return {
      c2sKey: await hkdf(ikm, salt, 'vormel-v1-c2s', 32),
      s2cKey: await hkdf(ikm, salt, 'vormel-v1-s2c', 32),
      c2sNonce: await hkdf(ikm, salt, 'vormel-v1-nb-c2s', 12),
      s2cNonce: await hkdf(ikm, salt, 'vormel-v1-nb-s2c', 12),
    };
  }

  // --- version 2: CPace over ristretto255 ---------------------------------

  function lv(...fields) {
    const parts = [];
    for (const f of fields) {
      let n = f.length;
      const len = [];
      do {
        let b = n & 0x7f;
        n = Math.floor(n / 128);
        if (n !== 0) b |= 0x80;
        len.push(b);
      } while (n !== 0);
      parts.push(Uint8Array.from(len), f);
    }
    return concat(...parts);
  }

  const utf8 = (t) => new TextEncoder().encode(t);

  function cpaceGenerator(password, sid) {
    const s = sodium();
    const dsi = utf8('CPaceRistretto255');
    const pw = utf8(password || '');
    const used = 1 + lv(pw).length + lv(dsi).length;
    const zpad = new Uint8Array(used < 128 ? 128 - used : 0);
    const str = lv(dsi, pw, zpad, utf8('vormel-v2'), sid);
    return s.crypto_core_ristretto255_from_hash(s.crypto_hash_sha512(str));
  }

  function cpaceIsk(y, peer, sid, ya, yb) {
    const s = sodium();
    let k;
    try {
      k = s.crypto_scalarmult_ristretto255(y, peer);
    } catch (e) {
      throw new Error('cpace: invalid peer point');
    }
    const empty = new Uint8Array(0);
    return s.crypto_hash_sha512(lv(utf8('CPaceRistretto255_ISK'), sid, k, ya, empty, yb, empty));
  }

  // Confirmations and channel keys from the ISK and the transcript
  // (message 1 and the first 33 bytes of message 2).
  async function deriveV2Keys(isk, msg1, msg2Head) {
    const th = new Uint8Array(await subtle().digest('SHA-256', concat(msg1, msg2Head)));
    const ikm = await subtle().importKey('raw', isk, 'HKDF', false, ['deriveBits']);
    const hostConfirmKey = await hkdf(ikm, th, 'vormel-v2-confirm-s2c', 32);
    const clientConfirmKey = await hkdf(ikm, th, 'vormel-v2-confirm-c2s', 32);
    return {
      hostConfirm: await hmacSha256(hostConfirmKey, th),
      clientConfirm: await hmacSha256(clientConfirmKey, th),
      channel: {
        c2sKey: await hkdf(ikm, th, 'vormel-v2-c2s', 32),
        s2cKey: await hkdf(ikm, th, 'vormel-v2-s2c', 32),
        c2sNonce: await hkdf(ikm, th, 'vormel-v2-nb-c2s', 12),
        s2cNonce: await hkdf(ikm, th, 'vormel-v2-nb-s2c', 12),
      },
    };
  }

  // Version 2 with the given secret scalar and session id (tests pass fixed
  // ones to check the shared vectors).
  function startHandshakeV2(password, y, sid) {
    const s = sodium();
    const g = cpaceGenerator(password, sid);
    const ya = s.crypto_scalarmult_ristretto255(y, g);
    const message1 = concat(Uint8Array.of(VERSION2), sid, ya);
    const hs = {
      version: VERSION2,
      message1,
      message3: null,
      async finish(msg2In) {
        const msg2 = msg2In instanceof Uint8Array ? msg2In : new Uint8Array(msg2In);
        if (msg2.length !== MSG2_LEN) throw new Error('bad msg2 length ' + msg2.length);
        if (msg2[0] !== VERSION2) throw new Error('bad version 0x' + msg2[0].toString(16).padStart(2, '0'));
        const yb = msg2.subarray(1, 33);
        const isk = cpaceIsk(y, yb, sid, ya, yb);
        const keys = await deriveV2Keys(isk, message1, msg2.subarray(0, 33));
        if (!s.memcmp(keys.hostConfirm, msg2.subarray(33, 65))) throw new Error('serverTag mismatch (wrong password?)');
        // Sent by the caller before any frame: proves the password to the host.
        hs.message3 = concat(Uint8Array.of(VERSION2), keys.clientConfirm);
        return new SecureChannel(keys.channel, true);
      },
    };
    return hs;
  }

  function frameNonce(base, counter) {
    const n = new Uint8Array(base);
    let c = counter;
    for (let i = 11; i >= 4; i--) {
      n[i] ^= Number(c & 0xffn);
      c >>= 8n;
    }
    return n;
  }

  // The client side of the channel: seal() builds frames to send, open()
  // checks and opens received frames (throwing on any fault, after which
  // the connection must be dropped).
  class SecureChannel {
    constructor(keys, isClient = true) {
      this.keyOut = isClient ? keys.c2sKey : keys.s2cKey;
      this.keyIn = isClient ? keys.s2cKey : keys.c2sKey;
      this.nonceOut = isClient ? keys.c2sNonce : keys.s2cNonce;
      this.nonceIn = isClient ? keys.s2cNonce : keys.c2sNonce;
      this.counterOut = 0n;
      this.counterIn = 0n;
    }

    seal(type, payload) {
      if (!PLAIN_TYPES.has(type)) throw new Error('unsupported msgType ' + type);
      let data = payload;
      if (typeof data === 'string') data = new TextEncoder().encode(data);
      else if (data instanceof ArrayBuffer) data = new Uint8Array(data);
      else if (!data) data = new Uint8Array(0);
      const plain = new Uint8Array(1 + data.length);
      plain[0] = type;
      plain.set(data, 1);
      const counter = this.counterOut;
      const sealed = sodium().crypto_aead_chacha20poly1305_ietf_encrypt(
        plain, null, null, frameNonce(this.nonceOut, counter), this.keyOut);
      this.counterOut = counter + 1n;
      const frame = new Uint8Array(8 + sealed.length);
      new DataView(frame.buffer).setBigUint64(0, counter, false);
      frame.set(sealed, 8);
      return frame;
    }

    sealText(obj) {
      return this.seal(PLAIN_TEXT, typeof obj === 'string' ? obj : JSON.stringify(obj));
    }

    // Returns {type, data: Uint8Array}.
    open(frameIn) {
      const frame = frameIn instanceof Uint8Array ? frameIn : new Uint8Array(frameIn);
      if (frame.length < MIN_FRAME) throw new Error('frame too short');
      if (frame.length > MAX_FRAME) throw new Error('frame too large: ' + frame.length);
      const counter = new DataView(frame.buffer, frame.byteOffset, 8).getBigUint64(0, false);
      if (counter !== this.counterIn) throw new Error(`counter mismatch: got ${counter} want ${this.counterIn}`);
      this.counterIn = counter + 1n;
      let plain;
      try {
        plain = sodium().crypto_aead_chacha20poly1305_ietf_decrypt(
          null, frame.subarray(8), null, frameNonce(this.nonceIn, counter), this.keyIn);
      } catch (e) {
        throw new Error('aead open: ' + (e && e.message ? e.message : e));
      }
      const type = plain[0];
      if (!PLAIN_TYPES.has(type)) throw new Error('unknown plaintext type ' + type);
      return { type, data: plain.subarray(1) };
    }
  }

  // Starts a handshake of version (2 unless told 1): resolves to
  // {version, message1, finish(msg2) -> SecureChannel, message3}. After
  // finish, a version 2 handshake holds message3, which the caller sends
  // before anything else.
  async function startHandshake(password, version = VERSION2) {
    const s = sodium();
    if (s.ready) await s.ready;
    if (version === VERSION2) {
      return startHandshakeV2(password, s.crypto_core_ristretto255_scalar_random(), s.randombytes_buf(16));
    }
    const kp = s.crypto_box_keypair();  // X25519 key pair
    const nC = s.randombytes_buf(16);
    const message1 = concat(Uint8Array.of(VERSION), kp.publicKey, nC);
    const pw = new TextEncoder().encode(password || '');
    return {
      version: VERSION,
      message1,
      message3: null,
      async finish(msg2In) {
        const msg2 = msg2In instanceof Uint8Array ? msg2In : new Uint8Array(msg2In);
        if (msg2.length !== MSG2_LEN) throw new Error('bad msg2 length ' + msg2.length);
        if (msg2[0] !== VERSION) throw new Error('bad version 0x' + msg2[0].toString(16).padStart(2, '0'));
        const eS = msg2.subarray(1, 33);
        const nS = msg2.subarray(33, 49);
        const tag = msg2.subarray(49, 65);
        const mac = (await hmacSha256(pw, concat(kp.publicKey, eS, nC, nS))).subarray(0, TAG_LEN);
        if (!s.memcmp(mac, tag)) throw new Error('serverTag mismatch (wrong password?)');
        const shared = s.crypto_scalarmult(kp.privateKey, eS);
        const keys = await deriveKeys(shared, password || '', nC, nS);
        return new SecureChannel(keys, true);
      },
    };
  }

  const api = {
    PLAIN_TEXT, PLAIN_BINARY, PLAIN_AUDIO, MSG1_LEN, VERSION, VERSION2, SecureChannel, startHandshake, startHandshakeV2,
    cpaceGenerator, frameNonce, deriveKeys, deriveV2Keys,
  };
  root.vormelCrypto = api;
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
