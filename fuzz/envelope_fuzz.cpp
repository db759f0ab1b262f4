// Control messages from a viewer: the envelope and the tolerant field
// decoding of every record read by the session.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vormel;
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto obj = parseObject(payload);
  if (!obj) return 0;
  auto type = messageType(*obj);
  FieldReader r(*obj);
  std::string s;
  std::vector<std::string> list;
  int64_t i64 = 0;
  int i = 0;
  uint32_t u32 = 0;
  double d = 0;
  bool b = false;
  r.get("preset", s);
  r.get("codecs", list);
  r.get("mode", s);
  r.get("id", i64);
  r.get("queueMs", d);
  r.get("backlog", i);
  r.get("lastSeq", u32);
  r.get("samples", i);
  r.get("ok", b);
  (void)type;
  return 0;
}
