#include "protocol/handshake.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.h"
#include "support/pipe_conn.h"

namespace vormel::host {
namespace {

using testing::PipeConn;
using Channel = std::unique_ptr<protocol::SecureChannel>;

std::span<const uint8_t> bytes(std::string_view s) { return crypto::bytesOf(s); }

// A client built by hand from the wire format, so that tests can send
// malformed or hostile messages and ignore what a proper client checks.
struct RawClient {
  crypto::X25519KeyPair eph;
  std::array<uint8_t, 16> nC{};

  static RawClient make() {
    RawClient c;
    c.eph = *crypto::generateX25519();
    EXPECT_TRUE(crypto::randomBytes(c.nC));
    return c;
  }
  std::vector<uint8_t> msg1() const {
    std::vector<uint8_t> m{protocol::kProtocolVersion};
    m.insert(m.end(), eph.publicKey.begin(), eph.publicKey.end());
    m.insert(m.end(), nC.begin(), nC.end());
    return m;
  }
};

struct Msg2 {
  std::array<uint8_t, 32> eS;
  std::array<uint8_t, 16> nS;
  std::array<uint8_t, 16> tag;
};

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
  HostThread(std::unique_ptr<net::MessageConn> conn, std::string password)
      : thread_([this, c = std::move(conn), pw = std::move(password)]() mutable {
          result_ = protocol::performHandshakeServer(std::move(c), pw);
        }) {}
  Result<Channel>& result() {
    thread_.join();
    return result_;
  }

 private:
  Result<Channel> result_ = fail("not run");
  std::jthread thread_;
};

TEST(HandshakeTag, IsTruncatedHmacOverKeysThenNonces) {
  std::vector<uint8_t> eC(32, 1), eS(32, 2), nC(16, 3), nS(16, 4);
  std::vector<uint8_t> all;
  for (auto* p : {&eC, &eS, &nC, &nS}) all.insert(all.end(), p->begin(), p->end());
  for (std::string pw : {"", "secret",
                         "pässwörd with a long tail beyond the block size of sha-256 "
                         "................................................"}) {
    auto tag = protocol::handshakeTag(pw, eC, eS, nC, nS);
    auto mac = crypto::hmacSha256(bytes(pw), all);
    ASSERT_TRUE(tag && mac);
    EXPECT_TRUE(std::equal(tag->begin(), tag->end(), mac->begin())) << pw;
  }
}

TEST(HandshakeServer, RejectsBadMessage1) {
  RawClient client = RawClient::make();
  auto good = client.msg1();
  auto shortMsg = good;
  shortMsg.pop_back();
  auto v2 = good;
  v2[0] = 0x02;
  auto zeroKey = good;
  std::fill(zeroKey.begin() + 1, zeroKey.begin() + 33, 0);

  struct Case {
    const char* name;
    int type;
    std::vector<uint8_t> data;
    std::string error;
    bool prefixOnly;
  } cases[] = {
      {"text", net::kTextMessage, good, "msg1 must be binary", false},
      {"48 bytes", net::kBinaryMessage, shortMsg, "msg1 size 48 != 49", false},
      {"empty", net::kBinaryMessage, {}, "msg1 size 0 != 49", false},
      {"version 2", net::kBinaryMessage, v2, "unsupported protocol version 0x02", false},
      {"zero key", net::kBinaryMessage, zeroKey, "ecdh: ", true},
  };
  for (auto& c : cases) {
    auto [clientEnd, hostEnd] = PipeConn::makePair();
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
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "pipe: peer closed");
}

TEST(Handshake, SamePasswordGivesWorkingChannels) {
  for (std::string pw : {"correct horse", ""}) {
    auto [clientEnd, hostEnd] = PipeConn::makePair();
    HostThread host(std::move(hostEnd), pw);
    auto client = protocol::performHandshakeClient(std::move(clientEnd), pw);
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
    auto client = protocol::performHandshakeClient(std::move(clientEnd), "guess");
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), "serverTag mismatch (wrong password?)");
    auto& hostCh = host.result();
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
    auto rogue = protocol::newSecureChannel(std::move(clientEnd), *shared, "guess", raw.nC, p.nS, true);
    ASSERT_TRUE(rogue);
    ASSERT_TRUE((*rogue)->writeMessage(net::kTextMessage, bytes("{}")));
    auto r = (*hostCh)->readMessage();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("aead open: ", 0), 0u) << r.error().message();
  }
}

TEST(HandshakeServer, Message2CarriesFreshValuesAndTheTag) {
  RawClient raw = RawClient::make();
  Msg2 first{}, second{};
  for (Msg2* out : {&first, &second}) {
    auto [clientEnd, hostEnd] = PipeConn::makePair();
    ASSERT_TRUE(clientEnd->writeMessage(net::kBinaryMessage, raw.msg1()));
    auto hostCh = protocol::performHandshakeServer(std::move(hostEnd), "pw");
    ASSERT_TRUE(hostCh) << hostCh.error().message();
    auto m2 = clientEnd->readMessage();
    ASSERT_TRUE(m2);
    *out = parseMsg2(*m2);
    auto tag = protocol::handshakeTag("pw", raw.eph.publicKey, out->eS, raw.nC, out->nS);
    ASSERT_TRUE(tag);
    EXPECT_EQ(*tag, out->tag);
    // Exactly one message was sent.
    clientEnd->setReadDeadline(net::MessageConn::Clock::now());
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
         std::vector<uint8_t> m(65, 0);
         m[0] = 0x7f;
         return m;
       }(),
       "bad version 0x7f"},
      {"garbage tag",
       [] {
         std::vector<uint8_t> m(65, 9);
         m[0] = protocol::kProtocolVersion;
         return m;
       }(),
       "serverTag mismatch (wrong password?)"},
  };
  for (auto& c : cases) {
    auto [clientEnd, hostEnd] = PipeConn::makePair();
    ASSERT_TRUE(hostEnd->writeMessage(net::kBinaryMessage, c.msg2));
    auto r = protocol::performHandshakeClient(std::move(clientEnd), "pw");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // Message 1 went out, then nothing else.
    auto m1 = hostEnd->readMessage();
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->data.size(), protocol::kHandshakeMsg1Size);
    EXPECT_FALSE(hostEnd->readMessage());
  }
}

// Records the read deadlines the handshake sets and lets a set deadline
// expire at once, so that a silent client is dropped without a real wait.
class DeadlineRecorder : public net::MessageConn {
 public:
  explicit DeadlineRecorder(std::unique_ptr<PipeConn> inner, std::vector<Clock::time_point>* log)
      : inner_(std::move(inner)), log_(log) {}
  Result<net::Message> readMessage() override { return inner_->readMessage(); }
  Status writeMessage(int type, std::span<const std::span<const uint8_t>> parts) override {
    return inner_->writeMessage(type, parts);
  }
  void close() override { inner_->close(); }
  void setReadDeadline(Clock::time_point t) override {
    log_->push_back(t);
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
    ASSERT_EQ(deadlines.size(), 2u);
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
  a->setReadDeadline({});
  std::jthread closer([&b] { b->close(); });
  auto r2 = a->readMessage();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "pipe: peer closed");
}

}  // namespace
}  // namespace vormel::host
