// How much freed heap memory the process keeps, and giving it back.
#pragma once

#include <cstddef>

namespace vormel {

// Sets how much free memory the top of each malloc heap may keep before it
// goes back to the system (glibc's trim threshold), and remembers it for
// HeapRelease. A large value keeps the buffers of a running stream (frames,
// chunks) in the heap between uses instead of faulting them in again.
void setHeapRetention(size_t bytes);

// While a HeapRelease has begun, freed memory goes back to the system at
// once; when the last one ends, every arena's free pages are given back and
// the retention set above holds again. A finished session begins one before
// it frees its pictures, encoder and buffers: otherwise each session's
// threads leave them in arenas the next session may not use.
class HeapRelease {
 public:
  HeapRelease() = default;
  HeapRelease(const HeapRelease&) = delete;
  HeapRelease& operator=(const HeapRelease&) = delete;
  ~HeapRelease();
  void begin();

 private:
  bool begun_ = false;
};

}  // namespace vormel
