#include "base/cmdline.h"

#include <fmt/core.h>

#include <charconv>
#include <functional>

namespace vormel {
namespace {

struct OptionDef {
  const char* name;
  bool boolean;
  std::string help;
  const char* valueName;
  std::function<bool(Options&, const std::string&)> set;
};

bool parseBoolValue(const std::string& v, bool* out) {
  static const char* t[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* f[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto s : t) if (v == s) return *out = true, true;
  for (auto s : f) if (v == s) return *out = false, true;
  return false;
}

bool parseIntValue(const std::string& v, int64_t* out) {
  std::string_view s = v;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s.remove_prefix(2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) base = 2, s.remove_prefix(2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) base = 8, s.remove_prefix(2);
  else if (s.size() > 1 && s[0] == '0') base = 8, s.remove_prefix(1);
  if (s.empty()) return false;
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u, base);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (u > (neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX))) return false;
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

// What the service roles install and run: a launchd LaunchDaemon on macOS,
// a systemd system service elsewhere.
#ifdef __APPLE__
constexpr const char* kService = "the LaunchDaemon";
#else
constexpr const char* kService = "the systemd service";
#endif

const std::vector<OptionDef>& optionDefs() {
  static const std::vector<OptionDef> s = {
      {"addr", false, "listen address", "string", [](Options& o, const std::string& v) { o.addr = v; return true; }},
      {"backend", false, "capture back end: auto, x11 or synthetic", "string",
       [](Options& o, const std::string& v) {
         if (v != "auto" && v != "x11" && v != "synthetic") return false;
         o.backend = v;
         return true;
       }},
      {"daemon", true, fmt::format("run as the supervisor of {}", kService), nullptr, [](Options& o, const std::string& v) { return parseBoolValue(v, &o.daemon); }},
      {"fingerprint", true, "print the SHA-256 fingerprint of the TLS certificate and exit", nullptr,
       [](Options& o, const std::string& v) { return parseBoolValue(v, &o.fingerprint); }},
      {"install", true, fmt::format("install {} (sudo)", kService), nullptr, [](Options& o, const std::string& v) { return parseBoolValue(v, &o.install); }},
      {"remove", true, fmt::format("remove {} (sudo)", kService), nullptr, [](Options& o, const std::string& v) { return parseBoolValue(v, &o.remove); }},
      {"restart", true, fmt::format("restart {} (sudo)", kService), nullptr, [](Options& o, const std::string& v) { return parseBoolValue(v, &o.restart); }},
      {"show-address", true, "print where viewers connect (https and relay addresses), the certificate's fingerprint and the host ID, and exit", nullptr,
       [](Options& o, const std::string& v) { return parseBoolValue(v, &o.showAddress); }},
      {"show-password", true, "print the password of the settings and exit", nullptr,
       [](Options& o, const std::string& v) { return parseBoolValue(v, &o.showPassword); }},
      {"uid", false, "drop to this UID (worker only)", "int", [](Options& o, const std::string& v) { return parseIntValue(v, &o.uid); }},
      {"worker", true, "run as user-session worker (called by daemon)", nullptr, [](Options& o, const std::string& v) { return parseBoolValue(v, &o.worker); }},
  };
  return s;
}

}  // namespace

Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An empty argument, a lone "-" or a word without a dash ends the options and stays in rest.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    // One or two dashes are stripped; a third one, as in "---addr", is left at the front and
    // refused by the next check.
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail(fmt::format("bad flag syntax: {}", a));
    std::string name = body, value;
    bool hasValue = false;
    // Splits at the first '=', so a value may contain more of them: "-addr=a=b" gives the value
    // "a=b".
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      o.help = true;
      continue;
    }
    const OptionDef* def = nullptr;
    for (const auto& s : optionDefs()) if (name == s.name) def = &s;
    if (def == nullptr) return fail(fmt::format("flag provided but not defined: -{}", name));
    if (def->boolean) {
      if (!hasValue) value = "true";
    } else if (!hasValue) {
      // The next argument is taken as it is, even if it starts with a dash. The increment makes
      // the loop skip it.
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    // Values are stored in argument order, so a repeated option keeps its last value.
    if (!def->set(o, value)) return fail(fmt::format("invalid value \"{}\" for flag -{}", value, name));
  }
  o.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return o;
}

std::string usageText(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& s : optionDefs()) {
    out += fmt::format("  -{}{}\n    \t{}\n", s.name, s.valueName ? std::string(" ") + s.valueName : "", s.help);
  }
  return out;
}

}  // namespace vormel
