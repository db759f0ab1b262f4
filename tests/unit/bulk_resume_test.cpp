// Resume state on disk: sidecar bytes, corrupt and foreign sidecars, the
// no-follow file operations, resumption of an interrupted receiver, and a
// whole tree sent over several in-memory lanes, interrupted and resumed.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "bulk_test_util.h"
#include "bulk/errors.h"
#include "bulk/fileops.h"
#include "bulk/lane.h"
#include "bulk/receiver.h"
#include "bulk/resume.h"
#include "bulk/sender.h"

namespace vormel::bulk {
namespace {

using testing::MemConn;
using testing::TempDir;
namespace fs = std::filesystem;

// File sizes and expected byte counts below are built from this unit, so a chunk count can be read
// off an expression: 9 * kChunk + 123 is nine full chunks and a short tenth.
constexpr uint32_t kChunk = kMinChunkSize;

TEST(BulkResume, SidecarLayoutAndRoundTrip) {
  TempDir dir;
  // 20000000 bytes in chunks of 8388608 are two full chunks and a third of 3222784 bytes, hence
  // three bits, which fit in one byte.
  Bitmap bm = newBitmap(3);
  bm.set(0);
  bm.set(2);
  SidecarHeader h{1, "job-abcdefgh", 20000000, 8388608};
  std::string path = dir / "f.vormel-part.bitmap";
  ASSERT_TRUE(writeSidecar(path, h, bm));
  // The comparison is exact, so key order and the absence of spaces are part of the format. Bit 0
  // is the lowest bit of the byte: chunks 0 and 2 give 1 + 4 = 5.
  EXPECT_EQ(testing::readFile(path),
            std::string("VORMELBM1\n{\"version\":1,\"jobId\":\"job-abcdefgh\",\"size\":20000000,\"chunkSize\":8388608}\n") +
                '\x05');
  EXPECT_FALSE(testing::exists(path + ".tmp"));
  auto back = readSidecar(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->header, h);
  EXPECT_EQ(back->bits, bm);

  auto loaded = loadSidecarFor(path, h);
  // Two layers are checked: the outer result says whether the lookup worked, the inner optional
  // whether a usable sidecar was found.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, bm);
  // Stamped for another job, size or chunk size: absent, and left alone.
  for (SidecarHeader other : {SidecarHeader{1, "job-other000", 20000000, 8388608},
                              SidecarHeader{1, "job-abcdefgh", 20000001, 8388608},
                              SidecarHeader{1, "job-abcdefgh", 20000000, 65536}}) {
    auto none = loadSidecarFor(path, other);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
  }
  EXPECT_TRUE(testing::exists(path));
  auto missing = readSidecar(dir / "nothing");
  // The two readers differ on a missing file: readSidecar returns a not-exist error, while
  // loadSidecarFor succeeds with an empty optional, so a first run needs no special case.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
  EXPECT_FALSE(loadSidecarFor(dir / "nothing", h)->has_value());
}

TEST(BulkResume, CorruptSidecarsAreRecognised) {
  std::string good = encodeSidecar({1, "job-abcdefgh", 20000000, 8388608}, newBitmap(3));
  std::string badMagic = good;
  // Index 8 is the digit that ends the magic line, so a sidecar marked with another digit there is
  // refused before its header is read.
  badMagic[8] = '2';
  std::string noHeaderEnd = "VORMELBM1\n{\"version\":1}";
  std::string badJson = "VORMELBM1\n{nope}\n\x01";
  // A chunk count cannot be derived from a chunk size of zero, so the header has to be refused
  // before the bitmap length is checked against it.
  std::string zeroChunk = "VORMELBM1\n{\"version\":1,\"jobId\":\"j\",\"size\":5,\"chunkSize\":0}\n\x01";
  // The last two cases damage only the bitmap of a good sidecar. Three chunks need exactly one
  // byte, so an appended NUL makes it too long, and 0x08 sets bit 3 where only bits 0 to 2 exist.
  struct Case {
    std::string content;
    std::string message;  // empty: only the class is checked
  } cases[] = {
      {badMagic, "bulk: corrupt sidecar: bad magic"},
      {"VORMEL", "bulk: corrupt sidecar: bad magic"},
      {noHeaderEnd, "bulk: corrupt sidecar: bad header"},
      {badJson, ""},
      {zeroChunk, "bulk: corrupt sidecar: bad chunkSize"},
      {good + '\0', "bulk: corrupt sidecar: bulk: bitmap length mismatch"},
      {good.substr(0, good.size() - 1) + '\x08', "bulk: corrupt sidecar: bulk: bitmap has bits beyond length"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto got = decodeSidecar(c.content);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(kErrSidecarCorrupt));
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message);
    }
    testing::writeFile(dir / "s", c.content);
    // This header equals the one in the cases derived from the good sidecar, so there the empty
    // answer comes from the damage and not from a mismatched stamp.
    auto loaded = loadSidecarFor(dir / "s", {1, "job-abcdefgh", 20000000, 8388608});
    ASSERT_TRUE(loaded);  // corrupt counts as absent
    EXPECT_FALSE(loaded->has_value());
  }
}

TEST(BulkResume, FileOperationsNeverFollowTheLastLink) {
  TempDir dir, outside;
  // The link dangles: its target does not exist yet. An open that followed it with O_CREAT would
  // create the file in the other directory, which the emptiness check at the end of this part
  // would reveal.
  fs::create_symlink(outside / "t", dir / "link");
  auto f = openLeaf(dir / "link", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is(kErrSymlinkLeaf));
  EXPECT_EQ(f.error().message(), "link: bulk: destination path is a symlink");
  // A sidecar write whose temporary name is a link fails and leaves the
  // target alone.
  fs::create_symlink(outside / "t", dir / "s.tmp");
  EXPECT_FALSE(writeSidecar(dir / "s", {1, "job-abcdefgh", 1, kChunk}, newBitmap(1)));
  EXPECT_TRUE(fs::is_empty(outside.path()));

  auto g = openLeaf(dir / "plain", O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(g);
  // The new file is empty, so the size check shows that preallocation also extends the visible
  // length to three chunks. A part file's length therefore says nothing about how many chunks it
  // holds.
  ASSERT_TRUE(preallocate(**g, 3 * kChunk));
  EXPECT_EQ(*(*g)->size(), 3 * kChunk);
  EXPECT_GT(*freeSpace(dir.path()), 0);
  // The cause has to be found through the added context, and an exhausted quota counts as a full
  // disk, while a plain I/O error does not.
  EXPECT_TRUE(isDiskFull(Error::wrap("write chunk", posixError("write", ENOSPC))));
  EXPECT_TRUE(isDiskFull(posixError("write", EDQUOT)));
  EXPECT_FALSE(isDiskFull(posixError("write", EIO)));
}

const std::string kJob = "job-resume-1";

std::vector<FileEntry> fiveChunkFile() { return {{0, "f", 5 * kChunk, 1600000000}}; }

TEST(BulkResume, ReceiverAdoptsAMatchingPartFileOnly) {
  // The part file has either the full length or one byte less; job file and sidecar are the same
  // in both rounds, so the length alone decides whether the sidecar is believed.
  for (int64_t partSize : {5 * kChunk, 5 * kChunk - 1}) {
    SCOPED_TRACE(partSize);
    TempDir dir;
    testing::writeFile(jobFilePath(dir.path(), kJob), "{}");
    testing::writeFile(dir / "f.vormel-part", std::string(static_cast<size_t>(partSize), 'p'));
    Bitmap held = newBitmap(5);
    for (uint32_t i : {0u, 2u, 4u}) held.set(i);
    ASSERT_TRUE(writeSidecar(sidecarPath(dir / "f"), {1, kJob, 5 * kChunk, kChunk}, held));

    auto r = *Receiver::newReceiver(kJob, dir.path(), kChunk, "");
    // True in both rounds: resuming the job does not depend on the part file being usable.
    EXPECT_TRUE(r->resumed());
    ASSERT_TRUE(r->addPage({0, {}, fiveChunkFile(), true}));
    ASSERT_TRUE(r->accept());
    auto have = r->have();
    if (partSize == 5 * kChunk) {
      ASSERT_EQ(have.files.size(), 1u);
      EXPECT_EQ(*have.fileBitmap(0, 5), std::optional<Bitmap>(held));
      // Chunks 0, 2 and 4 are held, so progress starts at three chunks and not at zero.
      EXPECT_EQ(r->progress().bytesDone, 3 * kChunk);
    } else {
      EXPECT_TRUE(have.files.empty());
      // The rejected sidecar is removed, so its bits cannot later be applied to a part file that
      // is filled afresh.
      EXPECT_FALSE(testing::exists(sidecarPath(dir / "f")));
      EXPECT_EQ(r->progress().bytesDone, 0);
    }
  }
}

// A sidecar that claims every chunk (a job ended between the last chunk and
// the file's completion): the part file is complete and durable, so the
// file is completed at acceptance instead of waiting for chunks nobody will
// send. The same part file one byte short is not trusted.
TEST(BulkResume, SidecarHoldingEveryChunkCompletesTheFile) {
  struct Case {
    const char* name;
    bool existing;  // a different file at the final path, answered "resume"
    int64_t partSize;
  } cases[] = {
      {"nothing at the destination", false, 5 * kChunk},
      {"conflict answered resume", true, 5 * kChunk},
      {"part file one byte short", false, 5 * kChunk - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string content = testing::randomBytes(static_cast<size_t>(c.partSize), 21);
    testing::writeFile(dir / "f.vormel-part", content);
    if (c.existing) testing::writeFile(dir / "f", "older");
    Bitmap all = newBitmap(5);
    for (uint32_t i = 0; i < 5; ++i) all.set(i);
    ASSERT_TRUE(writeSidecar(sidecarPath(dir / "f"), {1, kJob, 5 * kChunk, kChunk}, all));

    auto r = *Receiver::newReceiver(kJob, dir.path(), kChunk, "ask");
    ASSERT_TRUE(r->addPage({0, {}, fiveChunkFile(), true}));
    auto conflicts = r->accept();
    ASSERT_TRUE(conflicts);
    // With "ask", a file at the final path holds up completion until resolve answers for its
    // index. The conflict is marked resumable because part file and sidecar match the manifest
    // entry.
    if (c.existing) {
      ASSERT_EQ(conflicts->size(), 1u);
      EXPECT_TRUE((*conflicts)[0].resumable);
      ASSERT_TRUE(r->resolve({{0, "resume"}}));
    }
    if (c.partSize != 5 * kChunk) {
      EXPECT_FALSE(r->complete());
      EXPECT_TRUE(r->have().done.empty());
      EXPECT_FALSE(testing::exists(sidecarPath(dir / "f")));
      continue;
    }
    EXPECT_TRUE(r->complete());
    // Done ranges include both ends, so {0, 0} means file 0 alone.
    EXPECT_EQ(r->have().done, (std::vector<DoneRange>{{0, 0}}));
    EXPECT_EQ(r->progress(), (Progress{5 * kChunk, 5 * kChunk, 1, 1}));
    EXPECT_TRUE(r->errors().empty());
    // In the conflict case this also shows that the older file was replaced by the part file's
    // content.
    EXPECT_EQ(testing::readFile(dir / "f"), content);
    EXPECT_EQ(testing::mtimeOf(dir / "f"), 1600000000);
    EXPECT_FALSE(testing::exists(dir / "f.vormel-part"));
    EXPECT_FALSE(testing::exists(sidecarPath(dir / "f")));
    EXPECT_TRUE(r->finish());
  }
}

// A tree sent by a Sender over several in-memory lanes to a Receiver.
struct Transfer {
  TempDir src, dst;
  Manifest manifest;
  std::string root;

  Transfer() {
    root = src / "Tree";
    fs::create_directories(root + "/empty-dir");
    fs::create_directories(root + "/a/b/c");
    testing::writeFile(root + "/empty.txt", "", 1500000000);
    testing::writeFile(root + "/a/small", "small file", 1500000100);
    testing::writeFile(root + "/a/b/exact", testing::randomBytes(2 * kChunk, 11), 1500000200);
    testing::writeFile(root + "/a/b/c/big", testing::randomBytes(9 * kChunk + 123, 12), 1500000300);
    testing::writeFile(root + "/z", testing::randomBytes(kChunk + 1, 13), 1500000400);
    // Directory times are set after the files are written, because creating an entry changes its
    // directory's modification time, and before the walk, which records them in the manifest.
    for (const char* d : {"/a/b/c", "/a/b", "/a", "/empty-dir", ""}) {
      struct timespec ts[2] = {{1400000000, 0}, {1400000000, 0}};
      utimensat(AT_FDCWD, (root + d).c_str(), ts, 0);
    }
    auto walked = walk({root}, nullptr);
    EXPECT_TRUE(walked.errors.empty());
    manifest = walked.manifest;
  }

  // Serves the first and the resumed job alike: files that an earlier run completed are already at
  // the destination, yet acceptance must report no conflict for them.
  std::unique_ptr<Receiver> receiver() {
    auto r = *Receiver::newReceiver(kJob, dst.path(), kChunk, "ask");
    for (const ManifestPage& p : manifest.pages(2)) EXPECT_TRUE(r->addPage(p));
    auto conflicts = r->accept();
    EXPECT_TRUE(conflicts && conflicts->empty());
    return r;
  }

  // Runs lanes until the sender is done or stopAfter chunk frames were
  // stored; returns how many frames the receiver saw.
  int run(Receiver& r, int lanes, int stopAfter) {
    Sender s(kJob, manifest, kChunk, [&](const FileEntry& f) { return src / f.path; });
    // Must come before the lanes start: without a have the sender hands out no chunks.
    s.applyHave(r.have());
    Context ctx;
    std::atomic<int> frames = 0;
    std::vector<std::unique_ptr<MemConn>> conns;
    std::vector<std::jthread> threads;
    for (int lane = 0; lane < lanes; ++lane) {
      auto [a, b] = MemConn::pair();
      // The receiving end writes acknowledgements, so this counts those. A stopAfter of -1 never
      // matches, as the count starts at 1. After the cancel other lanes may still acknowledge a
      // chunk, so the result can exceed stopAfter.
      b->onWrite = [&](Bytes&) {
        if (++frames == stopAfter) ctx.cancel();
      };
      // The threads use raw pointers, which stay valid when the owners move into conns. Lane
      // results are dropped because a cancelled lane ends with an error.
      threads.emplace_back([&, conn = a.get(), lane] { (void)runSenderLane(ctx, *conn, lane, s, 4); });
      threads.emplace_back([&, conn = b.get()] { (void)runReceiverLane(ctx, *conn, r); });
      conns.push_back(std::move(a));
      conns.push_back(std::move(b));
    }
    // Frames and the sender's state are final only once every lane has ended.
    threads.clear();  // joins
    EXPECT_EQ(s.done(), !ctx.done());
    return frames;
  }

  // Compares times for directories as well as files, so the receiver has to restore a directory's
  // time after filling it. Call it after finish, since it also rejects leftover working files.
  void expectIdentical() {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      std::string rel = "Tree/" + fs::relative(e.path(), root).string();
      SCOPED_TRACE(rel);
      ASSERT_TRUE(testing::exists(dst / rel));
      EXPECT_EQ(testing::mtimeOf(dst / rel), testing::mtimeOf(e.path().string()));
      if (e.is_regular_file()) {
        EXPECT_EQ(testing::readFile(dst / rel), testing::readFile(e.path().string()));
      }
    }
    std::vector<std::string> leftovers;
    for (const auto& e : fs::recursive_directory_iterator(dst.path())) {
      std::string name = e.path().filename().string();
      if (name.find(".vormel-") != std::string::npos) leftovers.push_back(name);
    }
    EXPECT_TRUE(leftovers.empty());
  }
};

TEST(BulkTransfer, TreeArrivesByteIdenticalOverThreeLanes) {
  Transfer t;
  auto r = t.receiver();
  EXPECT_EQ(t.run(*r, 3, -1), 2 + 10 + 2 + 1);  // empty files never travel
  EXPECT_TRUE(r->complete());
  ASSERT_TRUE(r->finish());
  t.expectIdentical();
  // The full chunks are 2 + 9 + 1 = 12, and the tails 123 + 1 + 10 make 134 bytes. The empty file
  // counts among the five files although it sends nothing.
  EXPECT_EQ(r->progress(), (Progress{12 * kChunk + 134, 12 * kChunk + 134, 5, 5}));
}

TEST(BulkTransfer, InterruptedTransferResumesWithOnlyTheMissingChunks) {
  Transfer t;
  int first = 0;
  {
    auto r = t.receiver();
    first = t.run(*r, 2, 6);
    ASSERT_FALSE(r->complete());
    r->close();  // the job ends without completion: sidecars saved
  }
  // A later job with the same identifier and destination.
  auto r = t.receiver();
  EXPECT_TRUE(r->resumed());
  EXPECT_GT(r->progress().bytesDone, 0);
  // Taken before the second run, since have grows as chunks arrive. The scheduler queues exactly
  // what have lacks, which gives the expected frame count.
  size_t missing = Scheduler(t.manifest.files, kChunk, r->have()).remaining();
  int second = t.run(*r, 3, -1);
  EXPECT_TRUE(r->complete());
  ASSERT_TRUE(r->finish());
  t.expectIdentical();
  // Exactly the chunks the sidecars and completed files did not record were
  // sent again, and every acknowledged chunk was recorded.
  EXPECT_EQ(static_cast<size_t>(second), missing);
  // Of 15 chunks, 15 - missing were recorded. With 7 acknowledged, at most 8 may be missing; fewer
  // is fine, as a chunk can be recorded before its acknowledgement is counted.
  EXPECT_GE(15 - static_cast<int>(missing), first);
}

}  // namespace
}  // namespace vormel::bulk
