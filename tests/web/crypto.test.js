// The browser's channel code under node: nonce layout, key schedule roles,
// and the frame checks (counters, tampering, plaintext type).
const test = require('node:test');
const assert = require('node:assert/strict');
const sodium = require('libsodium-wrappers-sumo');

let vc;
test.before(async () => {
  await sodium.ready;
  globalThis.sodium = sodium;
  vc = require('../../web/crypto.js');
});

test('the counter is XORed big-endian into bytes 4 to 11 of the nonce base', () => {
  const base = Uint8Array.from([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
  assert.deepEqual(Array.from(vc.frameNonce(base, 0n)), Array.from(base));
  assert.deepEqual(Array.from(vc.frameNonce(base, 1n)), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13]);
  assert.deepEqual(Array.from(vc.frameNonce(base, 0x0102n)), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 ^ 1, 12 ^ 2]);
  assert.deepEqual(Array.from(vc.frameNonce(base, 0xffffffffffffffffn)).slice(0, 4), [1, 2, 3, 4]);
});

test('frames sealed by one role open in the other, once and in order', async () => {
  const shared = sodium.randombytes_buf(32);
  const nC = sodium.randombytes_buf(16);
  const nS = sodium.randombytes_buf(16);
  const keys = await vc.deriveKeys(shared, 'pw', nC, nS);
  const client = new vc.SecureChannel(keys, true);
  const host = new vc.SecureChannel(keys, false);

  const f0 = client.sealText({ type: 'list' });
  const f1 = client.seal(vc.PLAIN_BINARY, new Uint8Array(0));
  assert.equal(f1.length, 25);  // counter, type byte, tag
  assert.deepEqual(Array.from(f1.subarray(0, 8)), [0, 0, 0, 0, 0, 0, 0, 1]);
  const m0 = host.open(f0);
  assert.equal(m0.type, vc.PLAIN_TEXT);
  assert.deepEqual(JSON.parse(new TextDecoder().decode(m0.data)), { type: 'list' });
  assert.deepEqual(host.open(f1), { type: vc.PLAIN_BINARY, data: new Uint8Array(0) });
  assert.throws(() => host.open(f0), /counter mismatch: got 0 want 2/);

  // Both directions start at 0 with different keys: a client frame does not
  // open as a host frame.
  const fromHost = host.sealText('{}');
  assert.deepEqual(Array.from(fromHost.subarray(0, 8)), [0, 0, 0, 0, 0, 0, 0, 0]);
  const c2 = new vc.SecureChannel(keys, true);
  assert.throws(() => c2.open(client.sealText('x').slice()), /counter mismatch/);
  const c3 = new vc.SecureChannel(keys, false);
  const tampered = new vc.SecureChannel(keys, true).sealText('hello');
  tampered[12] ^= 1;
  assert.throws(() => c3.open(tampered), /^Error: aead open/);
  assert.throws(() => host.open(new Uint8Array(24)), /frame too short/);
  assert.throws(() => client.seal(4, new Uint8Array(1)), /unsupported msgType 4/);
  assert.equal(client.counterOut, 3n);  // the refused seal used no number
  // Sound packets (type 3) both ways.
  const viewer = new vc.SecureChannel(keys, true);
  const hostSide = new vc.SecureChannel(keys, false);
  assert.deepEqual(hostSide.open(viewer.seal(vc.PLAIN_AUDIO, Uint8Array.of(1, 2, 3))), { type: vc.PLAIN_AUDIO, data: Uint8Array.of(1, 2, 3) });
  assert.deepEqual(viewer.open(hostSide.seal(vc.PLAIN_AUDIO, Uint8Array.of(4))), { type: vc.PLAIN_AUDIO, data: Uint8Array.of(4) });
  // A type the channel does not know is refused on opening too.
  const sealed = sodium.crypto_aead_chacha20poly1305_ietf_encrypt(Uint8Array.of(4, 0), null, null, vc.frameNonce(keys.c2sNonce, 1n), keys.c2sKey);
  const frame4 = new Uint8Array(8 + sealed.length);
  frame4[7] = 1;
  frame4.set(sealed, 8);
  assert.throws(() => hostSide.open(frame4), /unknown plaintext type 4/);

  // Another password gives other keys.
  const other = new vc.SecureChannel(await vc.deriveKeys(shared, 'other', nC, nS), false);
  assert.throws(() => other.open(new vc.SecureChannel(keys, true).sealText('x')), /aead open/);
});

test('version 1 rejects a bad message 2 and a tag made with another password', async () => {
  const hs = await vc.startHandshake('right', 1);
  assert.equal(hs.message1.length, 49);
  assert.equal(hs.message1[0], 1);
  await assert.rejects(hs.finish(new Uint8Array(64)), /bad msg2 length 64/);
  const msg2 = new Uint8Array(65);
  msg2[0] = 2;
  await assert.rejects(hs.finish(msg2), /bad version 0x02/);
  msg2[0] = 1;
  msg2.set(sodium.crypto_box_keypair().publicKey, 1);
  await assert.rejects(hs.finish(msg2), /serverTag mismatch \(wrong password\?\)/);
});

// Handshake version 2: the vectors the host's tests check too.
test('version 2 matches the shared vectors', async () => {
  {
    const doc = require('../vectors/handshake_v2.json');
    const hex = (b) => Buffer.from(b).toString('hex');
    const unhex = (h) => new Uint8Array(Buffer.from(h, 'hex'));
    assert.ok(doc.vectors.length >= 2);
    for (const v of doc.vectors) {
      assert.equal(hex(vc.cpaceGenerator(v.password, unhex(v.sid))), v.generator);
      const hs = vc.startHandshakeV2(v.password, unhex(v.ya), unhex(v.sid));
      assert.equal(hex(hs.message1), v.msg1);
      // Acting as the host with yb, to check message 2 end to end.
      const ch = await hs.finish(unhex(v.msg2));
      assert.equal(hex(hs.message3), v.msg3);
      assert.equal(hex(ch.keyOut), v.c2sKey);
      assert.equal(hex(ch.keyIn), v.s2cKey);
      assert.equal(hex(ch.nonceOut), v.c2sNonce);
      assert.equal(hex(ch.nonceIn), v.s2cNonce);
      // Another password: the host's confirmation does not match.
      const wrong = vc.startHandshakeV2(v.password + 'x', unhex(v.ya), unhex(v.sid));
      await assert.rejects(wrong.finish(unhex(v.msg2)), /serverTag mismatch \(wrong password\?\)/);
      // A changed message 2 (any byte) is refused as well.
      for (const at of [0, 5, 40]) {
        const bad = unhex(v.msg2);
        bad[at] ^= 1;
        const again = vc.startHandshakeV2(v.password, unhex(v.ya), unhex(v.sid));
        await assert.rejects(again.finish(bad));
      }
    }
  }
  // Without a version, the handshake speaks 2 with fresh values.
  const a = await vc.startHandshake('pw');
  const b = await vc.startHandshake('pw');
  assert.equal(a.message1.length, 49);
  assert.equal(a.message1[0], 2);
  assert.notDeepEqual(a.message1, b.message1);
});
