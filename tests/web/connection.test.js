// The page's connection against a fake WebSocket and a fake handshake: the
// phases and what the user is told through a first connection, a loss, a
// host that does not answer, a wrong password, a cancelled prompt, a
// replaced session and a version 1 host; and the video path beside a live
// channel.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Connection, RECONNECT_MS } = require('../../web/connection.js');

const PLAIN_TEXT = 1;
const PLAIN_BINARY = 2;
const PLAIN_AUDIO = 3;

// A socket the test opens, feeds and drops; it records what the page sent
// and whether the page closed it.
class FakeSocket {
  constructor(url, all) {
    this.url = url;
    this.readyState = FakeSocket.CONNECTING;
    this.sent = [];
    this.closedByPage = false;
    all.push(this);
  }

  send(data) {
    this.sent.push(data);
  }

  close() {
    this.closedByPage = true;
    this.readyState = FakeSocket.CLOSED;
  }

  open() {
    this.readyState = FakeSocket.OPEN;
    this.onopen();
  }

  // The browser still reports a close after the page closed the socket.
  drop() {
    this.readyState = FakeSocket.CLOSED;
    if (this.onclose) this.onclose({});
  }

  receive(data) {
    if (this.onmessage) this.onmessage({ data });
  }
}
FakeSocket.CONNECTING = 0;
FakeSocket.OPEN = 1;
FakeSocket.CLOSED = 3;

const settle = () => new Promise((resolve) => setImmediate(resolve));
const textFrame = (msg) => ({ type: PLAIN_TEXT, data: new TextEncoder().encode(JSON.stringify(msg)) });

// The host's side of the fake handshake: message 2 is 'accept' (the
// password was right), 'reject' or a delay the test releases.
function rig({ passwords = ['pw'], relay = false } = {}) {
  const r = { sockets: [], asked: [], messages: [], videos: [], sounds: [], paths: [], lives: 0, statuses: [], t: 1000, timers: [] };
  const answers = [...passwords];
  r.crypto = {
    PLAIN_TEXT,
    PLAIN_AUDIO,
    startHandshake: async (password, version) => ({
      version,
      message1: `m1:${version}:${password}`,
      message3: null,
      async finish(reply) {
        if (reply instanceof Promise) await reply;
        else if (reply !== 'accept') throw new Error('serverTag mismatch (wrong password?)');
        if (version === 2) this.message3 = 'm3';
        return {
          sealText: (obj) => JSON.stringify(obj),
          seal: (type, bytes) => ({ type, bytes }),
          open: (frame) => {
            if (!frame || !frame.type) throw new Error('bad frame');
            return frame;
          },
        };
      },
    }),
  };
  r.conn = new Connection({
    url: 'ws://host/ws',
    WebSocket: class extends FakeSocket {
      constructor(url) {
        super(url, r.sockets);
      }
    },
    crypto: r.crypto,
    askPassword: async (rejected) => {
      r.asked.push(rejected);
      return answers.length ? answers.shift() : null;
    },
    relay,
    onLive: () => {
      r.lives++;
      r.conn.send({ type: 'list' });
    },
    onMessage: (msg) => r.messages.push(msg.type),
    onVideo: (bytes) => r.videos.push(bytes),
    onAudio: (bytes) => r.sounds.push(bytes),
    videoPath: (ice) => {
      const path = { ice, answers: [], closed: false, close() { this.closed = true; }, handleAnswer(sdp) { this.answers.push(sdp); } };
      r.paths.push(path);
      return path;
    },
    onChange: () => {
      const s = r.conn.status;
      if (r.statuses[r.statuses.length - 1] !== s) r.statuses.push(s);
    },
    now: () => r.t,
    schedule: (fn, ms) => {
      const tm = { fn, at: r.t + ms };
      r.timers.push(tm);
      return tm;
    },
    cancel: (tm) => {
      r.timers = r.timers.filter((x) => x !== tm);
    },
  });
  r.socket = () => r.sockets[r.sockets.length - 1];
  // Moves the clock on, running the timers that fall due.
  r.advance = (ms) => {
    r.t += ms;
    for (const tm of r.timers.filter((x) => x.at <= r.t)) {
      r.timers = r.timers.filter((x) => x !== tm);
      tm.fn();
    }
  };
  // Opens the current socket and answers its handshake.
  r.handshake = async (reply = 'accept') => {
    r.socket().open();
    await settle();
    r.socket().receive(reply);
    await settle();
  };
  return r;
}

test('a first connection asks once, handshakes, and sends only while live', async () => {
  const r = rig();
  r.conn.connect();
  assert.equal(r.conn.phase, 'connecting');
  assert.equal(r.conn.attempt, r.socket());
  assert.equal(r.conn.send({ type: 'key' }), false);
  r.socket().open();
  assert.equal(r.conn.phase, 'handshaking');
  await settle();
  assert.deepEqual(r.asked, [false]);
  assert.deepEqual(r.socket().sent, ['m1:2:pw']);
  r.socket().receive('accept');
  await settle();
  assert.equal(r.conn.phase, 'live');
  assert.equal(r.conn.attempt, null);
  // The key confirmation, then what the page sends once live.
  assert.deepEqual(r.socket().sent, ['m1:2:pw', 'm3', '{"type":"list"}']);
  assert.equal(r.conn.send({ type: 'key', code: 'KeyA' }), true);
  assert.equal(r.socket().sent[3], '{"type":"key","code":"KeyA"}');
  assert.deepEqual(r.statuses, ['connecting', 'live']);
  assert.deepEqual(r.conn.counts, { connects: 1, handshakeFailures: 0 });
  assert.equal(r.lives, 1);

  // Control messages go to the page, pictures to the decoder, sound to the player.
  r.socket().receive(textFrame({ type: 'config', w: 640, h: 360 }));
  r.socket().receive({ type: PLAIN_BINARY, data: Uint8Array.of(7) });
  r.socket().receive({ type: PLAIN_AUDIO, data: Uint8Array.of(8) });
  await settle();
  assert.deepEqual(r.messages, ['config']);
  assert.deepEqual(r.videos, [Uint8Array.of(7)]);
  assert.deepEqual(r.sounds, [Uint8Array.of(8)]);

  // The microphone's packets go out sealed as sound; not once the connection is lost.
  assert.equal(r.conn.sendAudio(Uint8Array.of(9)), true);
  assert.deepEqual(r.socket().sent[4], { type: PLAIN_AUDIO, bytes: Uint8Array.of(9) });
  r.socket().drop();
  assert.equal(r.conn.sendAudio(Uint8Array.of(10)), false);
});

test('a message that comes while the handshake ends waits for the channel', async () => {
  const r = rig();
  r.conn.connect();
  r.socket().open();
  await settle();
  let release;
  r.socket().receive(new Promise((resolve) => (release = resolve)));
  r.socket().receive(textFrame({ type: 'config' }));
  await settle();
  assert.equal(r.conn.phase, 'handshaking');
  release();
  await settle();
  assert.equal(r.conn.phase, 'live');
  assert.deepEqual(r.messages, ['config']);
  assert.equal(r.conn.counts.handshakeFailures, 0);
});

test('a lost connection is retried with the known password; a host that does not answer is named', async () => {
  const r = rig();
  r.conn.connect();
  await r.handshake();
  const first = r.socket();
  r.t = 5000;
  first.drop();
  assert.equal(r.conn.phase, 'reconnecting');
  assert.equal(r.conn.status, 'reconnecting');
  assert.equal(r.conn.frozenAt, 5000);
  assert.equal(r.conn.channel, null);
  assert.equal(r.conn.send({ type: 'key' }), false);
  assert.equal(r.sockets.length, 1);
  r.advance(RECONNECT_MS - 1);
  assert.equal(r.sockets.length, 1);
  r.advance(1);
  assert.equal(r.sockets.length, 2);
  assert.equal(r.conn.status, 'reconnecting');
  r.socket().drop();  // never opened
  assert.equal(r.conn.status, 'unreachable');
  assert.equal(r.conn.frozenAt, 5000);
  r.advance(RECONNECT_MS);
  await r.handshake();
  assert.equal(r.conn.status, 'live');
  assert.equal(r.conn.frozenAt, 0);
  assert.deepEqual(r.asked, [false]);
  assert.equal(r.conn.counts.connects, 2);
  assert.deepEqual(r.statuses, ['connecting', 'live', 'reconnecting', 'unreachable', 'live']);
  // The page shown again does not disturb a live connection.
  r.conn.retryNow();
  assert.equal(r.sockets.length, 3);
});

test('the page shown again retries at once', () => {
  const r = rig();
  r.conn.connect();
  r.socket().drop();
  assert.equal(r.conn.status, 'unreachable');
  assert.ok(r.conn.reconnectTimer);
  r.conn.retryNow();
  assert.equal(r.sockets.length, 2);
  assert.equal(r.conn.reconnectTimer, null);
  assert.equal(r.timers.length, 0);
});

test('a wrong password is forgotten, named, and the next prompt says so', async () => {
  const r = rig({ passwords: ['wrong', 'right'] });
  r.conn.connect();
  await r.handshake('reject');
  assert.equal(r.conn.status, 'wrong-password');
  assert.equal(r.conn.reason, 'serverTag mismatch (wrong password?)');
  assert.equal(r.conn.password, undefined);
  assert.equal(r.conn.counts.handshakeFailures, 1);
  assert.ok(r.sockets[0].closedByPage);
  // Asking to try again keeps saying why until the next attempt is live.
  r.conn.connect();
  assert.equal(r.conn.status, 'wrong-password');
  await r.handshake();
  assert.deepEqual(r.asked, [false, true]);
  assert.deepEqual(r.sockets[1].sent[0], 'm1:2:right');
  assert.equal(r.conn.status, 'live');
  assert.equal(r.conn.reason, '');
  assert.equal(r.conn.passwordRejected, false);
  // While the retry's message 1 waited, the host could have been holding
  // its answer (it had one failure to count).
  assert.deepEqual(r.statuses, ['connecting', 'wrong-password', 'throttled', 'live']);
});

test('after wrong passwords the wait the host takes is named, and a turned-away attempt keeps version 2', async () => {
  const { throttleDelayMs } = require('../../web/connection.js');
  assert.deepEqual([0, 1, 2, 3, 4, 5, 6, 7, 20].map(throttleDelayMs), [0, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000]);
  const r = rig({ passwords: ['a', 'b', 'c', 'd', 'right'] });
  r.conn.connect();
  assert.equal(r.conn.hostWaitUntil, 0);
  for (let n = 1; n <= 4; n++) {
    r.socket().open();
    await settle();
    // Before the first failure the host has no reason to wait.
    assert.equal(r.conn.status, n === 1 ? 'connecting' : 'throttled', `attempt ${n}`);
    r.advance(100);
    r.socket().receive('reject');
    await settle();
    assert.equal(r.conn.status, 'wrong-password');
    assert.equal(r.conn.failures, n);
    assert.equal(r.conn.hostWaitUntil, r.t + throttleDelayMs(n));
    r.advance(RECONNECT_MS);
  }
  // The host turns the next attempt away (closes it unanswered): that is
  // no version 1 host, and the failures stand.
  r.socket().open();
  await settle();
  assert.equal(r.conn.status, 'throttled');
  assert.ok(r.conn.sentAt > 0);
  // (Asking to reconnect meanwhile keeps the attempt and what went wrong.)
  r.conn.connect();
  assert.equal(r.conn.status, 'throttled');
  r.socket().drop();
  assert.equal(r.conn.handshakeVersion, 2);
  assert.equal(r.conn.status, 'wrong-password');
  r.advance(RECONNECT_MS);
  // The prompt is answered with the known-wrong count intact; live resets it.
  r.socket().open();
  await settle();
  assert.equal(r.conn.status, 'throttled');
  r.socket().receive('accept');
  await settle();
  assert.equal(r.conn.status, 'live');
  assert.equal(r.conn.failures, 0);
  assert.equal(r.conn.hostWaitUntil, 0);
  assert.deepEqual(r.asked, [false, true, true, true, true]);
});

test('a cancelled prompt stops every attempt until asked', async () => {
  const r = rig({ passwords: [] });
  r.conn.connect();
  r.socket().open();
  await settle();
  assert.equal(r.conn.phase, 'closed');
  assert.equal(r.conn.status, 'cancelled');
  assert.ok(r.sockets[0].closedByPage);
  assert.equal(r.conn.reconnectTimer, null);
  r.sockets[0].drop();  // the close the browser reports later changes nothing
  r.conn.retryNow();
  r.advance(10 * RECONNECT_MS);
  assert.equal(r.sockets.length, 1);
  assert.equal(r.conn.status, 'cancelled');
  r.conn.connect();
  assert.equal(r.sockets.length, 2);
  assert.equal(r.conn.status, 'connecting');
});

test('a replaced viewer stays away and takes the session back without a prompt', async () => {
  const r = rig();
  r.conn.connect();
  await r.handshake();
  const path = r.paths[0];
  r.socket().receive(textFrame({ type: 'session-replaced', msg: 'another viewer took over' }));
  await settle();
  assert.equal(r.conn.status, 'replaced');
  assert.ok(r.sockets[0].closedByPage);
  assert.ok(path.closed);
  assert.equal(r.conn.rtc, null);
  assert.deepEqual(r.messages, []);
  r.sockets[0].drop();
  r.advance(10 * RECONNECT_MS);
  assert.equal(r.conn.attempt, null);
  assert.equal(r.conn.reconnectTimer, null);
  assert.equal(r.sockets.length, 1);
  r.conn.connect();
  assert.equal(r.conn.status, 'reconnecting');
  await r.handshake();
  assert.equal(r.conn.status, 'live');
  assert.deepEqual(r.asked, [false]);
  assert.equal(r.conn.counts.connects, 2);
});

test('asking to reconnect while live drops the live socket first', async () => {
  const r = rig();
  r.conn.connect();
  await r.handshake();
  r.t = 7000;
  r.conn.connect();
  assert.ok(r.sockets[0].closedByPage);
  assert.equal(r.paths[0].closed, true);
  assert.equal(r.conn.phase, 'connecting');
  assert.equal(r.conn.status, 'reconnecting');
  assert.equal(r.conn.frozenAt, 7000);
  assert.equal(r.sockets.length, 2);
  assert.equal(r.timers.length, 0);
});

test('a channel that fails to open a frame ends the live connection', async () => {
  const r = rig();
  r.conn.connect();
  await r.handshake();
  r.socket().receive({});
  r.socket().receive(textFrame({ type: 'config' }));  // after the failure: not acted on
  await settle();
  assert.equal(r.conn.status, 'reconnecting');
  assert.ok(r.sockets[0].closedByPage);
  assert.deepEqual(r.messages, []);
  assert.equal(r.timers.length, 1);
});

test('a host that closes a version 2 attempt unanswered gets version 1 from then on', async () => {
  const r = rig();
  r.conn.connect();
  r.socket().open();
  await settle();
  r.socket().drop();
  assert.equal(r.conn.handshakeVersion, 1);
  r.advance(RECONNECT_MS);
  await r.handshake();
  assert.deepEqual(r.sockets[1].sent, ['m1:1:pw', '{"type":"list"}']);
  assert.equal(r.conn.status, 'live');
  // A host that answered keeps version 2.
  const r2 = rig({ passwords: ['wrong'] });
  r2.conn.connect();
  await r2.handshake('reject');
  assert.equal(r2.conn.handshakeVersion, 2);
});

test('the video path starts with the live channel, or after the relay\'s first message', async () => {
  const r = rig();
  r.conn.connect();
  await r.handshake();
  assert.equal(r.paths.length, 1);
  assert.equal(r.paths[0].ice, null);
  r.socket().receive(textFrame({ type: 'rtc-answer', sdp: 'v=0' }));
  await settle();
  assert.deepEqual(r.paths[0].answers, ['v=0']);
  assert.deepEqual(r.messages, []);

  const relayed = rig({ relay: true });
  relayed.conn.connect();
  await relayed.handshake();
  assert.equal(relayed.paths.length, 0);
  const ice = { type: 'ice', urls: ['turn:relay.test:3478'], username: 'u', credential: 'c' };
  relayed.socket().receive(textFrame(ice));
  relayed.socket().receive(textFrame({ type: 'config' }));
  await settle();
  assert.equal(relayed.paths.length, 1);
  assert.deepEqual(relayed.paths[0].ice, ice);
  assert.deepEqual(relayed.messages, ['ice', 'config']);
  // A relay without ICE servers: the first message is anything else.
  const plain = rig({ relay: true });
  plain.conn.connect();
  await plain.handshake();
  plain.socket().receive(textFrame({ type: 'config' }));
  await settle();
  assert.equal(plain.paths.length, 1);
  assert.equal(plain.paths[0].ice, null);
});
