/*
 * Turns random bytes into hex, two digits a byte with the high half first, so 0x3f becomes "3f".
 */
#include "base/ids.h"

#include <atomic>
#include <chrono>
#include <vector>

#include "base/crypto.h"
#include "base/log.h"

namespace vormel {

std::string randomId(size_t nbytes) {
  std::vector<uint8_t> b(nbytes);
  if (auto st = crypto::randomBytes(b); !st) {
    VLOG("random id: {} (using a counter)", st.error().message());
    static std::atomic<uint64_t> counter{0};
    uint64_t v = ++counter ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // Takes the value's low byte first and starts over after eight bytes, so b[8] equals b[0].
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(v >> (8 * (i % 8)));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * nbytes);
  for (uint8_t c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace vormel
