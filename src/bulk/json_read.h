// Decoding of bulk control records from JSON, for the engine's .cpp files
// only. Keys match without regard to letter case (an exact match wins),
// unknown keys are ignored, null and a missing key leave the field as it is,
// and a member whose JSON type does not fit its field fails the record.
// Integer fields take only JSON integers within the field's range.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vormel::bulk::json {

using nlohmann::json;

// The value when text is a JSON object, else nullopt. Never throws.
std::optional<json> parseObject(std::string_view text);

const json* findKey(const json& obj, std::string_view key);

class Reader {
 public:
  explicit Reader(const json& obj) : obj_(obj) { ok_ = obj.is_object(); }

  // The member, or null when it is missing or JSON null.
  const json* member(std::string_view key) const {
    if (!obj_.is_object()) return nullptr;
    const json* v = findKey(obj_, key);
    return (v == nullptr || v->is_null()) ? nullptr : v;
  }

  void get(std::string_view key, std::string& out) {
    const json* v = member(key);
    if (v == nullptr) return;
    if (!v->is_string()) return fail();
    out = v->get<std::string>();
  }
  void get(std::string_view key, bool& out) {
    const json* v = member(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return fail();
    out = v->get<bool>();
  }
  void get(std::string_view key, double& out) {
    const json* v = member(key);
    if (v == nullptr) return;
    if (!v->is_number()) return fail();
    out = v->get<double>();
  }
  template <class Int>
    requires std::is_integral_v<Int>
  void get(std::string_view key, Int& out) {
    const json* v = member(key);
    if (v == nullptr) return;
    auto i = integer<Int>(*v);
    if (!i) return fail();
    out = *i;
  }

  template <class Int>
  static std::optional<Int> integer(const json& v) {
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
      return static_cast<Int>(u);
    }
    if (v.is_number_integer()) {
      int64_t i = v.get<int64_t>();
      if (i < static_cast<int64_t>(std::numeric_limits<Int>::min())) return std::nullopt;
      if (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
        return std::nullopt;
      }
      return static_cast<Int>(i);
    }
    return std::nullopt;
  }

  void fail() { ok_ = false; }
  bool ok() const { return ok_; }

 private:
  const json& obj_;
  bool ok_ = true;
};

}  // namespace vormel::bulk::json
