/*
 * Turns JSON text into objects and copies their members into typed fields. parseObject tries the
 * text as it stands and falls back to a repaired copy only when that parse fails, while
 * parseExactObject never repairs. A FieldReader then looks members up by key, and its get
 * overloads share one failure flag, so a caller can read a whole record and test ok() once at the
 * end.
 */
#include "base/json_fields.h"

#include <algorithm>
#include <cctype>

namespace vormel {

namespace {

// Length of the well-formed UTF-8 sequence at in[i] (a byte >= 0x80), 0 when
// there is none.
size_t utf8Sequence(std::string_view in, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < in.size() && b(k) >= lo && b(k) <= hi;
  };
  unsigned c = b(i);
  // C0 and C1 are absent because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte carries the limits: after E0 it must be at least A0, or the character would
    // have fitted in two bytes; after ED it may be at most 9F, which keeps out the surrogates D800
    // to DFFF.
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // Likewise, 90 after F0 excludes overlong forms, and 8F after F4 stops at U+10FFFF.
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// The value of four hex digits at in[at], or -1.
int hex4(std::string_view in, size_t at) {
  if (at + 4 > in.size()) return -1;
  int v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    char ch = in[k];
    int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

std::string repairJSONText(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  bool inString = false;
  size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c >= 0x80) {
      size_t n = utf8Sequence(in, i);
      if (n == 0) {
        out += kReplacement;
        // Only one byte is skipped, so a valid character after a broken sequence survives. E2 82
        // followed by a quote gives two replacement characters, and the quote still ends its
        // string.
        ++i;
      } else {
        out.append(in.substr(i, n));
        i += n;
      }
      continue;
    }
    if (inString && c == '\\' && i + 1 < in.size()) {
      // Reads the escape's four digits; -1 marks other escapes and malformed digits, which fall
      // through to the plain two-character copy below.
      int v = in[i + 1] == 'u' ? hex4(in, i + 2) : -1;
      if (v >= 0xD800 && v <= 0xDBFF) {
        int low = i + 7 < in.size() && in[i + 6] == '\\' && in[i + 7] == 'u' ? hex4(in, i + 8) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(in.substr(i, 12));
          i += 12;
        } else {
          out += "\\uFFFD";
          // Steps over the lone high surrogate alone, so whatever follows, even another escape, is
          // examined in its own right.
          i += 6;
        }
      } else if (v >= 0xDC00 && v <= 0xDFFF) {
        out += "\\uFFFD";
        i += 6;
      } else {
        // Any other escape is copied whole, so an escaped backslash or
        // quote never changes where a string ends.
        out.append(in.substr(i, 2));
        i += 2;
      }
      continue;
    }
    // Escaped quotes inside strings were consumed above, so a quote seen here really opens or
    // closes a string.
    if (c == '"') inString = !inString;
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

std::optional<nlohmann::json> parseObject(std::string_view payload) {
  auto j = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    // Text with bad UTF-8 or lone surrogates is decoded with U+FFFD in their
    // place, as tolerant decoders do, instead of losing the whole message.
    std::string repaired = repairJSONText(payload);
    // Nothing was repaired, so the syntax itself is at fault and a second parse would fail the
    // same way.
    if (repaired == payload) return std::nullopt;
    j = nlohmann::json::parse(repaired.begin(), repaired.end(), nullptr, /*allow_exceptions=*/false);
  }
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::optional<nlohmann::json> parseExactObject(std::string_view text) {
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::optional<std::string> messageType(const nlohmann::json& obj) {
  FieldReader r(obj);
  const nlohmann::json* t = r.find("type");
  if (t == nullptr || !t->is_string()) return std::nullopt;
  return t->get<std::string>();
}

const nlohmann::json* FieldReader::find(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  auto exact = obj_.find(std::string(key));
  if (exact != obj_.end()) return &*exact;
  // With no exact match, the first key that is equal when letter case is ignored wins.
  for (auto it = obj_.begin(); it != obj_.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return &*it;
    }
  }
  return nullptr;
}

void FieldReader::get(std::string_view key, std::string& out) {
  const nlohmann::json* v = member(key);
  if (v == nullptr) return;
  if (!v->is_string()) return fail();
  out = v->get<std::string>();
}

void FieldReader::get(std::string_view key, bool& out) {
  const nlohmann::json* v = member(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return fail();
  out = v->get<bool>();
}

void FieldReader::get(std::string_view key, double& out) {
  const nlohmann::json* v = member(key);
  if (v == nullptr) return;
  if (!v->is_number()) return fail();
  out = v->get<double>();
}

void FieldReader::get(std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* v = member(key);
  if (v == nullptr) return;
  if (!v->is_array()) return fail();
  out.clear();
  for (const auto& e : *v) {
    if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      // The empty string holds the element's place, so later indexes still match the input: ["a",
      // 1, "b"] reads as "a", "", "b" with ok() false.
      out.emplace_back();
      fail();
    }
  }
}

}  // namespace vormel
