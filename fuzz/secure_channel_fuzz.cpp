// Feeds a sequence of frames to a host-role channel's reader. The input is a
// list of records: kind (1 byte), length (2 bytes, big-endian), bytes.
// kind % 4: 0 raw binary frame, 1 raw text message, 2 a frame sealed with
// the right key and the next expected counter (first byte = plaintext type
// tag, rest = payload), 3 the same with the counter kind >> 2 instead.
// Sealed frames reach the code after decryption that raw bytes cannot.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "support/pipe_conn.h"
#include "base/crypto.h"
#include "protocol/secure_channel.h"

using namespace vormel;
using net::kBinaryMessage;
using net::kTextMessage;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Fixed {
  std::array<uint8_t, 32> shared{};
  std::array<uint8_t, 16> cNonce{};
  std::array<uint8_t, 16> sNonce{};
  protocol::ChannelKeys keys;
  Fixed() {
    shared.fill(7);
    cNonce.fill(1);
    sNonce.fill(2);
    keys = *protocol::deriveChannelKeys(shared, "fuzz", cNonce, sNonce);
  }
};

std::vector<uint8_t> seal(const Fixed& f, uint64_t counter, std::span<const uint8_t> plain) {
  crypto::Aead::Nonce nonce = f.keys.c2sNonce;
  std::vector<uint8_t> frame(8 + plain.size() + 16);
  for (int i = 0; i < 8; ++i) {
    frame[i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
    nonce[4 + i] ^= frame[i];
  }
  std::copy(plain.begin(), plain.end(), frame.begin() + 8);
  auto aead = crypto::Aead::create(f.keys.c2sKey);
  check(aead.has_value());
  std::span<uint8_t> body(frame.data() + 8, plain.size());
  std::span<uint8_t, 16> tag(frame.data() + frame.size() - 16, 16);
  check(aead->seal(nonce, body, tag).has_value());
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixed fixed;
  auto [peer, hostEnd] = testing::PipeConn::makePair();
  auto host = protocol::newSecureChannel(std::move(hostEnd), fixed.shared, "fuzz", fixed.cNonce,
                                       fixed.sNonce, false);
  check(host.has_value());

  // What the reader must return for each record that should open.
  struct Expect {
    bool opens;
    int type;
    std::vector<uint8_t> payload;
  };
  // Reading stops at the first failing record, so each record before it
  // used exactly one counter: record i opens only with counter i.
  std::vector<Expect> expects;
  size_t pos = 0;
  while (pos + 3 <= size) {
    uint8_t kind = data[pos];
    size_t len = (size_t{data[pos + 1]} << 8) | data[pos + 2];
    pos += 3;
    len = std::min(len, size - pos);
    std::span<const uint8_t> body(data + pos, len);
    pos += len;
    switch (kind % 4) {
      case 0:
        check(peer->writeMessage(net::kBinaryMessage, body).has_value());
        expects.push_back({false, 0, {}});
        break;
      case 1:
        check(peer->writeMessage(net::kTextMessage, body).has_value());
        expects.push_back({false, 0, {}});
        break;
      default: {
        const uint64_t next = expects.size();
        uint64_t counter = kind % 4 == 2 ? next : kind >> 2;
        check(peer->writeMessage(net::kBinaryMessage, seal(fixed, counter, body)).has_value());
        bool opens = counter == next && !body.empty() && body[0] >= 1 && body[0] <= 3;
        expects.push_back({opens, body.empty() ? 0 : body[0],
                           body.empty() ? std::vector<uint8_t>{}
                                        : std::vector<uint8_t>(body.begin() + 1, body.end())});
      }
    }
  }
  peer->close();  // the reader then ends once the queue is drained

  for (const Expect& e : expects) {
    auto m = (*host)->readMessage();
    if (!m) break;  // every read error is final
    // Raw bytes never open (the tag cannot be guessed); sealed frames that
    // should open return exactly what was sealed.
    check(e.opens && m->type == e.type && m->data == e.payload);
  }
  return 0;
}
