// Throttling of password guesses: per source address, per network, and for
// the whole host.
//
// Every handshake that hands a peer something to test a guess against
// (message 2) and does not end in a proof counts as a failed
// authentication of its source: the peer's address, or for relay viewers
// the address the relay reports. A source is filed under its address in
// canonical form (an IPv4-mapped IPv6 address and one with a port count as
// the plain address) and under its network: the /24 of an IPv4 address, the
// /64 of an IPv6 one. A source that is no address is filed as given, with no
// network.
//
// Before an attempt is answered reserve() gives it a turn, the latest of:
// - its address's: after n failures in a row the next attempt is answered
//   no earlier than base * 2^(n-1) (at most maxDelay) after the previous
//   one, and concurrent attempts queue one delay apart;
// - its network's: with k addresses of the network failing, attempts from
//   the network queue delayAfter(k - 1) apart, so that fresh addresses of
//   one network share a penalty (a single failing address is left to its
//   own record). An address that is known (below) skips its network's turn;
// - the host-wide budget for sources that are not known: a token bucket of
//   budgetBurst tokens, one more every budgetInterval (10 a second by
//   default), bounds guesses spread over many addresses. A proof gives its
//   token back, so the budget counts failed authentications.
// An attempt is turned away at once (with the reason logged) when its turn
// would come later than maxWait, or when it would have to wait while
// maxQueued attempts of its address or its network are already waiting.
//
// A proof resets its address's record and, unless the caller says it proves
// nothing (an empty password), makes the address and its network known for
// knownFor (30 days). Known sources are exempt from the host-wide budget, so
// the owner gets in at once while strangers guess. They are kept in a small
// plain-text file, mode 0600, rewritten whole through a temporary file: one
// entry ("<address or network> <seconds since 1970>") per line, at most
// maxKnown entries, the oldest dropped. A missing or damaged file counts as
// empty (with a log line); with no file named they are kept in memory only.
// The wall-clock time of an entry follows the throttle's clock from the
// moment the throttle was made, so tests move both with one clock.
//
// The tables hold at most maxEntries addresses and as many networks; when a
// table is full the least penalised entry (fewest failures, then seen
// longest ago) makes room, so clean records go before offenders. Entries
// untouched for forgetAfter are dropped. Thread-safe; the file is written
// outside the table's lock, one writer at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"

namespace vormel::host {

// The known-sources file's name, beside the settings file.
inline constexpr std::string_view kKnownSourcesFileName = "known-sources";

// The known-sources file for the settings file at settingsPath: its folder's
// "known-sources".
std::string knownSourcesPath(const std::string& settingsPath);

class AuthThrottle {
 public:
  struct Limits {
    std::chrono::milliseconds base{500};
    std::chrono::milliseconds maxDelay{30000};
    std::chrono::milliseconds maxWait{60000};
    std::chrono::milliseconds forgetAfter{std::chrono::minutes(15)};
    size_t maxEntries = 4096;  // per table: addresses, and networks
    // Attempts that may wait for their turn at once, per address and per
    // network; 0 turns away every attempt that would have to wait.
    size_t maxQueued = 3;
    // The host-wide budget of attempts from sources that are not known;
    // a burst of 0 turns the budget off.
    size_t budgetBurst = 20;
    std::chrono::milliseconds budgetInterval{100};
    // How long a proof keeps its address and network known, and how many
    // of them are kept.
    std::chrono::seconds knownFor{std::chrono::hours(24 * 30)};
    size_t maxKnown = 256;
  };

  // Where a source is filed: its address in canonical text and its network
  // ("10.0.0.0/24", "2001:db8:0:1::/64"); a source that is no address keeps
  // its text as the address and has no network ("").
  struct SourceKey {
    std::string address;
    std::string network;
  };
  static SourceKey keyOf(std::string_view source);

  // knownSourcesFile: where known sources are kept ("" keeps them in memory
  // only); it is read here.
  AuthThrottle(std::shared_ptr<Clock> clock, Limits limits, std::string knownSourcesFile = {});

  // The time at which an attempt from source may be answered (now for a
  // clean source within the budget), reserving that turn; nullopt turns it
  // away and logs why.
  std::optional<Clock::time_point> reserve(const std::string& source);
  // Records a failed authentication; logs the count and the next delay.
  void failed(const std::string& source);
  // The source proved the password: its address's record is dropped, and
  // with remember the address and its network become known (the file is
  // rewritten when that changes what it holds). remember is false for an
  // empty password, which anyone proves.
  void succeeded(const std::string& source, bool remember = true);
  // Whether the source's address or network proved the password within
  // knownFor.
  bool known(const std::string& source) const;

  // Delay after n failures in a row (0 for none).
  Clock::duration delayAfter(unsigned failures) const;
  size_t size() const;  // addresses on record
  void setLimits(const Limits& limits);

 private:
  struct Entry {
    // Addresses: failures in a row. Networks: addresses that failed.
    unsigned failures = 0;
    Clock::time_point nextTurn{};  // earliest answer of the next attempt
    Clock::time_point lastSeen{};
    std::vector<Clock::time_point> waiting;  // reserved turns still ahead
  };
  using Table = std::unordered_map<std::string, Entry>;
  struct Known {
    int64_t at = 0;    // the latest proof, seconds since 1970
    uint64_t seq = 0;  // order of recording, for ties
  };

  struct Turn;
  Turn turnLocked(const SourceKey& key, Clock::time_point now, int64_t wall);
  void takeLocked(Turn& t, const SourceKey& key, Clock::time_point now);
  Entry& entryLocked(Table& table, const std::string& key, Clock::time_point now);
  // The live entry of key, its waiting list pruned to turns still ahead;
  // null for none (an idle one is dropped).
  Entry* findLocked(Table& table, const std::string& key, Clock::time_point now);
  Clock::duration delayAfterLocked(unsigned failures) const;
  Clock::duration networkDelayLocked(const Entry& network) const;
  Clock::time_point tokenTurnLocked(Clock::time_point now) const;
  bool knownLocked(const std::string& key, int64_t wallNow) const;
  bool rememberLocked(const std::string& key, int64_t wallNow);
  void trimKnownLocked();
  int64_t wallNow() const;
  void loadKnown();
  void saveKnown();

  const std::shared_ptr<Clock> clock_;
  const std::string knownFile_;
  // The wall-clock time (seconds since 1970) at clockStart_.
  const int64_t wallStart_;
  const Clock::time_point clockStart_;
  // Lock order: fileMu_ before mu_.
  std::mutex fileMu_;  // one writer of knownFile_ at a time
  mutable std::mutex mu_;
  Limits limits_;  // under mu_
  Table addresses_;  // under mu_
  Table networks_;   // under mu_
  // The budget as a virtual time: the bucket is full when it is not later
  // than now, and each token taken moves it one interval on. Under mu_.
  Clock::time_point budgetAt_{};
  std::unordered_map<std::string, Known> known_;  // address or network; under mu_
  uint64_t knownSeq_ = 0;  // under mu_
};

}  // namespace vormel::host
