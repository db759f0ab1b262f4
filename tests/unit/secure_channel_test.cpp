#include "protocol/secure_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>
#include <thread>

#include "base/crypto.h"
#include "net/websocket.h"
#include "support/pipe_conn.h"

namespace vormel::host {
namespace {

using testing::PipeConn;
using Nonce = crypto::Aead::Nonce;

// A view, not a copy: the characters must outlive the span.
std::span<const uint8_t> bytes(std::string_view s) { return crypto::bytesOf(s); }
std::string str(std::span<const uint8_t> v) { return {v.begin(), v.end()}; }

// Reads the first eight bytes as a big-endian number: 0, 0, 0, 0, 0, 0, 1, 2 gives 0x0102, or 258.
// A frame with fewer than eight bytes makes at() throw.
uint64_t counterOf(const net::Message& m) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | m.data.at(i);
  return v;
}

// A search with rfind from position 0 can match only at the very start, so the rest of the string
// is not scanned.
bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Fixed handshake outputs.
struct Secrets {
  std::array<uint8_t, 32> shared;
  std::array<uint8_t, 16> cNonce;
  std::array<uint8_t, 16> sNonce;
  std::string password = "pw";
  // The values are the same in each instance, so a frame made on one Link opens on another. The
  // nonces run from 0x10 to 0x1f and from 0x20 to 0x2f, so mixing them up changes the salt.
  Secrets() {
    for (int i = 0; i < 32; ++i) shared[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 16; ++i) cNonce[i] = static_cast<uint8_t>(0x10 + i);
    for (int i = 0; i < 16; ++i) sNonce[i] = static_cast<uint8_t>(0x20 + i);
  }
};

// The key schedule written out from its definition: HKDF-SHA-256 with salt
// cNonce||sNonce over shared||password, one expansion per value.
struct ExpectedKeys {
  std::array<uint8_t, 32> c2sKey, s2cKey;
  Nonce c2sNonce, s2cNonce;
};

ExpectedKeys expectedKeys(const Secrets& s) {
  // The order of the parts matters: client nonce before server nonce in the 32-byte salt, and the
  // 32-byte shared secret before the password in the key material, 34 bytes with "pw".
  std::vector<uint8_t> salt(s.cNonce.begin(), s.cNonce.end());
  salt.insert(salt.end(), s.sNonce.begin(), s.sNonce.end());
  std::vector<uint8_t> ikm(s.shared.begin(), s.shared.end());
  ikm.insert(ikm.end(), s.password.begin(), s.password.end());
  auto prk = crypto::hkdfExtract(salt, ikm);
  // ASSERT would need a function that returns void, so the checks in this helper are EXPECT and do
  // not stop it.
  EXPECT_TRUE(prk);
  ExpectedKeys k;
  // The label alone sets the four expansions apart, and the size of the output array sets how many
  // bytes are produced.
  EXPECT_TRUE(crypto::hkdfExpand(*prk, bytes("vormel-v1-c2s"), k.c2sKey));
  EXPECT_TRUE(crypto::hkdfExpand(*prk, bytes("vormel-v1-s2c"), k.s2cKey));
  EXPECT_TRUE(crypto::hkdfExpand(*prk, bytes("vormel-v1-nb-c2s"), k.c2sNonce));
  EXPECT_TRUE(crypto::hkdfExpand(*prk, bytes("vormel-v1-nb-s2c"), k.s2cNonce));
  return k;
}

// A frame sealed by hand: big-endian counter, then type tag and payload
// sealed under the base nonce with the counter XORed into bytes 4 to 11.
std::vector<uint8_t> sealFrame(std::span<const uint8_t, 32> key, const Nonce& base,
                               uint64_t counter, uint8_t plainType,
                               std::span<const uint8_t> payload) {
  Nonce nonce = base;
  std::vector<uint8_t> frame;
  for (int i = 0; i < 8; ++i) {
    // Takes the counter from the top byte down, with shifts of 56 to 0. Counter 0x0102 therefore
    // changes only nonce bytes 10, by XOR with 1, and 11, by XOR with 2; bytes 0 to 3 of the base
    // are never touched.
    uint8_t b = static_cast<uint8_t>(counter >> (56 - 8 * i));
    frame.push_back(b);
    nonce[4 + i] ^= b;
  }
  frame.push_back(plainType);
  frame.insert(frame.end(), payload.begin(), payload.end());
  // Makes room for the 16-byte cipher tag. This must come before the spans below are taken, since
  // growing the vector may move its storage.
  frame.resize(frame.size() + 16);
  auto aead = crypto::Aead::create(key);
  EXPECT_TRUE(aead);
  // Starts after the eight counter bytes, which stay readable, and covers the type tag and the
  // payload. These are encrypted in place, and the cipher tag goes into the last 16 bytes.
  std::span<uint8_t> plain(frame.data() + 8, 1 + payload.size());
  std::span<uint8_t, 16> tag(frame.data() + frame.size() - 16, 16);
  EXPECT_TRUE(aead->seal(nonce, plain, tag));
  return frame;
}

// A host-role channel, with the raw other end of its connection for
// injecting frames and observing what it sends, and a client-role channel
// whose sent frames are taken off its connection by `tap`.
struct Link {
  Secrets secrets;
  std::unique_ptr<protocol::SecureChannel> host;
  std::unique_ptr<PipeConn> raw;  // the host's peer
  std::unique_ptr<protocol::SecureChannel> client;
  std::unique_ptr<PipeConn> tap;  // the client's peer

  // The two pipes are not joined: what the client sends arrives at tap and reaches the host only
  // when a test writes it to raw. The last argument picks the role, false for the host and true
  // for the client, and with it the key used for sending.
  Link() {
    auto [r, h] = PipeConn::makePair();
    auto [c, t] = PipeConn::makePair();
    raw = std::move(r);
    tap = std::move(t);
    host = std::move(*protocol::newSecureChannel(std::move(h), secrets.shared, secrets.password,
                                       secrets.cNonce, secrets.sNonce, false));
    client = std::move(*protocol::newSecureChannel(std::move(c), secrets.shared, secrets.password,
                                         secrets.cNonce, secrets.sNonce, true));
  }

  // The next frame the client channel sends, as raw bytes.
  std::vector<uint8_t> clientFrame(int type, std::span<const uint8_t> payload) {
    // Each call uses up one client counter, even if the test then throws the frame away. Writing
    // and then reading on one thread works because the pipe holds the message in between.
    EXPECT_TRUE(client->writeMessage(type, payload));
    auto m = tap->readMessage();
    EXPECT_TRUE(m);
    EXPECT_EQ(m->type, net::kBinaryMessage);
    return {m->data.begin(), m->data.end()};
  }
  // A test can pass another wsType to send a frame under the wrong message type. A failed ASSERT
  // leaves this helper but not the calling test.
  void toHost(const std::vector<uint8_t>& frame, int wsType = net::kBinaryMessage) {
    ASSERT_TRUE(raw->writeMessage(wsType, frame));
  }
};

TEST(SecureChannel, KeyScheduleAndNonceLayoutArePinned) {
  Link link;
  ExpectedKeys want = expectedKeys(link.secrets);
  auto keys = protocol::deriveChannelKeys(link.secrets.shared, link.secrets.password, link.secrets.cNonce,
                                link.secrets.sNonce);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->c2sKey, want.c2sKey);
  EXPECT_EQ(keys->s2cKey, want.s2cKey);
  EXPECT_EQ(keys->c2sNonce, want.c2sNonce);
  EXPECT_EQ(keys->s2cNonce, want.s2cNonce);
  EXPECT_NE(want.c2sKey, want.s2cKey);
  EXPECT_NE(want.c2sNonce, want.s2cNonce);

  // The host seals with the host-to-client values; frames 0, 1 and 0x0102
  // match hand-sealed frames byte for byte.
  auto payload = bytes("pinned payload");
  std::map<uint64_t, std::vector<uint8_t>> sent;
  for (uint64_t i = 0; i <= 0x0102; ++i) {
    ASSERT_TRUE(link.host->writeMessage(net::kBinaryMessage, payload));
    auto m = link.raw->readMessage();
    ASSERT_TRUE(m);
    if (i == 0 || i == 1 || i == 0x0102) sent[i].assign(m->data.begin(), m->data.end());
  }
  for (auto& [counter, frame] : sent) {
    EXPECT_EQ(frame, sealFrame(want.s2cKey, want.s2cNonce, counter, 2, payload)) << counter;
  }
  EXPECT_EQ(std::vector<uint8_t>(sent[0x0102].begin(), sent[0x0102].begin() + 8),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 1, 2}));

  // The client's first frame also carries counter 0, under the other key
  // and base.
  auto clientFrame = link.clientFrame(net::kBinaryMessage, payload);
  EXPECT_EQ(clientFrame, sealFrame(want.c2sKey, want.c2sNonce, 0, 2, payload));
  EXPECT_NE(clientFrame, sent[0]);
  EXPECT_EQ(counterOf({net::kBinaryMessage, Bytes(clientFrame.begin(), clientFrame.end())}), 0u);

  // The host opens a hand-sealed text frame.
  link.toHost(clientFrame);
  link.toHost(sealFrame(want.c2sKey, want.c2sNonce, 1, 1, bytes("{}")));
  ASSERT_TRUE(link.host->readMessage());
  auto text = link.host->readMessage();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->type, net::kTextMessage);
  EXPECT_EQ(str(text->data), "{}");

  // Audio is type tag 3, both ways.
  link.toHost(sealFrame(want.c2sKey, want.c2sNonce, 2, 3, payload));
  auto audio = link.host->readMessage();
  ASSERT_TRUE(audio) << audio.error().message();
  EXPECT_EQ(audio->type, protocol::kAudioMessage);
  EXPECT_EQ(audio->data, std::vector<uint8_t>(payload.begin(), payload.end()));
  EXPECT_EQ(link.clientFrame(protocol::kAudioMessage, payload), sealFrame(want.c2sKey, want.c2sNonce, 1, 3, payload));
}

TEST(SecureChannel, PasswordAndNoncesChangeTheKeys) {
  Secrets base;
  auto k0 = protocol::deriveChannelKeys(base.shared, base.password, base.cNonce, base.sNonce);
  auto kEmpty = protocol::deriveChannelKeys(base.shared, "", base.cNonce, base.sNonce);
  // Swapping the nonces keeps the same 32 salt bytes in another order, so equal keys would mean
  // that the order is ignored.
  auto kSwapped = protocol::deriveChannelKeys(base.shared, base.password, base.sNonce, base.cNonce);
  ASSERT_TRUE(k0 && kEmpty && kSwapped);
  EXPECT_NE(k0->c2sKey, kEmpty->c2sKey);
  EXPECT_NE(k0->c2sKey, kSwapped->c2sKey);
}

TEST(SecureChannel, MessagesRoundTripBothWays) {
  Link link;
  std::vector<uint8_t> big(1 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
  struct Case {
    int type;
    std::vector<uint8_t> payload;
  } cases[] = {
      {net::kTextMessage, {'{', '}'}}, {net::kBinaryMessage, {}}, {net::kTextMessage, {}}, {net::kBinaryMessage, big},
      {protocol::kAudioMessage, {0, 1, 2, 3}}, {protocol::kAudioMessage, {}}};
  for (auto& c : cases) {
    auto frame = link.clientFrame(c.type, c.payload);
    EXPECT_EQ(frame.size(), protocol::kMinFrameSize + c.payload.size());
    link.toHost(frame);
    auto m = link.host->readMessage();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->data, c.payload);

    ASSERT_TRUE(link.host->writeMessage(c.type, c.payload));
    auto hostFrame = link.raw->readMessage();
    ASSERT_TRUE(hostFrame);
    ASSERT_TRUE(link.tap->writeMessage(net::kBinaryMessage, hostFrame->data));
    auto back = link.client->readMessage();
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->type, c.type);
    EXPECT_EQ(back->data, c.payload);
  }
}

TEST(SecureChannel, EachFrameIsSealedAfreshWhateverCameBefore) {
  // The sending side keeps its frame buffer between messages and lets a
  // large one go again: sizes up and down must never leak old bytes.
  Link link;
  ExpectedKeys want = expectedKeys(link.secrets);
  // The order matters: 10 bytes and then none right after 3 MiB would show leftovers in a kept
  // buffer, and the second 3 MiB makes it grow again.
  const size_t sizes[] = {3u << 20, 10, 0, 200000, 50000, 3u << 20, 1};
  uint64_t counter = 0;
  for (size_t n : sizes) {
    std::vector<uint8_t> payload(n);
    // Adding the size shifts the pattern between neighbouring cases: the 3 MiB payload starts with
    // 0 and the 10-byte one with 10, so stale bytes would not match.
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 7 + n);
    auto frame = link.clientFrame(net::kBinaryMessage, payload);
    EXPECT_TRUE(frame == sealFrame(want.c2sKey, want.c2sNonce, counter++, 2, payload)) << n << " bytes";
  }
}

TEST(SecureChannel, SmallestFrameIsAnEmptyBinaryMessage) {
  Link link;
  auto frame = link.clientFrame(net::kBinaryMessage, {});
  // 8 counter bytes, 1 type tag and 16 cipher tag bytes. The malformed cases below show that 24
  // bytes are refused, so this is the exact lower limit.
  ASSERT_EQ(frame.size(), 25u);
  link.toHost(frame);
  auto m = link.host->readMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, net::kBinaryMessage);
  EXPECT_TRUE(m->data.empty());
}

TEST(SecureChannel, ReplayedAndSkippedCountersAreRejected) {
  {
    Link link;
    auto f0 = link.clientFrame(net::kTextMessage, bytes("a"));
    link.toHost(f0);
    ASSERT_TRUE(link.host->readMessage());
    // The same bytes would still authenticate; it is the counter check that stops them, since the
    // host wants 1 after accepting 0.
    link.toHost(f0);
    auto r = link.host->readMessage();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "counter mismatch: got 0 want 1");
  }
  {
    Link link;
    link.toHost(link.clientFrame(net::kTextMessage, bytes("a")));
    // Uses counter 1 and is never delivered, so the host is handed 0 and then 2. A gap is refused
    // just like a repeat, which means that a lost frame cannot be skipped.
    link.clientFrame(net::kTextMessage, bytes("lost"));
    link.toHost(link.clientFrame(net::kTextMessage, bytes("c")));
    ASSERT_TRUE(link.host->readMessage());
    auto r = link.host->readMessage();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "counter mismatch: got 2 want 1");
  }
}

TEST(SecureChannel, EveryFlippedBitIsCaught) {
  std::vector<uint8_t> original = Link().clientFrame(net::kBinaryMessage, bytes("payload"));
  // The frame has 25 + 7 = 32 bytes, so 256 bits are flipped, each on a link of its own because a
  // failed read may use up the counter.
  for (size_t bit = 0; bit < original.size() * 8; ++bit) {
    Link link;  // same secrets, so the same frame 0 would open
    auto frame = original;
    frame[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    link.toHost(frame);
    auto r = link.host->readMessage();
    ASSERT_FALSE(r) << "bit " << bit;
    const std::string& msg = r.error().message();
    // Bits 0 to 63 lie in the clear counter, which is compared before anything is decrypted. Bit
    // 0, for instance, turns counter 0 into 2^56. The later bits are in the encrypted type tag,
    // the payload or the cipher tag, and fail authentication instead.
    if (bit < 64) {
      EXPECT_TRUE(startsWith(msg, "counter mismatch: got ") && msg.ends_with(" want 0"))
          << "bit " << bit << ": " << msg;
    } else {
      EXPECT_TRUE(startsWith(msg, "aead open: ")) << "bit " << bit << ": " << msg;
    }
  }
}

TEST(SecureChannel, FrameThatFailsToOpenUsesUpItsCounter) {
  Link link;
  auto f0 = link.clientFrame(net::kTextMessage, bytes("x"));
  auto bad = f0;
  // Damages the last byte of the cipher tag and leaves the counter at 0, so the frame passes the
  // counter check and fails on opening.
  bad.back() ^= 1;
  link.toHost(bad);
  auto r1 = link.host->readMessage();
  ASSERT_FALSE(r1);
  EXPECT_TRUE(startsWith(r1.error().message(), "aead open: "));
  // The intact frame is now refused because the host has moved on to 1. After a failed open,
  // sending the same frame again does not help.
  link.toHost(f0);
  auto r2 = link.host->readMessage();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "counter mismatch: got 0 want 1");
}

TEST(SecureChannel, MalformedFramesAreRejected) {
  ExpectedKeys keys = expectedKeys(Secrets());
  struct Case {
    const char* name;
    int wsType;
    std::vector<uint8_t> frame;
    std::string error;
  } cases[] = {
      {"text message", net::kTextMessage, std::vector<uint8_t>(40, 0), "expected binary frame, got 1"},
      {"24 bytes", net::kBinaryMessage, std::vector<uint8_t>(24, 0), "frame too short"},
      {"empty", net::kBinaryMessage, {}, "frame too short"},
      {"too large", net::kBinaryMessage, std::vector<uint8_t>(protocol::kMaxFrameSize + 1, 0),
       "frame too large: 16777473"},
      {"plaintext tag 4", net::kBinaryMessage, sealFrame(keys.c2sKey, keys.c2sNonce, 0, 4, bytes("x")),
       "unknown plaintext type 4"},
      {"plaintext tag 0", net::kBinaryMessage, sealFrame(keys.c2sKey, keys.c2sNonce, 0, 0, {}),
       "unknown plaintext type 0"},
      {"sealed for the other direction", net::kBinaryMessage,
       sealFrame(keys.s2cKey, keys.s2cNonce, 0, 1, bytes("x")),
       "aead open: chacha20poly1305: message authentication failed"},
  };
  for (auto& c : cases) {
    Link link;
    link.toHost(c.frame, c.wsType);
    auto r = link.host->readMessage();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

// A host channel over a real WebSocket, fed raw frames by the client end
// of the socket pair. Over a WebSocket the frame's counter and type tag are
// read apart from the payload, so sizes around that split matter.
struct WsLink {
  Secrets secrets;
  // Initialized from secrets, which must therefore stay declared above it.
  ExpectedKeys keys = expectedKeys(secrets);
  std::unique_ptr<net::WebSocketConn> peer;
  std::unique_ptr<protocol::SecureChannel> host;
  WsLink() {
    // A connected pair of local sockets takes the place of a TCP connection. One end has to act as
    // the WebSocket client, since the protocol treats the two directions differently.
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer = std::make_unique<net::WebSocketConn>(std::make_unique<net::TcpStream>(fds[0]),
                                                net::WebSocketOptions{.client = true});
    auto ws = std::make_unique<net::WebSocketConn>(std::make_unique<net::TcpStream>(fds[1]),
                                                   net::WebSocketOptions{});
    // Has to happen before the connection is moved into the channel, after which ws no longer owns
    // it.
    ws->markAuthenticated();
    host = std::move(*protocol::newSecureChannel(std::move(ws), secrets.shared, secrets.password,
                                                 secrets.cNonce, secrets.sNonce, false));
  }
};

TEST(SecureChannel, FramesOverAWebSocketOpenIntact) {
  WsLink link;
  // Sizes 7 to 9 and 16 to 17 lie around the 8-byte counter and the 9 bytes it makes up with the
  // type tag. 65536 + 3 needs the WebSocket's 64-bit length field, and 2 after more than 1 MiB
  // checks a small message following a large one.
  const std::vector<size_t> sizes = {0, 1, 7, 8, 9, 16, 17, 65536 + 3, (1u << 20) + 5, 2};
  std::vector<std::vector<uint8_t>> frames;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> payload(sizes[i]);
    for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<uint8_t>(k * 13 + i);
    // The index serves as the counter, so the frames must be sent in this order. Even ones are
    // text, type tag 1, and odd ones binary, type tag 2.
    frames.push_back(sealFrame(link.keys.c2sKey, link.keys.c2sNonce, i, i % 2 == 0 ? 1 : 2, payload));
  }
  // Writes on its own thread because a frame of over 1 MiB may not fit into the socket's buffer,
  // and the write would then block with nobody reading.
  std::jthread writing([&] {
    for (auto& f : frames) EXPECT_TRUE(link.peer->writeMessage(net::kBinaryMessage, f));
  });
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto m = link.host->readMessage();
    ASSERT_TRUE(m) << sizes[i] << ": " << m.error().message();
    EXPECT_EQ(m->type, i % 2 == 0 ? net::kTextMessage : net::kBinaryMessage);
    ASSERT_EQ(m->data.size(), sizes[i]);
    for (size_t k = 0; k < sizes[i]; ++k) {
      ASSERT_EQ(m->data[k], static_cast<uint8_t>(k * 13 + i)) << "size " << sizes[i] << " byte " << k;
    }
  }
}

TEST(SecureChannel, MalformedFramesOverAWebSocketAreRejected) {
  ExpectedKeys keys = expectedKeys(Secrets());
  auto good = sealFrame(keys.c2sKey, keys.c2sNonce, 0, 2, bytes("payload"));
  // Flips the lowest bit of one byte in a copy. Offset 8 is the type tag, 9 the first payload byte
  // and the last one the end of the cipher tag; the counter in bytes 0 to 7 stays 0, so all three
  // get as far as authentication.
  auto flip = [&](size_t at) {
    auto f = good;
    f[at] ^= 1;
    return f;
  };
  // Reading in pieces must give the same errors as reading whole frames over the pipe. A frame
  // with just a counter is reported as too short although its first part is complete, and the
  // frame with counter 1 is sealed correctly, so nothing but its number is wrong.
  struct Case {
    const char* name;
    int wsType;
    std::vector<uint8_t> frame;
    std::string error;
  } cases[] = {
      {"text message", net::kTextMessage, std::vector<uint8_t>(40, 0), "expected binary frame, got 1"},
      {"empty", net::kBinaryMessage, {}, "frame too short"},
      {"counter only", net::kBinaryMessage, std::vector<uint8_t>(8, 0), "frame too short"},
      {"24 bytes", net::kBinaryMessage, std::vector<uint8_t>(24, 0), "frame too short"},
      {"type tag flipped", net::kBinaryMessage, flip(8),
       "aead open: chacha20poly1305: message authentication failed"},
      {"payload flipped", net::kBinaryMessage, flip(9),
       "aead open: chacha20poly1305: message authentication failed"},
      {"cipher tag flipped", net::kBinaryMessage, flip(good.size() - 1),
       "aead open: chacha20poly1305: message authentication failed"},
      {"counter 1 first", net::kBinaryMessage, sealFrame(keys.c2sKey, keys.c2sNonce, 1, 2, {}),
       "counter mismatch: got 1 want 0"},
  };
  for (auto& c : cases) {
    WsLink link;
    ASSERT_TRUE(link.peer->writeMessage(c.wsType, c.frame));
    auto r = link.host->readMessage();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST(SecureChannel, LargestFrameIsAccepted) {
  Link link;
  // Leaves room for the 25 bytes of overhead: 16777472 - 25 = 16777447. The frame then hits the
  // limit exactly, and the malformed cases show that one byte more is refused.
  std::vector<uint8_t> payload(protocol::kMaxFrameSize - protocol::kMinFrameSize, 0xab);
  auto frame = link.clientFrame(net::kBinaryMessage, payload);
  ASSERT_EQ(frame.size(), 16777472u);
  link.toHost(frame);
  auto m = link.host->readMessage();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->data.size(), payload.size());
}

TEST(SecureChannel, UnsupportedTypeDoesNotUseACounter) {
  Link link;
  for (int type : {0, 4, -1}) {
    auto st = link.host->writeMessage(type, bytes("x"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "unsupported msgType " + std::to_string(type));
  }
  // Nothing went out.
  link.raw->setReadDeadline(net::MessageConn::Clock::now());
  EXPECT_FALSE(link.raw->readMessage());
  link.raw->setReadDeadline({});
  ASSERT_TRUE(link.host->writeMessage(net::kTextMessage, bytes("x")));
  auto m = link.raw->readMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(counterOf(*m), 0u);
}

TEST(SecureChannel, ConcurrentWritersSendInCounterOrder) {
  Link link;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  {
    // The threads are joined at the end of the block, so all 1000 messages wait in the pipe before
    // the first is read.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&link, t] {
        for (int i = 0; i < kPerThread; ++i) {
          std::string p = std::to_string(t) + ":" + std::to_string(i);
          ASSERT_TRUE(link.host->writeMessage(net::kTextMessage, bytes(p)));
        }
      });
    }
  }
  // On the wire: 0, 1, 2, ... with no gap; every frame opens in turn on the
  // client, and each writer's messages keep their order.
  int next[kThreads] = {};
  for (uint64_t want = 0; want < kThreads * kPerThread; ++want) {
    auto frame = link.raw->readMessage();
    ASSERT_TRUE(frame);
    // Holds only if taking a counter and writing the frame are one step. If two writers could swap
    // places in between, a frame would overtake a lower counter and the receiver would refuse it.
    ASSERT_EQ(counterOf(*frame), want);
    ASSERT_TRUE(link.tap->writeMessage(net::kBinaryMessage, frame->data));
    auto m = link.client->readMessage();
    ASSERT_TRUE(m) << m.error().message();
    std::string s = str(m->data);
    // The payload "2:17" is message 17 of writer 2, so next[2] must be 17 at that point and
    // becomes 18.
    int t = std::stoi(s.substr(0, s.find(':')));
    EXPECT_EQ(std::stoi(s.substr(s.find(':') + 1)), next[t]++);
  }
}

// A host-role and a client-role channel over one WebSocket socket pair.
struct ChannelPair {
  Secrets secrets;
  std::unique_ptr<protocol::SecureChannel> host, client;
  ChannelPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto c = std::make_unique<net::WebSocketConn>(std::make_unique<net::TcpStream>(fds[0]),
                                                  net::WebSocketOptions{.client = true});
    auto h = std::make_unique<net::WebSocketConn>(std::make_unique<net::TcpStream>(fds[1]), net::WebSocketOptions{});
    h->markAuthenticated();
    host = std::move(*protocol::newSecureChannel(std::move(h), secrets.shared, secrets.password, secrets.cNonce,
                                                 secrets.sNonce, false));
    client = std::move(*protocol::newSecureChannel(std::move(c), secrets.shared, secrets.password, secrets.cNonce,
                                                   secrets.sNonce, true));
  }
};

// A batch goes out as the frames its messages would make one by one, in
// order and numbered on from what came before (the reader checks every
// counter), both ways; a batch larger in all than the largest frame passes
// as frames each within it.
TEST(SecureChannel, BatchesArriveAsTheirMessagesInCounterOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  } cases[] = {
      {"small ones", {0, 1, 17, 1024, 3, 1024, 1024, 0}},
      {"mixed with a large one", {5, (1u << 20) + 3, 7}},
      {"more than the largest frame in all", {9u << 20, 9u << 20, 1}},
      {"more than fit on the stack", std::vector<size_t>(40, 33)},
  };
  for (bool fromHost : {true, false}) {
    ChannelPair p;
    protocol::SecureChannel& writer = fromHost ? *p.host : *p.client;
    protocol::SecureChannel& reader = fromHost ? *p.client : *p.host;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fromHost ? ", from the host" : ", from the client"));
      std::vector<std::vector<uint8_t>> payloads;
      std::vector<protocol::SecureChannel::Outgoing> batch;
      for (size_t i = 0; i < c.sizes.size(); ++i) {
        payloads.emplace_back(c.sizes[i]);
        for (size_t k = 0; k < c.sizes[i]; ++k) payloads.back()[k] = static_cast<uint8_t>(k * 7 + i);
      }
      for (size_t i = 0; i < payloads.size(); ++i) {
        batch.push_back({i % 2 == 0 ? net::kTextMessage : net::kBinaryMessage, payloads[i]});
      }
      std::jthread writing([&] {
        EXPECT_TRUE(writer.writeMessages(batch));
        EXPECT_TRUE(writer.writeMessage(net::kTextMessage, bytes("after")));
      });
      for (size_t i = 0; i < payloads.size(); ++i) {
        auto m = reader.readMessage();
        ASSERT_TRUE(m) << "message " << i << ": " << m.error().message();
        EXPECT_EQ(m->type, i % 2 == 0 ? net::kTextMessage : net::kBinaryMessage);
        ASSERT_TRUE(m->data == payloads[i]) << "message " << i;
      }
      auto after = reader.readMessage();
      ASSERT_TRUE(after) << after.error().message();
      EXPECT_EQ(str(after->data), "after");
    }
  }
}

// A batch with a bad type fails whole before it uses a counter: nothing
// goes out and the next frame carries the counter that was next before.
TEST(SecureChannel, BatchWithAnUnsupportedTypeSendsNothing) {
  Link link;
  const protocol::SecureChannel::Outgoing batch[] = {
      {net::kTextMessage, bytes("a")}, {4, bytes("b")}, {net::kBinaryMessage, bytes("c")}};
  auto st = link.host->writeMessages(batch);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unsupported msgType 4");
  link.raw->setReadDeadline(net::MessageConn::Clock::now());
  EXPECT_FALSE(link.raw->readMessage());
  link.raw->setReadDeadline({});
  ASSERT_TRUE(link.host->writeMessage(net::kTextMessage, bytes("x")));
  auto m = link.raw->readMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(counterOf(*m), 0u);
}

// A peer that stops reading: a batch's write fails at the write deadline,
// and the channel's later writes fail at once instead of sending a frame
// after a partial one.
TEST(SecureChannel, BatchToAPeerThatStopsReadingFailsAtTheDeadline) {
  ChannelPair p;
  std::vector<uint8_t> payload(1024, 9);
  std::vector<protocol::SecureChannel::Outgoing> batch(8, {net::kBinaryMessage, payload});
  Status st;
  for (int i = 0; i < 1000000 && st; ++i) {
    p.host->setWriteDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    st = p.host->writeMessages(batch);
  }
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(net::kTimeoutError)) << st.error().message();
  p.host->setWriteDeadline({});
  auto again = p.host->writeMessages(batch);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("broken by an earlier failed write"), std::string::npos) << again.error().message();
}

TEST(SecureChannel, CloseEndsABlockedReadAndTheConnection) {
  Link link;
  // The close may come before or during the read below, and the read has to fail in both cases.
  std::jthread closer([&link] { link.host->close(); });
  auto r = link.host->readMessage();
  EXPECT_FALSE(r);
  // After the join the close has certainly finished, so the failing write is not a matter of
  // timing.
  closer.join();
  EXPECT_FALSE(link.host->writeMessage(net::kTextMessage, bytes("x")));
  auto peer = link.raw->readMessage();
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().message(), "pipe: peer closed");
  link.host->close();  // twice is fine
}

TEST(SecureChannel, ReadDeadlineReachesTheConnection) {
  Link link;
  // The deadline has already passed when the read starts. The expected text is the pipe's own,
  // which shows that the channel hands the deadline down and passes the error back unchanged.
  link.host->setReadDeadline(net::MessageConn::Clock::now());
  auto r = link.host->readMessage();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pipe: read deadline exceeded");
}

}  // namespace
}  // namespace vormel::host
