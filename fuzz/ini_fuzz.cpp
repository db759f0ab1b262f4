// Parses arbitrary bytes as vormel.ini; whatever parses must survive a write
// and a re-read with every section, key, raw value and expanded value intact,
// and the written text must be a fixed point of parse + serialize.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/ini.h"

namespace {

[[noreturn]] void mismatch(const char* what, std::string_view text) {
  std::fprintf(stderr, "ini round trip: %s\n--- written ---\n%.*s\n", what,
               static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto doc = vormel::ini::parse(input);
  if (!doc) return 0;
  std::string text = doc->serialize();
  auto back = vormel::ini::parse(text);
  if (!back) mismatch("written text does not parse", text);
  const auto& want = doc->sections();
  const auto& got = back->sections();
  // Both documents hold the default section first, even when it is empty and
  // so not written at all.
  if (want.size() != got.size()) mismatch("section count differs", text);
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].name != got[i].name) mismatch("section name differs", text);
    if (want[i].comments != got[i].comments) mismatch("section comments differ", text);
    if (want[i].keys.size() != got[i].keys.size()) mismatch("key count differs", text);
    for (std::size_t j = 0; j < want[i].keys.size(); ++j) {
      const auto& a = want[i].keys[j];
      const auto& b = got[i].keys[j];
      if (a.name != b.name) mismatch("key name differs", text);
      if (a.value != b.value) mismatch("raw value differs", text);
      if (a.comments != b.comments) mismatch("key comments differ", text);
      if (doc->get(want[i].name, a.name) != back->get(got[i].name, b.name)) {
        mismatch("expanded value differs", text);
      }
    }
  }
  if (back->serialize() != text) mismatch("second write differs", text);
  return 0;
}
