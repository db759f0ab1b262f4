/*
 * Runs the client and host sides of the password handshake against each other, or one side against
 * messages built by hand, over an in-memory pipe. In version 1 the host answers with a tag made
 * from the password, and the client's knowledge of it shows first when a frame opens. Version 2
 * uses CPace and has both sides confirm the key before the host accepts the channel. Where the two
 * sides wait for each other, the host runs on its own thread and its result is read after a join.
 * Where one side needs just a single prepared message, that message is queued in the pipe first
 * and everything stays on one thread.
 */
#include "protocol/handshake.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto.h"
#include "protocol/cpace.h"
#include "support/pipe_conn.h"

namespace vormel::host {
namespace {

using testing::PipeConn;
using Channel = std::unique_ptr<protocol::SecureChannel>;

// Gives a view and not a copy, so the characters must outlive its use. A temporary string is fine
// as an argument within one full expression.
std::span<const uint8_t> bytes(std::string_view s) { return crypto::bytesOf(s); }

// A client built by hand from the wire format, so that tests can send
// malformed or hostile messages and ignore what a proper client checks.
struct RawClient {
  // The private half is kept so that a test can compute the shared secret itself and carry on past
  // a tag it knows to be wrong.
  crypto::X25519KeyPair eph;
  std::array<uint8_t, 16> nC{};

  static RawClient make() {
    RawClient c;
    c.eph = *crypto::generateX25519();
    EXPECT_TRUE(crypto::randomBytes(c.nC));
    return c;
  }
  // Layout: version at byte 0, public key at 1 to 32, nonce at 33 to 48, 49 bytes in all. Tests
  // that damage a message rely on these offsets.
  std::vector<uint8_t> msg1() const {
    std::vector<uint8_t> m{protocol::kProtocolVersion};
    m.insert(m.end(), eph.publicKey.begin(), eph.publicKey.end());
    m.insert(m.end(), nC.begin(), nC.end());
    return m;
  }
};

// The fields of message 2 in wire order, without the version byte that comes before them.
struct Msg2 {
  std::array<uint8_t, 32> eS;
  std::array<uint8_t, 16> nS;
  std::array<uint8_t, 16> tag;
};

// The offsets follow from the layout: the key starts at 1, the nonce at 1 + 32 = 33 and the tag at
// 33 + 16 = 49, which ends the message at 65 bytes.
Msg2 parseMsg2(const net::Message& m) {
  EXPECT_EQ(m.type, net::kBinaryMessage);
  EXPECT_EQ(m.data.size(), protocol::kHandshakeMsg2Size);
  EXPECT_EQ(m.data[0], protocol::kProtocolVersion);
  Msg2 r;
  std::copy_n(m.data.begin() + 1, 32, r.eS.begin());
  std::copy_n(m.data.begin() + 33, 16, r.nS.begin());
  std::copy_n(m.data.begin() + 49, 16, r.tag.begin());
  return r;
}

// Runs the host side on its own thread against the given connection end.
class HostThread {
 public:
  // The thread starts inside the constructor, and the connection moves into it, so the host side
  // owns its pipe end and the test can no longer touch it.
  HostThread(std::unique_ptr<net::MessageConn> conn, std::string password)
      : thread_([this, c = std::move(conn), pw = std::move(password)]() mutable {
          result_ = protocol::performHandshakeServer(std::move(c), pw);
        }) {}
  // Waits for the handshake to end, so the thread's write to result_ is complete before it is
  // read. Call it once per object: joining a thread that was already joined throws.
  Result<Channel>& result() {
    thread_.join();
    return result_;
  }

 private:
  // Has to stay above thread_. Members are built in the order they are declared, so the result
  // exists before the thread can write to it, and on destruction the thread is joined before the
  // result goes away.
  Result<Channel> result_ = fail("not run");
  std::jthread thread_;
};

TEST(HandshakeTag, IsTruncatedHmacOverKeysThenNonces) {
  // The four parts have different fill values, so swapping any two of them would change the tag.
  // Together they are 32 + 32 + 16 + 16 = 96 bytes.
  std::vector<uint8_t> eC(32, 1), eS(32, 2), nC(16, 3), nS(16, 4);
  std::vector<uint8_t> all;
  for (auto* p : {&eC, &eS, &nC, &nS}) all.insert(all.end(), p->begin(), p->end());
  // Covers an empty key, a short one, and one longer than the 64-byte block of SHA-256, which HMAC
  // hashes down before use.
  for (std::string pw : {"", "secret",
                         "pässwörd with a long tail beyond the block size of sha-256 "
                         "................................................"}) {
    auto tag = protocol::handshakeTag(pw, eC, eS, nC, nS);
    auto mac = crypto::hmacSha256(bytes(pw), all);
    ASSERT_TRUE(tag && mac);
    // Stops at the end of the 16-byte tag, so it checks the tag against the first half of the
    // 32-byte MAC.
    EXPECT_TRUE(std::equal(tag->begin(), tag->end(), mac->begin())) << pw;
  }
}

TEST(HandshakeServer, RejectsBadMessage1) {
  RawClient client = RawClient::make();
  auto good = client.msg1();
  auto shortMsg = good;
  shortMsg.pop_back();
  // Keeps the full 49 bytes, so the message passes the size check and is refused for its version.
  auto v3 = good;
  v3[0] = 0x03;
  auto zeroKey = good;
  // Clears just the 32 key bytes. The message is well formed, and the refusal has to come from the
  // key agreement, which would give an all-zero secret.
  std::fill(zeroKey.begin() + 1, zeroKey.begin() + 33, 0);

  struct Case {
    const char* name;
    int type;
    std::vector<uint8_t> data;
    std::string error;
    // Set where the end of the message comes from the crypto layer, so that the test fixes just
    // the part the handshake puts in front.
    bool prefixOnly;
  } cases[] = {
      {"text", net::kTextMessage, good, "msg1 must be binary", false},
      {"48 bytes", net::kBinaryMessage, shortMsg, "msg1 size 48 != 49", false},
      {"empty", net::kBinaryMessage, {}, "msg1 size 0 != 49", false},
      {"version 3", net::kBinaryMessage, v3, "unsupported protocol version 0x03", false},
      {"zero key", net::kBinaryMessage, zeroKey, "ecdh: ", true},
  };
  for (auto& c : cases) {
    auto [clientEnd, hostEnd] = PipeConn::makePair();
    // The pipe keeps the message until it is read, so the host can run afterwards on the same
    // thread without blocking.
    ASSERT_TRUE(clientEnd->writeMessage(c.type, c.data));
    auto r = protocol::performHandshakeServer(std::move(hostEnd), "pw");
    ASSERT_FALSE(r) << c.name;
    if (c.prefixOnly) {
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.name << ": " << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
    // Nothing was sent back and the connection was closed.
    auto reply = clientEnd->readMessage();
    // A closed pipe makes this read fail at once. If the host had kept its end open without
    // replying, the read would wait.
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().message(), "pipe: peer closed");
  }
}

TEST(HandshakeServer, TransportErrorIsWrapped) {
  auto [clientEnd, hostEnd] = PipeConn::makePair();
  clientEnd->close();
  auto r = protocol::performHandshakeServer(std::move(hostEnd), "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read msg1: pipe: peer closed");
  // The wrapped text is for logs; the original error stays reachable as the cause, so code can
  // still look at what the transport reported.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "pipe: peer closed");
}

TEST(Handshake, SamePasswordGivesWorkingChannels) {
  for (uint8_t version : {protocol::kProtocolVersion, protocol::kProtocolVersion2})
  for (std::string pw : {"correct horse", ""}) {
    SCOPED_TRACE(::testing::Message() << "version " << int(version) << " password \"" << pw << "\"");
    auto [clientEnd, hostEnd] = PipeConn::makePair();
    // Both sides wait for the other's message, so running them one after the other on a single
    // thread would block.
    HostThread host(std::move(hostEnd), pw);
    auto client = protocol::performHandshakeClient(std::move(clientEnd), pw, version);
    auto& hostCh = host.result();
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE(hostCh) << hostCh.error().message();

    // Both sides derived the same keys: each opens what the other sealed.
    ASSERT_TRUE((*client)->writeMessage(net::kTextMessage, bytes(R"({"type":"hello"})")));
    auto got = (*hostCh)->readMessage();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->type, net::kTextMessage);
    EXPECT_EQ(std::string(got->data.begin(), got->data.end()), R"({"type":"hello"})");

    ASSERT_TRUE((*hostCh)->writeMessage(net::kBinaryMessage, bytes("frame")));
    auto back = (*client)->readMessage();
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->type, net::kBinaryMessage);
    EXPECT_EQ(std::string(back->data.begin(), back->data.end()), "frame");
  }
}

TEST(Handshake, WrongPasswordIsCaughtByClientAndByHost) {
  // A proper client rejects message 2 and sends nothing further.
  {
    auto [clientEnd, hostEnd] = PipeConn::makePair();
    HostThread host(std::move(hostEnd), "host password");
    auto client = protocol::performHandshakeClient(std::move(clientEnd), "guess", protocol::kProtocolVersion);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), "serverTag mismatch (wrong password?)");
    auto& hostCh = host.result();
    // A version 1 host succeeds even here: it is done once message 2 is sent and has no proof yet
    // that the client knows the password. Such a channel must not be taken for a login until a
    // frame has opened.
    ASSERT_TRUE(hostCh);
    auto r = (*hostCh)->readMessage();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "pipe: peer closed");
  }
  // A client that ignores the tag cannot get a frame past the host.
  {
    auto [clientEnd, hostEnd] = PipeConn::makePair();
    RawClient raw = RawClient::make();
    ASSERT_TRUE(clientEnd->writeMessage(net::kBinaryMessage, raw.msg1()));
    auto hostCh = protocol::performHandshakeServer(std::move(hostEnd), "host password");
    ASSERT_TRUE(hostCh);
    auto m2 = clientEnd->readMessage();
    ASSERT_TRUE(m2);
    Msg2 p = parseMsg2(*m2);
    auto shared = crypto::x25519SharedSecret(raw.eph.privateKey, p.eS);
    ASSERT_TRUE(shared);
    // The key agreement part is correct, so the password is the one input that differs from the
    // host's. The failure below therefore shows that the password goes into the channel keys and
    // not just into the tag.
    auto rogue = protocol::newSecureChannel(std::move(clientEnd), *shared, "guess", raw.nC, p.nS, true);
    ASSERT_TRUE(rogue);
    ASSERT_TRUE((*rogue)->writeMessage(net::kTextMessage, bytes("{}")));
    auto r = (*hostCh)->readMessage();
    ASSERT_FALSE(r);
    // The frame is refused when it is opened, which is where a version 1 host first notices a
    // wrong password.
    EXPECT_EQ(r.error().message().rfind("aead open: ", 0), 0u) << r.error().message();
  }
}

TEST(HandshakeServer, Message2CarriesFreshValuesAndTheTag) {
  RawClient raw = RawClient::make();
  Msg2 first{}, second{};
  // Sends the same message 1 twice on separate connections, so any difference between the two
  // replies comes from the host.
  for (Msg2* out : {&first, &second}) {
    auto [clientEnd, hostEnd] = PipeConn::makePair();
    ASSERT_TRUE(clientEnd->writeMessage(net::kBinaryMessage, raw.msg1()));
    auto hostCh = protocol::performHandshakeServer(std::move(hostEnd), "pw");
    ASSERT_TRUE(hostCh) << hostCh.error().message();
    auto m2 = clientEnd->readMessage();
    ASSERT_TRUE(m2);
    *out = parseMsg2(*m2);
    // Computed from the keys and nonces as the client sees them, so it also confirms that message
    // 2 carries the values the host used for its tag.
    auto tag = protocol::handshakeTag("pw", raw.eph.publicKey, out->eS, raw.nC, out->nS);
    ASSERT_TRUE(tag);
    EXPECT_EQ(*tag, out->tag);
    // Exactly one message was sent.
    clientEnd->setReadDeadline(net::MessageConn::Clock::now());
    // With the deadline already reached, the read returns an error when nothing is queued, where
    // it would otherwise wait for a second message.
    EXPECT_FALSE(clientEnd->readMessage());
  }
  // Same client key and nonce, yet a new host key, nonce and tag.
  EXPECT_NE(first.eS, second.eS);
  EXPECT_NE(first.nS, second.nS);
  EXPECT_NE(first.tag, second.tag);
}

TEST(HandshakeClient, RejectsBadMessage2) {
  struct Case {
    const char* name;
    std::vector<uint8_t> msg2;
    std::string error;
  } cases[] = {
      {"64 bytes", std::vector<uint8_t>(64, 1), "bad msg2 length 64"},
      {"version 0x7f",
       [] {
         // 65 bytes is the right length, so the message passes the length check and the version
         // check is the one that refuses it.
         std::vector<uint8_t> m(65, 0);
         m[0] = 0x7f;
         return m;
       }(),
       "bad version 0x7f"},
      {"garbage tag",
       [] {
         // Length and version are right, so the client goes on to compute the tag it expects and
         // finds that the nines do not match it.
         std::vector<uint8_t> m(65, 9);
         m[0] = protocol::kProtocolVersion;
         return m;
       }(),
       "serverTag mismatch (wrong password?)"},
  };
  for (auto& c : cases) {
    auto [clientEnd, hostEnd] = PipeConn::makePair();
    // The false reply is queued before the client starts. The client still sends message 1 first
    // and then reads this as the answer.
    ASSERT_TRUE(hostEnd->writeMessage(net::kBinaryMessage, c.msg2));
    auto r = protocol::performHandshakeClient(std::move(clientEnd), "pw", protocol::kProtocolVersion);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // Message 1 went out, then nothing else.
    auto m1 = hostEnd->readMessage();
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->data.size(), protocol::kHandshakeMsg1Size);
    // Fails without a deadline because the client has closed its end after the error, which also
    // shows that no further message was queued.
    EXPECT_FALSE(hostEnd->readMessage());
  }
}

// Records the read deadlines the handshake sets and lets a set deadline
// expire at once, so that a silent client is dropped without a real wait.
class DeadlineRecorder : public net::MessageConn {
 public:
  // The log is not owned and has to outlive this object, which the handshake takes over and
  // destroys. The tests therefore declare the vector first.
  explicit DeadlineRecorder(std::unique_ptr<PipeConn> inner, std::vector<Clock::time_point>* log)
      : inner_(std::move(inner)), log_(log) {}
  Result<net::Message> readMessage() override { return inner_->readMessage(); }
  Status writeMessage(int type, std::span<const std::span<const uint8_t>> parts) override {
    return inner_->writeMessage(type, parts);
  }
  void close() override { inner_->close(); }
  void setReadDeadline(Clock::time_point t) override {
    log_->push_back(t);
    // A default time point means no deadline and is passed on as it is. Any other value is
    // replaced by the current time, so a read with nothing queued fails at once while the log
    // keeps the value that was asked for.
    inner_->setReadDeadline(t == Clock::time_point{} ? t : Clock::now());
  }
  void setWriteDeadline(Clock::time_point t) override { inner_->setWriteDeadline(t); }

 private:
  std::unique_ptr<PipeConn> inner_;
  std::vector<Clock::time_point>* log_;
};

TEST(HandshakeServer, Message1MustArriveWithinTenSeconds) {
  using Clock = net::MessageConn::Clock;
  // A client that connects and never sends.
  {
    auto [clientEnd, hostEnd] = PipeConn::makePair();
    std::vector<Clock::time_point> deadlines;
    auto before = Clock::now();
    auto r = protocol::performHandshakeServer(
        std::make_unique<DeadlineRecorder>(std::move(hostEnd), &deadlines), "pw");
    auto after = Clock::now();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "read msg1: pipe: read deadline exceeded");
    // One call sets the deadline and one clears it, and the clearing happens on the failure path
    // as well.
    ASSERT_EQ(deadlines.size(), 2u);
    // The handshake reads the clock somewhere between before and after, so its deadline must lie
    // between those two times plus the timeout. This avoids an exact comparison that would depend
    // on the speed of the machine.
    EXPECT_GE(deadlines[0], before + protocol::kMsg1Timeout);
    EXPECT_LE(deadlines[0], after + protocol::kMsg1Timeout);
    EXPECT_EQ(deadlines[1], Clock::time_point{});
    EXPECT_EQ(protocol::kMsg1Timeout, std::chrono::seconds(10));
  }
  // After message 1 the deadline is cleared, so the caller's own read
  // deadlines rule the channel.
  {
    auto [clientEnd, hostEnd] = PipeConn::makePair();
    std::vector<Clock::time_point> deadlines;
    // Must be queued before the handshake starts: the recorder lets the deadline expire at once,
    // so just a message that is already waiting can still be read.
    ASSERT_TRUE(clientEnd->writeMessage(net::kBinaryMessage, RawClient::make().msg1()));
    auto r = protocol::performHandshakeServer(
        std::make_unique<DeadlineRecorder>(std::move(hostEnd), &deadlines), "pw");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(deadlines.size(), 2u);
    EXPECT_NE(deadlines[0], Clock::time_point{});
    EXPECT_EQ(deadlines[1], Clock::time_point{});
  }
}

// The real pipe honours the deadline itself (no recorder): a read blocked
// with a deadline in the near future ends with the deadline error.
TEST(PipeConn, ReadDeadlineAndCloseUnblockReads) {
  auto [a, b] = PipeConn::makePair();
  a->setReadDeadline(net::MessageConn::Clock::now() + std::chrono::milliseconds(20));
  auto r = a->readMessage();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pipe: read deadline exceeded");
  // Without clearing the old deadline, the next read would end with the deadline error again and
  // not with the close.
  a->setReadDeadline({});
  // The close may come before or during the read below; both orders give the same error, so no
  // synchronisation is needed. The thread is declared after b and is joined before b is destroyed.
  std::jthread closer([&b] { b->close(); });
  auto r2 = a->readMessage();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "pipe: peer closed");
}

// --- version 2 -------------------------------------------------------------

// Runs the host side with options on its own thread.
class HostV2Thread {
 public:
  // The options are moved into the thread, but anything their callbacks capture by reference still
  // belongs to the test and has to outlive this object.
  HostV2Thread(std::unique_ptr<net::MessageConn> conn, std::string password, protocol::ServerHandshakeOptions opts = {})
      : thread_([this, c = std::move(conn), pw = std::move(password), o = std::move(opts)]() mutable {
          result_ = protocol::performHandshakeServer(std::move(c), pw, o, &info_);
        }) {}
  Result<Channel>& result() {
    // The check allows result() and info() to be called in any order and more than once; whichever
    // comes first does the join.
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  const protocol::ServerHandshakeInfo& info() {
    // The handshake fills info_ from its own thread, so it may be read just after the join.
    if (thread_.joinable()) thread_.join();
    return info_;
  }

 private:
  Result<Channel> result_ = fail("not run");
  protocol::ServerHandshakeInfo info_;
  // Declared last so that result_ and info_ exist before the thread starts and outlive it.
  std::jthread thread_;
};

TEST(HandshakeV2, BothSidesConfirmAndTheHostKnowsAtOnce) {
  auto [clientEnd, hostEnd] = PipeConn::makePair();
  HostV2Thread host(std::move(hostEnd), "pw");
  // No version is given here, and the check on the host's info below shows that this selects
  // version 2.
  auto client = protocol::performHandshakeClient(std::move(clientEnd), "pw");
  ASSERT_TRUE(client) << client.error().message();
  auto& hostCh = host.result();
  ASSERT_TRUE(hostCh) << hostCh.error().message();
  // The host has the client's proof before any frame.
  EXPECT_TRUE(host.info().proven);
  EXPECT_EQ(host.info().version, protocol::kProtocolVersion2);
}

TEST(HandshakeV2, WrongPasswordFailsOnBothSides) {
  // A proper client finds the host's confirmation wrong and sends nothing;
  // the host sees no confirmation.
  {
    auto [clientEnd, hostEnd] = PipeConn::makePair();
    HostV2Thread host(std::move(hostEnd), "host password");
    auto client = protocol::performHandshakeClient(std::move(clientEnd), "guess");
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), "serverTag mismatch (wrong password?)");
    EXPECT_TRUE(client.error().is(protocol::kWrongPassword));
    auto& r = host.result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no key confirmation from the client (wrong password?): pipe: peer closed");
    // The two flags separate the stages: message 2 went out, so the client was answered, but no
    // valid confirmation came back, so nothing is proven.
    EXPECT_TRUE(host.info().answered);
    EXPECT_FALSE(host.info().proven);
  }
  // A client that ignores the host's confirmation and sends its own, made
  // with its password, is refused by the host at message 3.
  {
    auto [clientEnd, hostEnd] = PipeConn::makePair();
    HostV2Thread host(std::move(hostEnd), "host password");
    std::array<uint8_t, 16> sid{};
    sid.fill(7);
    // The password enters here: it determines the base point for the exchange. With "guess" the
    // two sides work from different points and cannot reach the same key.
    auto g = protocol::cpace::generator("guess", sid);
    auto y = protocol::cpace::randomScalar();
    auto ya = protocol::cpace::publicShare(*y, *g);
    // Message 1 of version 2 is the version byte, 16 bytes of session id and the 32-byte client
    // share, 49 bytes in all.
    std::vector<uint8_t> m1{protocol::kProtocolVersion2};
    m1.insert(m1.end(), sid.begin(), sid.end());
    m1.insert(m1.end(), ya->begin(), ya->end());
    ASSERT_TRUE(clientEnd->writeMessage(net::kBinaryMessage, m1));
    auto m2 = clientEnd->readMessage();
    ASSERT_TRUE(m2);
    ASSERT_EQ(m2->data.size(), protocol::kV2Msg2Size);
    auto yb = std::span(m2->data).subspan(1, 32);
    // The shares go in as client first, then host, whichever side is computing. Swapping them
    // would give a different key even with the right password.
    auto isk = protocol::cpace::sharedIsk(*y, yb, sid, *ya, yb);
    ASSERT_TRUE(isk);
    // Covers message 2 up to byte 33, the version and the host's share. The confirmation that
    // follows is itself derived from these keys, so it cannot be part of their input.
    auto keys = protocol::deriveV2Keys(*isk, m1, std::span(m2->data).first(33));
    ASSERT_TRUE(keys);
    std::vector<uint8_t> m3{protocol::kProtocolVersion2};
    m3.insert(m3.end(), keys->clientConfirm.begin(), keys->clientConfirm.end());
    ASSERT_TRUE(clientEnd->writeMessage(net::kBinaryMessage, m3));
    auto& r = host.result();
    ASSERT_FALSE(r);
    // The confirmation has the right form but was made from other keys, so this is the mismatch
    // error and not the one for a missing confirmation.
    EXPECT_EQ(r.error().message(), "client key confirmation mismatch (wrong password)");
    EXPECT_TRUE(r.error().is(protocol::kWrongPassword));
    EXPECT_FALSE(clientEnd->readMessage());  // closed, nothing more sent
  }
}

// Forwards whole messages between a client pipe and a host pipe, letting
// the test rewrite each one (the man in the middle).
class Middle {
 public:
  using Rewrite = std::function<void(int direction, size_t index, Bytes&)>;
  Middle(std::unique_ptr<net::MessageConn> toClient, std::unique_ptr<net::MessageConn> toHost, Rewrite rw)
      : a_(std::move(toClient)), b_(std::move(toHost)), rw_(std::move(rw)) {
    // Started in the constructor body, when both connections and the callback have been set. With
    // one thread per direction, neither side has to wait for the other to speak.
    up_ = std::jthread([this] { pump(*a_, *b_, 0); });
    down_ = std::jthread([this] { pump(*b_, *a_, 1); });
  }
  // Closing both ends wakes a pump that is blocked in a read. The threads are declared last, so
  // they are joined before the connections they use are destroyed.
  ~Middle() {
    a_->close();
    b_->close();
  }

 private:
  void pump(net::MessageConn& from, net::MessageConn& to, int dir) {
    for (size_t i = 0;; ++i) {
      auto m = from.readMessage();
      if (!m) break;
      // Called from both pump threads, possibly at the same time, so a callback that changes
      // shared state needs its own locking. The index counts messages separately for each
      // direction.
      rw_(dir, i, m->data);
      if (!to.writeMessage(m->type, m->data)) break;
    }
    // Passes the close on, so that when one side gives up the other sees it and does not wait for
    // a message that will not come.
    to.close();
  }
  std::unique_ptr<net::MessageConn> a_, b_;
  Rewrite rw_;
  std::jthread up_, down_;
};

TEST(HandshakeV2, TamperingAndDowngradeAreDetected) {
  struct Case {
    const char* name;
    bool allowV1;
    int direction;
    // Together with the direction and the offset this picks one byte. Direction 0 is client to
    // host, so index 0 there is message 1 and index 1 is message 3; direction 1, index 0 is
    // message 2.
    size_t index;
    // In message 1 the session id takes bytes 1 to 16 and the client's point 17 to 48, so offset 3
    // hits the id and 20 the point. In message 2 the host's point takes bytes 1 to 32 and the
    // confirmation follows, so 5 hits the point and 40 the confirmation.
    size_t offset;
    uint8_t value;  // XORed in, or the new byte when offset is 0
    // Compared as a prefix. An empty string leaves that side's error unchecked, and the general
    // conditions in the loop still apply.
    std::string hostError;
    std::string clientError;
  } cases[] = {
      // Version 1 turned off: rewriting the version of message 1 gets the
      // peer turned away; nothing is answered.
      {"downgrade, v1 off", false, 0, 0, 0, protocol::kProtocolVersion,
       "protocol version 1 is turned off ([auth] allow_v1)", "host refused handshake version 2"},
      // Version 1 on: the host answers version 1, which a version 2 client
      // does not take for an answer to its message.
      {"downgrade, v1 on", true, 0, 0, 0, protocol::kProtocolVersion, "", "bad version 0x01"},
      {"session id", true, 0, 0, 3, 0x01, "no key confirmation", "serverTag mismatch (wrong password?)"},
      {"client point", true, 0, 0, 20, 0x01, "", ""},
      {"host point", true, 1, 0, 5, 0x01, "no key confirmation", ""},
      {"host confirmation", true, 1, 0, 40, 0x01, "no key confirmation", "serverTag mismatch (wrong password?)"},
      {"client confirmation", true, 0, 1, 10, 0x01, "client key confirmation mismatch (wrong password)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [clientEnd, midClient] = PipeConn::makePair();
    auto [midHost, hostEnd] = PipeConn::makePair();
    protocol::ServerHandshakeOptions opts;
    opts.allowV1 = c.allowV1;
    HostV2Thread host(std::move(hostEnd), "pw", opts);
    Middle mid(std::move(midClient), std::move(midHost), [&](int dir, size_t i, Bytes& m) {
      // Messages that are not the target pass through unchanged. The size test keeps the write
      // inside the message.
      if (dir != c.direction || i != c.index || m.size() <= c.offset) return;
      if (c.offset == 0) {
        m[0] = c.value;
      } else {
        m[c.offset] ^= c.value;
      }
    });
    auto client = protocol::performHandshakeClient(std::move(clientEnd), "pw");
    auto& hostCh = host.result();
    // Whatever was changed, the two never agree on a channel.
    EXPECT_FALSE(client && hostCh && host.info().proven);
    // Only a changed message 3 reaches the host after the client is done.
    if (!(c.direction == 0 && c.index == 1)) {
      // When message 3 is the one changed, the client has already checked the host and finished,
      // so it may hold a channel that the host refuses.
      EXPECT_FALSE(client) << "client accepted a tampered handshake";
    }
    if (!client && !c.clientError.empty()) {
      EXPECT_EQ(client.error().message().rfind(c.clientError, 0), 0u) << client.error().message();
    }
    if (!c.hostError.empty()) {
      ASSERT_FALSE(hostCh);
      EXPECT_EQ(hostCh.error().message().rfind(c.hostError, 0), 0u) << hostCh.error().message();
    }
    if (hostCh) {
      // A host that was talked down to version 1 ends up with a channel, because that version does
      // not wait for a confirmation. It must not report the client as proven.
      EXPECT_FALSE(host.info().proven);
    }
  }
}

TEST(HandshakeV2, ClientOfAVersion1OnlyHostLearnsItWasRefused) {
  auto [clientEnd, hostEnd] = PipeConn::makePair();
  // A host of version 1 only: reads message 1, does not know it, closes.
  std::jthread oldHost([h = std::move(hostEnd)]() mutable {
    (void)h->readMessage();
    // Closes without any reply, which is the sign the client goes by: it reports a refused
    // version, and a caller can tell this apart from a wrong password.
    h->close();
  });
  auto r = protocol::performHandshakeClient(std::move(clientEnd), "pw");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(protocol::kVersion2Refused)) << r.error().message();
}

TEST(HandshakeV2, TurnedAwayBeforeTheReplyGetsNothing) {
  auto [clientEnd, hostEnd] = PipeConn::makePair();
  protocol::ServerHandshakeOptions opts;
  std::vector<uint8_t> seen;
  // Runs on the host's thread after the version is known and before message 2. Returning false
  // ends the handshake there, so the client learns nothing derived from the password.
  opts.beforeReply = [&](uint8_t v) {
    seen.push_back(v);
    return false;
  };
  HostV2Thread host(std::move(hostEnd), "pw", opts);
  auto r = protocol::performHandshakeClient(std::move(clientEnd), "pw");
  ASSERT_FALSE(r);
  EXPECT_FALSE(host.result());
  EXPECT_FALSE(host.info().answered);
  // Safe to read without a lock because host.result() has joined the thread that wrote to it. The
  // single entry also shows that the callback ran once.
  EXPECT_EQ(seen, std::vector<uint8_t>{protocol::kProtocolVersion2});
}

// --- shared test vectors (also checked by tests/web/crypto.test.js) -------

std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

TEST(HandshakeV2, MatchesTheSharedVectors) {
  std::ifstream in(std::string(VORMEL_VECTORS_DIR) + "/handshake_v2.json");
  ASSERT_TRUE(in) << "handshake_v2.json missing";
  auto doc = nlohmann::json::parse(in);
  // An empty list would make the loop below pass without checking anything.
  ASSERT_GE(doc["vectors"].size(), 2u);
  for (const auto& v : doc["vectors"]) {
    std::string pw = v["password"];
    SCOPED_TRACE("password \"" + pw + "\"");
    auto sid = unhex(v["sid"]);
    // The scalars come from the vectors and are not drawn at random, which makes every later value
    // reproducible. The file's values must not be longer than a Scalar, since the copies below are
    // not bounded.
    protocol::cpace::Scalar ya{}, yb{};
    auto yaBytes = unhex(v["ya"]), ybBytes = unhex(v["yb"]);
    std::copy(yaBytes.begin(), yaBytes.end(), ya.begin());
    std::copy(ybBytes.begin(), ybBytes.end(), yb.begin());
    auto g = protocol::cpace::generator(pw, sid);
    ASSERT_TRUE(g);
    EXPECT_EQ(hex(*g), v["generator"]);
    auto pa = protocol::cpace::publicShare(ya, *g);
    auto pb = protocol::cpace::publicShare(yb, *g);
    ASSERT_TRUE(pa && pb);
    std::vector<uint8_t> m1{2};
    m1.insert(m1.end(), sid.begin(), sid.end());
    m1.insert(m1.end(), pa->begin(), pa->end());
    EXPECT_EQ(hex(m1), v["msg1"]);
    // The two calls differ in the scalar and in the peer's share, while the last two arguments
    // keep the order client, host. That common order is what lets both sides reach the same key.
    auto iskA = protocol::cpace::sharedIsk(ya, *pb, sid, *pa, *pb);
    auto iskB = protocol::cpace::sharedIsk(yb, *pa, sid, *pa, *pb);
    ASSERT_TRUE(iskA && iskB);
    EXPECT_EQ(*iskA, *iskB);
    EXPECT_EQ(hex(*iskA), v["isk"]);
    // Message 2 without its confirmation. The keys are derived from message 1 and this part, and
    // the confirmation is appended to a copy afterwards.
    std::vector<uint8_t> head{2};
    head.insert(head.end(), pb->begin(), pb->end());
    auto keys = protocol::deriveV2Keys(*iskA, m1, head);
    ASSERT_TRUE(keys);
    std::vector<uint8_t> m2 = head;
    m2.insert(m2.end(), keys->hostConfirm.begin(), keys->hostConfirm.end());
    std::vector<uint8_t> m3{2};
    m3.insert(m3.end(), keys->clientConfirm.begin(), keys->clientConfirm.end());
    EXPECT_EQ(hex(m2), v["msg2"]);
    EXPECT_EQ(hex(m3), v["msg3"]);
    // Key and nonce are compared separately for each direction, so an implementation that swaps
    // client-to-host and host-to-client fails here.
    EXPECT_EQ(hex(keys->channel.c2sKey), v["c2sKey"]);
    EXPECT_EQ(hex(keys->channel.s2cKey), v["s2cKey"]);
    EXPECT_EQ(hex(keys->channel.c2sNonce), v["c2sNonce"]);
    EXPECT_EQ(hex(keys->channel.s2cNonce), v["s2cNonce"]);
    // Prints the values computed in this run in the form of the vector file when the variable is
    // set, whatever its value. The EXPECT checks above do not stop the test, so the output appears
    // even when the stored values no longer match.
    if (std::getenv("VORMEL_PRINT_VECTORS") != nullptr) {
      std::printf("{\"password\": \"%s\", \"sid\": \"%s\", \"ya\": \"%s\", \"yb\": \"%s\", \"generator\": \"%s\", "
                  "\"msg1\": \"%s\", \"isk\": \"%s\", \"msg2\": \"%s\", \"msg3\": \"%s\", \"c2sKey\": \"%s\", "
                  "\"s2cKey\": \"%s\", \"c2sNonce\": \"%s\", \"s2cNonce\": \"%s\"}\n",
                  pw.c_str(), hex(sid).c_str(), hex(ya).c_str(), hex(yb).c_str(), hex(*g).c_str(), hex(m1).c_str(),
                  hex(*iskA).c_str(), hex(m2).c_str(), hex(m3).c_str(), hex(keys->channel.c2sKey).c_str(),
                  hex(keys->channel.s2cKey).c_str(), hex(keys->channel.c2sNonce).c_str(),
                  hex(keys->channel.s2cNonce).c_str());
    }
  }
}

}  // namespace
}  // namespace vormel::host
