// The viewer's ordering of pictures from both paths: never a P-frame after a
// gap, lost channel pictures asked for again, a keyframe when that fails;
// and the relay's ICE servers from an "ice" message.
const test = require('node:test');
const assert = require('node:assert/strict');
const { FrameSequencer, iceServersFrom } = require('../../web/rtc.js');

function rig({ channel = true } = {}) {
  const r = { shown: [], nacks: [], keyAsks: 0, t: 0, timers: [] };
  r.seq = new FrameSequencer({
    deliver: (f) => r.shown.push(f),
    nack: (seqs) => {
      if (!channel) return false;
      r.nacks.push(seqs);
      return true;
    },
    askKeyframe: () => r.keyAsks++,
    now: () => r.t,
    schedule: (fn, ms) => r.timers.push({ fn, at: r.t + ms }),
  });
  // Moves the clock on, running the timers that fall due.
  r.advance = (ms) => {
    const until = r.t + ms;
    for (;;) {
      r.timers.sort((a, b) => a.at - b.at);
      if (!r.timers.length || r.timers[0].at > until) break;
      const tm = r.timers.shift();
      r.t = tm.at;
      tm.fn();
    }
    r.t = until;
  };
  r.push = (seq, key = false) => r.seq.push(seq, key, seq);
  return r;
}

test('in-order pictures pass at once; nothing before the first keyframe', () => {
  const r = rig();
  r.push(4);  // a P-frame before any keyframe cannot be decoded
  r.push(5, true);
  r.push(6);
  r.push(6);  // twice (a resend that crossed the original)
  r.push(5);  // late
  assert.deepEqual(r.shown, [5, 6]);
  assert.equal(r.nacks.length, 0);
});

test('a gap holds later pictures, asks for the missing ones, and fills in order', () => {
  const r = rig();
  r.push(1, true);
  r.push(2);
  r.push(5);
  r.push(4);
  assert.deepEqual(r.shown, [1, 2]);
  assert.deepEqual(r.nacks, [[3, 4]]);  // asked once for what was missing at the time
  r.advance(120);
  assert.deepEqual(r.nacks[1], [3]);  // asked again for what is still missing
  r.push(3);
  assert.deepEqual(r.shown, [1, 2, 3, 4, 5]);
  r.advance(1000);
  assert.equal(r.nacks.length, 2);
  assert.equal(r.keyAsks, 0);
  assert.equal(r.seq.counts.recovered, 1);
});

test('a gap that does not fill within 3 s drops what waits and asks for a keyframe', () => {
  const r = rig();
  r.push(10, true);
  r.push(12);
  r.push(13);
  r.advance(2999);
  assert.deepEqual(r.shown, [10]);
  assert.ok(r.nacks.length >= 24);
  assert.equal(r.keyAsks, 0);
  r.advance(1);
  assert.equal(r.keyAsks, 1);
  r.push(11);  // too late now: the held pictures are gone
  r.push(14);
  assert.deepEqual(r.shown, [10]);
  r.push(15, true);
  r.push(16);
  assert.deepEqual(r.shown, [10, 15, 16]);
});

test('without a channel a gap waits for a keyframe at once', () => {
  const r = rig({ channel: false });
  r.push(1, true);
  r.push(3);
  assert.equal(r.keyAsks, 1);
  r.push(2);
  r.push(4);
  assert.deepEqual(r.shown, [1]);
  r.push(5, true);
  assert.deepEqual(r.shown, [1, 5]);
});

test('filling one gap asks at once for the next one', () => {
  const r = rig();
  r.push(1, true);
  r.push(3);
  r.push(5);
  assert.deepEqual(r.nacks, [[2]]);
  r.advance(120);
  assert.deepEqual(r.nacks[1], [2, 4]);
  r.advance(2780);
  r.push(2);
  assert.deepEqual(r.shown, [1, 2, 3]);
  assert.deepEqual(r.nacks[r.nacks.length - 1], [4]);
  r.advance(2900);  // the later gap has its own 3 s
  assert.equal(r.keyAsks, 0);
  r.push(4);
  assert.deepEqual(r.shown, [1, 2, 3, 4, 5]);
});

test('a keyframe ends a gap: older held pictures are dropped, later ones follow it', () => {
  const r = rig();
  r.push(1, true);
  r.push(3);
  r.push(6);
  r.push(5, true);  // the keyframe overtakes the missing 2 and 4
  assert.deepEqual(r.shown, [1, 5, 6]);
  r.advance(2000);
  assert.equal(r.keyAsks, 0);
});

test('the sequence wraps after 2^32 - 1; a new session starts afresh', () => {
  const r = rig();
  r.push(0xfffffffe, true);
  r.push(0);
  r.push(0xffffffff);
  assert.deepEqual(r.shown, [0xfffffffe, 0xffffffff, 0]);
  r.seq.reset();
  r.push(1, true);
  assert.deepEqual(r.shown.slice(-1), [1]);
});

test('a nack names at most 32 pictures; too many held pictures give up', () => {
  const r = rig();
  r.push(1, true);
  r.push(100);
  assert.equal(r.nacks[0].length, 32);
  assert.equal(r.nacks[0][0], 2);
  for (let s = 101; s <= 341; s++) r.push(s);
  assert.equal(r.keyAsks, 1);
});

test('ICE servers from an "ice" message', () => {
  assert.deepEqual(iceServersFrom({ type: 'ice', urls: ['turn:t:3478?transport=udp'], username: 'u', credential: 'c' }),
    [{ urls: ['turn:t:3478?transport=udp'], username: 'u', credential: 'c' }]);
  assert.deepEqual(iceServersFrom({ urls: ['stun:s:3478', 7, ''], username: '', credential: '' }), [{ urls: ['stun:s:3478'] }]);
  assert.equal(iceServersFrom({ urls: [] }), null);
  assert.equal(iceServersFrom({ urls: 'turn:x' }), null);
  assert.equal(iceServersFrom(null), null);
});
