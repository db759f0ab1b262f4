#include "base/memory.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vormel {

namespace {

// glibc's default trim threshold.
constexpr size_t kReleaseAtOnce = size_t{128} << 10;

std::mutex mu;
size_t retention = kReleaseAtOnce;
int releasing = 0;

void setTrimThreshold(size_t bytes) {
#if defined(__GLIBC__)
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes));
#else
  (void)bytes;
#endif
}

}  // namespace

void setHeapRetention(size_t bytes) {
  std::lock_guard lock(mu);
  retention = bytes;
  if (releasing == 0) setTrimThreshold(bytes);
}

void HeapRelease::begin() {
  if (begun_) return;
  begun_ = true;
  std::lock_guard lock(mu);
  if (releasing++ == 0) setTrimThreshold(kReleaseAtOnce);
}

HeapRelease::~HeapRelease() {
  if (!begun_) return;
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
  std::lock_guard lock(mu);
  if (--releasing == 0) setTrimThreshold(retention);
}

}  // namespace vormel
