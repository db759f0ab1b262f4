#include "base/json_fields.h"

#include <algorithm>
#include <cctype>

namespace vormel {

std::optional<nlohmann::json> parseObject(std::string_view payload) {
  auto j = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, /*allow_exceptions=*/false);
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
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return bad();
  out = v->get<std::string>();
}

void FieldReader::get(std::string_view key, bool& out) {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_boolean()) return bad();
  out = v->get<bool>();
}

void FieldReader::get(std::string_view key, double& out) {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_number()) return bad();
  out = v->get<double>();
}

void FieldReader::get(std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) return bad();
  out.clear();
  for (const auto& e : *v) {
    if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      out.emplace_back();
      bad();
    }
  }
}

}  // namespace vormel
