// Resume sidecars read back from disk: whatever decodes must encode to the
// same bytes, and nothing else may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bulk/errors.h"
#include "bulk/resume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vormel::bulk;
  std::string_view content(reinterpret_cast<const char*>(data), size);
  auto sc = decodeSidecar(content);
  if (!sc) {
    if (!sc.error().is(kErrSidecarCorrupt)) std::abort();
    return 0;
  }
  auto again = decodeSidecar(encodeSidecar(sc->header, sc->bits));
  if (!again || !(again->header == sc->header) || !(again->bits == sc->bits)) std::abort();
  return 0;
}
