#include "host/auth_throttle.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/io.h"
#include "base/log.h"
#include "base/paths.h"

namespace vormel::host {
namespace {

using std::chrono::milliseconds;

// A known entry is rewritten at most this often: a source that proves the
// password on every connection (a transfer per chunk) does not rewrite the
// file each time.
constexpr int64_t kKnownRefreshSeconds = 3600;
// A known-sources file beyond this is damaged: maxKnown entries take far less.
constexpr size_t kMaxKnownFileBytes = 64 * 1024;

struct Address {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};
};

bool isPort(std::string_view s) {
  return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "10.0.0.1", "10.0.0.1:5000", "::ffff:10.0.0.1", "2001:db8::1",
// "[2001:db8::1]:443", "fe80::1%eth0"; nullopt for anything else.
std::optional<Address> parseAddress(std::string_view source) {
  std::string text(source);
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    const std::string_view rest = std::string_view(text).substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !isPort(rest.substr(1)))) return std::nullopt;
    text = text.substr(1, close - 1);
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const auto colon = text.find(':');
    if (!isPort(std::string_view(text).substr(colon + 1))) return std::nullopt;
    text.resize(colon);
  }
  if (const auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  Address a;
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a.v4 = true;
    std::memcpy(a.bytes.data(), &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    a.v4 = true;
    std::memcpy(a.bytes.data(), v6.s6_addr + 12, 4);
  } else {
    std::memcpy(a.bytes.data(), v6.s6_addr, 16);
  }
  return a;
}

std::string addressText(const Address& a) {
  char text[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(a.v4 ? AF_INET : AF_INET6, a.bytes.data(), text, sizeof text);
  return text;
}

// The /24 of an IPv4 address, the /64 of an IPv6 one.
std::string networkText(Address a) {
  const size_t keep = a.v4 ? 3 : 8;
  std::fill(a.bytes.begin() + static_cast<ptrdiff_t>(keep), a.bytes.end(), 0);
  return addressText(a) + (a.v4 ? "/24" : "/64");
}

// Whether key is what keyOf gives as an address or a network.
bool validKnownKey(const std::string& key) {
  if (const auto slash = key.find('/'); slash != std::string::npos) {
    return AuthThrottle::keyOf(std::string_view(key).substr(0, slash)).network == key;
  }
  const auto k = AuthThrottle::keyOf(key);
  return !k.network.empty() && k.address == key;
}

struct KnownLine {
  std::string key;
  int64_t at;
};

// The file's entries in order; an error names the first bad line.
Result<std::vector<KnownLine>> parseKnown(std::string_view text) {
  std::vector<KnownLine> lines;
  size_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++number;
    if (line.empty() || line.front() == '#') continue;
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return fail(Error(fmt::format("line {}: no time", number)));
    KnownLine entry{std::string(line.substr(0, space)), 0};
    const std::string_view time = line.substr(space + 1);
    const auto [rest, ec] = std::from_chars(time.data(), time.data() + time.size(), entry.at);
    if (ec != std::errc() || rest != time.data() + time.size() || time.empty() || entry.at < 0) {
      return fail(Error(fmt::format("line {}: bad time", number)));
    }
    if (!validKnownKey(entry.key)) return fail(Error(fmt::format("line {}: not an address or network", number)));
    lines.push_back(std::move(entry));
  }
  return lines;
}

// The file's text, at most kMaxKnownFileBytes; an error carrying ENOENT
// when there is none.
Result<std::string> readKnownFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(posixError("open " + path, errno));
  std::string text(kMaxKnownFileBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(posixError("read " + path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxKnownFileBytes) return fail(Error(fmt::format("longer than {} bytes", kMaxKnownFileBytes)));
  text.resize(got);
  return text;
}

int64_t systemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

long long millis(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

}  // namespace

std::string knownSourcesPath(const std::string& settingsPath) {
  const std::string settings = settingsPath.empty() ? std::string("vormel.ini") : settingsPath;
  return dirName(settings) + "/" + std::string(kKnownSourcesFileName);
}

AuthThrottle::SourceKey AuthThrottle::keyOf(std::string_view source) {
  auto a = parseAddress(source);
  if (!a) return {std::string(source), {}};
  return {addressText(*a), networkText(*a)};
}

AuthThrottle::AuthThrottle(std::shared_ptr<Clock> clock, Limits limits, std::string knownSourcesFile)
    : clock_(std::move(clock)),
      knownFile_(std::move(knownSourcesFile)),
      wallStart_(systemSeconds()),
      clockStart_(clock_->now()),
      limits_(limits) {
  loadKnown();
}

Clock::duration AuthThrottle::delayAfter(unsigned failures) const {
  std::lock_guard lock(mu_);
  return delayAfterLocked(failures);
}

void AuthThrottle::setLimits(const Limits& limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

Clock::duration AuthThrottle::delayAfterLocked(unsigned failures) const {
  if (failures == 0) return Clock::duration::zero();
  // Doubling stops well before the shift could overflow.
  auto d = limits_.base * (int64_t{1} << std::min(failures - 1, 30u));
  // With the default limits, 1 failure gives 500 ms, 3 give 2000 ms, and 7 would give 32000 ms,
  // which the cap cuts to 30000 ms.
  return std::min<Clock::duration>(d, limits_.maxDelay);
}

Clock::duration AuthThrottle::networkDelayLocked(const Entry& network) const {
  // One failing address is left to its own record.
  return delayAfterLocked(network.failures > 1 ? network.failures - 1 : 0);
}

Clock::time_point AuthThrottle::tokenTurnLocked(Clock::time_point now) const {
  const auto burst = static_cast<int64_t>(std::min<size_t>(limits_.budgetBurst, 1u << 20));
  if (burst == 0) return now;
  // A full bucket lets burst attempts through at once; budgetAt_ moves one
  // interval per token, so the next token comes when it is within
  // burst - 1 intervals of now.
  const auto at = std::max(budgetAt_, now);
  return std::max(now, at - limits_.budgetInterval * (burst - 1));
}

AuthThrottle::Entry& AuthThrottle::entryLocked(Table& table, const std::string& key, Clock::time_point now) {
  if (auto it = table.find(key); it != table.end()) return it->second;
  if (table.size() >= limits_.maxEntries) {
    std::erase_if(table, [&](const auto& kv) { return now - kv.second.lastSeen > limits_.forgetAfter; });
  }
  if (table.size() >= limits_.maxEntries && !table.empty()) {
    // The least penalised makes room: a flood of single guesses from fresh
    // addresses pushes out its own kind before any record with more failures.
    auto least = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
      return std::pair(a.second.failures, a.second.lastSeen) < std::pair(b.second.failures, b.second.lastSeen);
    });
    table.erase(least);
  }
  return table[key];
}

AuthThrottle::Entry* AuthThrottle::findLocked(Table& table, const std::string& key, Clock::time_point now) {
  auto it = table.find(key);
  if (it == table.end()) return nullptr;
  if (now - it->second.lastSeen > limits_.forgetAfter) {
    table.erase(it);
    return nullptr;
  }
  std::erase_if(it->second.waiting, [&](Clock::time_point t) { return t <= now; });
  return &it->second;
}

// What reserve() found for one attempt, before it takes its turn.
struct AuthThrottle::Turn {
  Entry* address = nullptr;  // null when the address has no record
  Entry* network = nullptr;  // null when it has none or is skipped
  bool exempt = false;       // from the host-wide budget
  bool viaNetwork = false;   // the network's turn applies
  Clock::time_point sourceTurn{}, networkTurn{}, at{};
  bool waits = false;           // at is later than now
  bool waitsInNetwork = false;  // the network or the budget holds it
};

AuthThrottle::Turn AuthThrottle::turnLocked(const SourceKey& key, Clock::time_point now, int64_t wall) {
  Turn t;
  const bool knownAddress = knownLocked(key.address, wall);
  t.exempt = knownAddress || knownLocked(key.network, wall);
  t.viaNetwork = !knownAddress && !key.network.empty();
  t.address = findLocked(addresses_, key.address, now);
  t.network = t.viaNetwork ? findLocked(networks_, key.network, now) : nullptr;
  const auto addressTurn = t.address != nullptr ? std::max(now, t.address->nextTurn) : now;
  t.networkTurn = t.network != nullptr ? std::max(now, t.network->nextTurn) : now;
  const auto tokenTurn = t.exempt ? now : tokenTurnLocked(now);
  t.sourceTurn = std::max(addressTurn, t.networkTurn);
  t.at = std::max(t.sourceTurn, tokenTurn);
  // An attempt waits in its address's queue whatever holds it, and in its
  // network's when the network or the host's budget holds it (not when
  // only its address does, which leaves its neighbours alone).
  t.waits = t.at > now;
  t.waitsInNetwork = t.viaNetwork && std::max(t.networkTurn, tokenTurn) > now;
  return t;
}

void AuthThrottle::takeLocked(Turn& t, const SourceKey& key, Clock::time_point now) {
  if (!t.exempt && limits_.budgetBurst > 0) budgetAt_ = std::max(budgetAt_, now) + limits_.budgetInterval;
  // A waiting attempt is counted even from a clean address or network, so
  // that the queue caps hold.
  if (t.waits && t.address == nullptr) t.address = &entryLocked(addresses_, key.address, now);
  if (t.waitsInNetwork && t.network == nullptr) t.network = &entryLocked(networks_, key.network, now);
  if (t.address != nullptr) {
    if (t.waits) t.address->waiting.push_back(t.at);
    // The following attempt waits one more delay after this one.
    t.address->nextTurn = t.at + delayAfterLocked(t.address->failures);
    t.address->lastSeen = now;
  }
  if (t.network != nullptr) {
    if (t.waitsInNetwork) t.network->waiting.push_back(t.at);
    t.network->nextTurn = t.networkTurn + networkDelayLocked(*t.network);
    t.network->lastSeen = now;
  }
}

std::optional<Clock::time_point> AuthThrottle::reserve(const std::string& source) {
  const auto now = clock_->now();
  const int64_t wall = wallNow();
  const SourceKey key = keyOf(source);
  std::string refusal;
  Clock::time_point at;
  {
    std::lock_guard lock(mu_);
    Turn t = turnLocked(key, now, wall);
    auto queueFull = [&](const Entry* e) { return e != nullptr && e->waiting.size() >= limits_.maxQueued; };
    if (t.at - now > limits_.maxWait) {
      refusal = fmt::format("too many failed authentications{} (its turn is {} ms away)",
                            t.sourceTurn - now > limits_.maxWait ? "" : " on this host", millis(t.at - now));
    } else if ((t.waits && (limits_.maxQueued == 0 || queueFull(t.address))) ||
               (t.waitsInNetwork && queueFull(t.network))) {
      refusal = "too many attempts waiting";
    } else {
      takeLocked(t, key, now);
      at = t.at;
    }
  }
  if (!refusal.empty()) {
    VLOG("auth: failed authentication from {}: {}", source, refusal);
    return std::nullopt;
  }
  return at;
}

void AuthThrottle::failed(const std::string& source) {
  const auto now = clock_->now();
  const SourceKey key = keyOf(source);
  unsigned failures;
  Clock::duration delay;
  unsigned networkFailures = 0;
  Clock::duration networkDelay{};
  {
    std::lock_guard lock(mu_);
    Entry& e = entryLocked(addresses_, key.address, now);
    const bool fresh = e.failures == 0;
    e.failures = std::min(e.failures + 1, 1000u);
    e.lastSeen = now;
    e.nextTurn = std::max(e.nextTurn, now + delayAfterLocked(e.failures));
    failures = e.failures;
    delay = delayAfterLocked(failures);
    if (!key.network.empty()) {
      Entry& n = entryLocked(networks_, key.network, now);
      if (fresh) n.failures = std::min(n.failures + 1, 1000u);
      n.lastSeen = now;
      networkDelay = networkDelayLocked(n);
      n.nextTurn = std::max(n.nextTurn, now + networkDelay);
      networkFailures = n.failures;
    }
  }
  std::string network;
  if (networkDelay > Clock::duration::zero()) {
    network = fmt::format("; {} addresses of {} failing, its new ones wait {} ms", networkFailures, key.network,
                          millis(networkDelay));
  }
  VLOG("auth: failed authentication from {} ({} in a row); its next attempt waits {} ms{}", source, failures,
       millis(delay), network);
}

void AuthThrottle::succeeded(const std::string& source, bool remember) {
  const auto now = clock_->now();
  const int64_t wall = wallNow();
  const SourceKey key = keyOf(source);
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    addresses_.erase(key.address);
    // The budget counts failures: a proof from a source that drew a token
    // gives it back.
    const bool exempt = knownLocked(key.address, wall) || knownLocked(key.network, wall);
    if (!exempt && budgetAt_ > now) budgetAt_ = std::max(now, budgetAt_ - limits_.budgetInterval);
    if (remember && !key.network.empty()) {
      changed = rememberLocked(key.address, wall);
      changed = rememberLocked(key.network, wall) || changed;
    }
  }
  if (changed) saveKnown();
}

bool AuthThrottle::known(const std::string& source) const {
  const int64_t wall = wallNow();
  const SourceKey key = keyOf(source);
  std::lock_guard lock(mu_);
  return knownLocked(key.address, wall) || knownLocked(key.network, wall);
}

size_t AuthThrottle::size() const {
  std::lock_guard lock(mu_);
  return addresses_.size();
}

int64_t AuthThrottle::wallNow() const {
  return wallStart_ + std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - clockStart_).count();
}

bool AuthThrottle::knownLocked(const std::string& key, int64_t wallNow) const {
  if (key.empty()) return false;
  auto it = known_.find(key);
  return it != known_.end() && wallNow - it->second.at < limits_.knownFor.count();
}

bool AuthThrottle::rememberLocked(const std::string& key, int64_t wallNow) {
  auto it = known_.find(key);
  if (it != known_.end() && it->second.at <= wallNow && wallNow - it->second.at < kKnownRefreshSeconds) return false;
  known_[key] = Known{wallNow, ++knownSeq_};
  trimKnownLocked();
  return true;
}

void AuthThrottle::loadKnown() {
  if (knownFile_.empty()) return;
  auto text = readKnownFile(knownFile_);
  if (!text && text.error().code() == ENOENT) {
    VLOG("auth: no known sources at {} yet", knownFile_);
    return;
  }
  auto lines = text ? parseKnown(*text) : Result<std::vector<KnownLine>>(fail(text.error()));
  if (!lines) {
    VLOG("auth: ignoring known sources at {}: {}", knownFile_, lines.error().message());
    return;
  }
  const int64_t wall = wallNow();
  std::lock_guard lock(mu_);
  for (const auto& line : *lines) {
    // A time ahead of the clock counts from now, never for longer.
    const int64_t at = std::min(line.at, wall);
    if (wall - at >= limits_.knownFor.count()) continue;
    known_[line.key] = Known{at, ++knownSeq_};
  }
  trimKnownLocked();
  VLOG("auth: {} known sources from {}", known_.size(), knownFile_);
}

void AuthThrottle::trimKnownLocked() {
  while (known_.size() > limits_.maxKnown) {
    known_.erase(std::min_element(known_.begin(), known_.end(), [](const auto& a, const auto& b) {
      return std::pair(a.second.at, a.second.seq) < std::pair(b.second.at, b.second.seq);
    }));
  }
}

void AuthThrottle::saveKnown() {
  if (knownFile_.empty()) return;
  std::lock_guard fileLock(fileMu_);
  std::string text = "# Sources that proved the password: address or network, then the time of the latest proof\n"
                     "# (seconds since 1970), oldest first.\n";
  {
    const int64_t wall = wallNow();
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, Known>> entries;
    for (const auto& [key, k] : known_) {
      if (knownLocked(key, wall)) entries.emplace_back(key, k);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return std::pair(a.second.at, a.second.seq) < std::pair(b.second.at, b.second.seq);
    });
    for (const auto& [key, k] : entries) text += fmt::format("{} {}\n", key, k.at);
  }
  if (auto st = atomicReplace(knownFile_, text, 0600); !st) {
    VLOG("auth: cannot save known sources: {}", st.error().message());
  }
}

}  // namespace vormel::host
