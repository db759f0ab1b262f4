// Tolerant decoding of control messages: keys match without regard to letter
// case (an exact match wins), unknown keys are ignored, and a member whose
// JSON type does not fit its field leaves the field at zero and marks the
// decoding as failed (the other fields still decode). null leaves zero.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vormel {

// Replaces byte sequences that are not UTF-8 and \u escapes of lone
// surrogates with U+FFFD; everything else is copied unchanged.
std::string repairJSONText(std::string_view in);
// Parses a message; nullopt unless it is a JSON object. Bad UTF-8 and lone
// surrogate escapes in strings decode as U+FFFD.
std::optional<nlohmann::json> parseObject(std::string_view payload);
// The "type" member when it is a string.
std::optional<std::string> messageType(const nlohmann::json& obj);

class FieldReader {
 public:
  explicit FieldReader(const nlohmann::json& obj) : obj_(obj) {}

  void get(std::string_view key, std::string& out);
  void get(std::string_view key, bool& out);
  void get(std::string_view key, double& out);
  void get(std::string_view key, std::vector<std::string>& out);
  template <class Int>
    requires std::is_integral_v<Int>
  void get(std::string_view key, Int& out) {
    const nlohmann::json* v = find(key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_number()) return bad();
    if (v->is_number_integer()) {
      if (v->is_number_unsigned()) {
        uint64_t u = v->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return bad();
        out = static_cast<Int>(u);
        return;
      }
      int64_t i = v->get<int64_t>();
      if (i < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
          (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<Int>::max()))) {
        return bad();
      }
      out = static_cast<Int>(i);
      return;
    }
    // A number with a fraction or exponent fits an integer only when whole.
    // The upper bound is 2^digits, exact as a double; the maximum itself
    // rounds up to it for 64-bit types, and converting that is undefined.
    double d = v->get<double>();
    if (std::trunc(d) != d || d < static_cast<double>(std::numeric_limits<Int>::min()) ||
        d >= std::ldexp(1.0, std::numeric_limits<Int>::digits)) {
      return bad();
    }
    out = static_cast<Int>(d);
  }

  bool ok() const { return ok_; }
  const nlohmann::json* find(std::string_view key) const;

 private:
  void bad() { ok_ = false; }
  const nlohmann::json& obj_;
  bool ok_ = true;
};

}  // namespace vormel
