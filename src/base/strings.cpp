/*
 * Builds the quoted strings and duration texts that messages and log lines embed. quote() escapes
 * byte by byte, while formatDuration() works on unsigned nanoseconds, picks the unit by size and
 * leaves the decimals to fraction().
 */
#include "base/strings.h"

#include <fmt/core.h>

#include <cstdint>

namespace vormel {

std::string quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so bytes of 0x80 and above fail the c < 0x20 test and UTF-8 text passes through
  // unescaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {
// Fraction digits of v / unit without trailing zeros, e.g. 1500/1000 -> ".5".
std::string fraction(uint64_t v, uint64_t unit) {
  uint64_t rest = v % unit;
  if (rest == 0) return "";
  std::string digits;
  // Goes from the tenths down and keeps leading zeros: v = 1050 with unit 1000 leaves rest 50,
  // digits "050", and so ".05".
  for (uint64_t u = unit / 10; u > 0; u /= 10) {
    digits += static_cast<char>('0' + (rest / u) % 10);
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}
}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating in unsigned arithmetic stays defined for the most negative count, where -ns would
  // overflow.
  uint64_t v = ns < 0 ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  if (v < 1000) return fmt::format("{}{}ns", sign, v);
  if (v < 1000000) return fmt::format("{}{}{}µs", sign, v / 1000, fraction(v, 1000));
  if (v < 1000000000) return fmt::format("{}{}{}ms", sign, v / 1000000, fraction(v, 1000000));
  uint64_t secNs = v % 60000000000ULL;
  uint64_t minutes = v / 60000000000ULL;
  // For 90.5 s, minutes is 1 and secNs is 30500000000, which gives "1m30.5s".
  std::string secs = fmt::format("{}{}s", secNs / 1000000000, fraction(secNs, 1000000000));
  if (minutes == 0) return sign + secs;
  uint64_t hours = minutes / 60;
  minutes %= 60;
  if (hours == 0) return fmt::format("{}{}m{}", sign, minutes, secs);
  return fmt::format("{}{}h{}m{}", sign, hours, minutes, secs);
}

}  // namespace vormel
