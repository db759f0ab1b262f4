// A viewer's "rtc-offer" text is checked before any transport is touched:
// any bytes must give an accepted offer or an error, never a crash or a read
// past the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/webrtc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vormel::rtc::checkOffer(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
