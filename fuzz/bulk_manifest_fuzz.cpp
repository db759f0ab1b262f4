// Control messages of a bulk job from a peer: manifest pages (with the path
// checks a receiver runs on them), have pages (with the bitmap lookups and
// the scheduler a sender builds from them), conflict answers and job files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bulk/bitmap.h"
#include "bulk/manifest.h"
#include "bulk/messages.h"
#include "bulk/path.h"
#include "bulk/scheduler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vormel::bulk;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto page = decodeMessage<JobManifestPage>(text)) {
    std::vector<std::string> clean;
    for (const FileEntry& f : page->page.files) {
      auto c = sanitizePath(f.path);
      if (c && (c->empty() || c->front() == '/' || c->find("..") == 0)) std::abort();
      clean.push_back(c ? *c : std::string());
    }
    for (const DirEntry& d : page->page.dirs) (void)sanitizePath(d.path);
    auto collisions = checkCollisions(clean);
    if (collisions.contains(0)) std::abort();
    auto again = decodeMessage<JobManifestPage>(encodeMessage(*page));
    (void)again;
  }

  if (auto have = decodeMessage<JobHave>(text)) {
    // A sender's own manifest of small files against the peer's have.
    std::vector<FileEntry> files;
    for (uint32_t i = 0; i < 16; ++i) files.push_back({i, "f", int64_t{i} * 65536 * 3 + i, 0});
    for (const HaveFile& f : have->have.files) {
      if (auto bm = have->have.fileBitmap(f.idx, f.idx % 4096)) {
        if (*bm && (*bm)->len() != f.idx % 4096) std::abort();
      }
    }
    HaveIndex index(have->have);
    for (uint32_t idx : {0u, 1u, 7u, 100u, 4294967295u}) {
      if (index.fileDone(idx) != have->have.fileDone(idx)) std::abort();
      if (index.fileBitmap(idx, 9).has_value() != have->have.fileBitmap(idx, 9).has_value()) std::abort();
    }
    Scheduler s(files, 65536, have->have);
    size_t n = s.remaining();
    if (n > 16 * 49) std::abort();
    while (auto r = s.next(0)) s.ack(*r);
    if (s.remaining() != 0) std::abort();
    auto pages = splitHave(have->have, 3);
    Have merged;
    for (const Have& p : pages) merged.merge(p);
    if (!(merged == have->have)) std::abort();
  }

  (void)decodeMessage<JobConflictResponse>(text);
  (void)decodeMessage<JobCreate>(text);
  (void)decodeMessage<JobFileFailed>(text);
  (void)decodeMessage<JobSkipped>(text);
  (void)decodeManifest(text);
  return 0;
}
