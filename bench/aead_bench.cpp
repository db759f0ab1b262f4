// Throughput of the channel cipher: raw ChaCha20-Poly1305 sealing with
// crypto::Aead, and SecureChannel write + read over an in-memory connection
// (one thread: write a frame, read it on the other side).
#include <chrono>
#include <cstdio>
#include <vector>

#include "support/pipe_conn.h"
#include "base/crypto.h"
#include "protocol/secure_channel.h"

using namespace vormel;
using Clock = std::chrono::steady_clock;

namespace {

// Prints MB/s at three message sizes, first for sealing a buffer with the bare cipher, then for a
// frame written and read back through two joined channel ends. Both parts hand a lambda to
// throughput, which repeats it for about a second. A failed operation inside a lambda aborts the
// program, so a printed figure covers successful work only.
constexpr double kSecondsPerCase = 1.0;

// Runs op until kSecondsPerCase has passed; returns MB/s for bytes per op.
template <class Op>
double throughput(size_t bytes, Op op) {
  for (int i = 0; i < 3; ++i) op();  // warm up caches and allocator
  uint64_t n = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(kSecondsPerCase);
  Clock::time_point now;
  do {
    // The clock is read once per eight operations to keep its cost out of small cases. The run can
    // therefore overshoot by a batch, which is why secs comes from now and not from
    // kSecondsPerCase.
    for (int i = 0; i < 8; ++i) op();
    n += 8;
    now = Clock::now();
  } while (now < end);
  double secs = std::chrono::duration<double>(now - start).count();
  // MB here is 10^6 bytes although the labels are in KiB: 16000 operations of 65536 bytes in 1 s
  // give about 1049 MB/s.
  return static_cast<double>(bytes) * static_cast<double>(n) / secs / 1e6;
}

const char* label(size_t size) {
  switch (size) {
    case 1024:
      return "1 KiB";
    case 64 * 1024:
      return "64 KiB";
    default:
      return "1 MiB";
  }
}

}  // namespace

int main() {
  const size_t sizes[] = {1024, 64 * 1024, 1024 * 1024};

  std::array<uint8_t, 32> key{};
  key[0] = 1;
  auto aead = crypto::Aead::create(key);
  if (!aead) {
    std::fprintf(stderr, "aead: %s\n", aead.error().message().c_str());
    return 1;
  }
  std::printf("ChaCha20-Poly1305 seal in place (crypto::Aead)\n");
  for (size_t size : sizes) {
    std::vector<uint8_t> buf(size, 0x42);
    crypto::Aead::Nonce nonce{};
    std::array<uint8_t, 16> tag;
    uint64_t counter = 0;
    double mbs = throughput(size, [&] {
      nonce[11] = static_cast<uint8_t>(++counter);
      if (!aead->seal(nonce, buf, tag)) std::abort();
    });
    std::printf("  %-7s %9.0f MB/s\n", label(size), mbs);
  }

  std::array<uint8_t, 32> shared{};
  std::array<uint8_t, 16> cNonce{}, sNonce{};
  std::printf("SecureChannel writeMessage + readMessage over an in-memory pipe\n");
  for (size_t size : sizes) {
    auto [a, b] = testing::PipeConn::makePair();
    auto client = protocol::newSecureChannel(std::move(a), shared, "pw", cNonce, sNonce, true);
    auto host = protocol::newSecureChannel(std::move(b), shared, "pw", cNonce, sNonce, false);
    if (!client || !host) return 1;
    std::vector<uint8_t> payload(size, 0x17);
    double mbs = throughput(size, [&] {
      // One thread does both halves, so the pipe must accept a whole frame before anyone reads it.
      // Payload bytes count once, though each is both encrypted and decrypted.
      if (!(*client)->writeMessage(net::kBinaryMessage, payload)) std::abort();
      auto m = (*host)->readMessage();
      if (!m || m->data.size() != size) std::abort();
    });
    std::printf("  %-7s %9.0f MB/s\n", label(size), mbs);
  }
  return 0;
}
