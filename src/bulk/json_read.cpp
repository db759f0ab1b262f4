/*
 * Parses control records without exceptions and looks up their members, trying the exact spelling
 * before a scan that ignores ASCII letter case.
 */
#include "bulk/json_read.h"

#include <algorithm>

namespace vormel::bulk::json {

std::optional<json> parseObject(std::string_view text) {
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

const json* findKey(const json& obj, std::string_view key) {
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  // The default json object iterates in sorted key order, so for "jobId" a record with "JobID" and
  // "jobid" yields "JobID".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [&](char a, char b) { return lower(a) == lower(b); })) {
      return &*it;
    }
  }
  return nullptr;
}

}  // namespace vormel::bulk::json
