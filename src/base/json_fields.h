// Tolerant decoding of JSON messages and records (control messages, bulk
// records, resume sidecars): unknown keys are ignored, and FieldReader reads
// the known ones into fields.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vormel {

// Replaces byte sequences that are not UTF-8 and \u escapes of lone
// surrogates with U+FFFD; everything else is copied unchanged.
std::string repairJSONText(std::string_view in);
// Parses a message; nullopt unless it is a JSON object. Bad UTF-8 and lone
// surrogate escapes in strings decode as U+FFFD.
std::optional<nlohmann::json> parseObject(std::string_view payload);
// Parses a JSON object as it is: text that is not valid JSON (bad UTF-8
// included) gives nullopt. For records where a repaired string would name a
// different thing, such as file paths.
std::optional<nlohmann::json> parseExactObject(std::string_view text);
// The "type" member when it is a string.
std::optional<std::string> messageType(const nlohmann::json& obj);

// Reads members of one object into fields. Keys match without regard to
// letter case (an exact match wins); a missing key or JSON null leaves the
// field as it is; a member whose JSON type or value does not fit its field
// leaves the field as it is and marks the reading as failed (ok() false),
// while the other fields still read.
//
// Integer fields take JSON integers within the field's range, and numbers
// written with a fraction or exponent only when their value is whole and in
// range ("2.0" reads as 2; "1.5", "1e30" and "-1" for an unsigned field fail).
class FieldReader {
 public:
  // A value that is not an object fits no record: ok() starts false.
  explicit FieldReader(const nlohmann::json& obj) : obj_(obj), ok_(obj.is_object()) {}

  void get(std::string_view key, std::string& out);
  void get(std::string_view key, bool& out);
  void get(std::string_view key, double& out);
  // An array of strings; an element of another type reads as "" and fails.
  void get(std::string_view key, std::vector<std::string>& out);
  template <class Int>
    requires std::is_integral_v<Int>
  void get(std::string_view key, Int& out) {
    const nlohmann::json* v = member(key);
    if (v == nullptr) return;
    auto i = integer<Int>(*v);
    if (!i) return fail();
    out = *i;
  }

  // The value of v as an Int under the rule above; nullopt when it does not
  // fit.
  template <class Int>
    requires std::is_integral_v<Int>
  static std::optional<Int> integer(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
      return static_cast<Int>(u);
    }
    if (v.is_number_integer()) {
      int64_t i = v.get<int64_t>();
      if (i < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
          (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<Int>::max()))) {
        return std::nullopt;
      }
      return static_cast<Int>(i);
    }
    if (!v.is_number_float()) return std::nullopt;
    // The upper bound is 2^digits, exact as a double; the maximum itself
    // rounds up to it for 64-bit types, and converting that is undefined.
    double d = v.get<double>();
    if (std::trunc(d) != d || d < static_cast<double>(std::numeric_limits<Int>::min()) ||
        d >= std::ldexp(1.0, std::numeric_limits<Int>::digits)) {
      return std::nullopt;
    }
    return static_cast<Int>(d);
  }

  // The member of key, or nullptr when it is missing or JSON null; for
  // fields of types get() does not cover.
  const nlohmann::json* member(std::string_view key) const {
    const nlohmann::json* v = find(key);
    return (v == nullptr || v->is_null()) ? nullptr : v;
  }
  // The member of key as it is (JSON null included), or nullptr.
  const nlohmann::json* find(std::string_view key) const;
  // Marks the reading as failed, for callers reading members themselves.
  void fail() { ok_ = false; }
  bool ok() const { return ok_; }

 private:
  const nlohmann::json& obj_;
  bool ok_;
};

}  // namespace vormel
