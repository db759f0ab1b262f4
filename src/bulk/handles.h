// A small LRU of open files, keyed by manifest file index, shared by the
// threads of one sender or receiver.
//
// Thread safety: every operation holds mu_, including the call to the open
// function; the open function must therefore not take locks that a caller
// may hold while calling into the cache (the sender's and receiver's mu may
// be held when Close is called, never the reverse).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

#include "bulk/fileops.h"

namespace vormel::bulk {

inline constexpr size_t kHandleBudget = 64;

class HandleCache {
 public:
  using OpenFn = std::function<Result<FileRef>(uint32_t idx)>;
  HandleCache(size_t budget, OpenFn open) : budget_(budget), open_(std::move(open)) {}

  // The cached handle of idx, opened when needed; the least recently used
  // handles are dropped to stay within the budget. A dropped handle stays
  // open until the last holder lets it go.
  Result<FileRef> get(uint32_t idx);
  // Forgets the handle of idx; nothing happens when it is not cached.
  void close(uint32_t idx);
  void closeAll();
  size_t size() const;

 private:
  struct HandleEntry {
    uint32_t idx;
    FileRef f;
  };
  mutable std::mutex mu_;
  size_t budget_;
  OpenFn open_;
  std::list<HandleEntry> order_;  // most recently used first
  std::unordered_map<uint32_t, std::list<HandleEntry>::iterator> items_;
};

}  // namespace vormel::bulk
