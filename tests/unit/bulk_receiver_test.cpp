// The receiving side on real files: manifest intake, acceptance with each
// conflict policy, path refusals, chunk checks, completion in place, disk
// full, cancel and finish.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <limits>
#include <thread>

#include "bulk_test_util.h"
#include "base/strings.h"
#include <fmt/format.h>
#include "bulk/errors.h"
#include "bulk/fileops.h"
#include "bulk/lane.h"
#include "bulk/path.h"
#include "bulk/receiver.h"
#include "bulk/resume.h"
#include "bulk/sender.h"

namespace vormel::bulk {
namespace {

using testing::MemConn;
using testing::TempDir;
namespace fs = std::filesystem;

// Used both for the receivers and for cutting payloads, so that i * kChunk is the offset of chunk
// i.
constexpr uint32_t kChunk = kMinChunkSize;
constexpr int64_t kTime = 1600000000;
const std::string kJob = "job-recv-01";

std::unique_ptr<Receiver> receiver(const TempDir& dir, const std::string& policy = "") {
  auto r = Receiver::newReceiver(kJob, dir.path(), kChunk, policy);
  EXPECT_TRUE(r) << r.error().message();
  return std::move(*r);
}

// The index is the length of the list before the push, so index and position agree, as accept()
// requires.
std::vector<FileEntry> entries(std::vector<std::pair<std::string, int64_t>> files) {
  std::vector<FileEntry> out;
  for (auto& [p, size] : files) out.push_back({static_cast<uint32_t>(out.size()), p, size, kTime});
  return out;
}

// Sends the whole manifest as page 0, marked last, and then accepts it. The receiver must
// therefore be fresh. A refused page and a refused acceptance both come back as the error of this
// one result.
Result<std::vector<Conflict>> accept(Receiver& r, std::vector<FileEntry> files, std::vector<DirEntry> dirs = {}) {
  if (auto st = r.addPage({0, std::move(dirs), std::move(files), true}); !st) return fail(st.error());
  return r.accept();
}

// A frame as a lane delivers it (kept alive with its bytes).
struct Frame {
  std::vector<uint8_t> raw;
  // Refers to the bytes in raw rather than owning a copy, so raw must live as long as f, and a
  // change to raw after decoding shows up in f.
  ChunkFrame f;
  Frame(uint32_t file, uint32_t chunk, const std::string& payload) {
    raw = *encodeChunk(file, chunk, testing::bytes(payload));
    f = *decodeChunk(raw);
  }
};

// Encoding computes the hash from the payload, so frames sent this way always match their hash.
// The frame lives until handleChunk has returned.
AckStatus send(Receiver& r, uint32_t file, uint32_t chunk, const std::string& payload) {
  Frame fr(file, chunk, payload);
  return r.handleChunk(fr.f);
}

TEST(BulkReceiver, IntakeRefusesBadManifests) {
  TempDir dir;
  auto bad = Receiver::newReceiver(kJob, dir / "missing", kChunk, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), fmt::format("bulk: destDir {} is not a directory", quote(dir / "missing")));
  EXPECT_EQ(Receiver::newReceiver(kJob, dir.path(), 0, "").error().message(), "bulk: chunkSize must be positive");

  auto r = receiver(dir);
  // Acceptance needs a page marked last, and none has arrived yet.
  EXPECT_EQ(r->accept().error().message(), "bulk: manifest incomplete");
  ASSERT_TRUE(r->addPage({0, {}, entries({{"a", 1}}), false}));
  // A refused page leaves the intake as it was: page 1 is still wanted afterwards and is taken on
  // the next line.
  EXPECT_EQ(r->addPage({2, {}, {}, true}).error().message(), "bulk: page 2 out of order (want 1)");
  // The wrong index 5 passes the page intake; it is accept() that compares each index with its
  // position.
  ASSERT_TRUE(r->addPage({1, {}, {{5, "b", 1, kTime}}, true}));
  EXPECT_EQ(r->addPage({2, {}, {}, true}).error().message(), "bulk: page after last");
  EXPECT_EQ(r->accept().error().message(), "bulk: file idx 5 at position 1");

  // Too little space for what is announced fails the job.
  auto big = receiver(dir);
  // 2^40 is the 1099511627776 of the message. The check relies on the temporary file system having
  // less than that free.
  auto res = accept(*big, entries({{"huge", int64_t{1} << 40}}));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(kErrNoSpace));
  EXPECT_TRUE(res.error().message().starts_with("bulk: not enough free space: need 1099511627776, have "));
}

TEST(BulkReceiver, SizesFromThePeerAreBoundedBeforeArithmetic) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::string tooMuch = fmt::format("bulk: manifest sizes add up past {} bytes", kMax);
  struct Case {
    const char* name;
    // kMax / 2 + 1 is 2^62, so two such files make 2^63, one more than int64_t holds. Putting them
    // on separate pages shows that the running sum is kept from page to page.
    std::vector<std::vector<int64_t>> pages;  // file sizes, page by page
    std::string addError;                     // of the last page; "" when every page is taken
    std::vector<std::string> rejected;        // reasons of the refused files, in order
    // Holds bytes done, bytes in total, files done and files in total. A refused file counts as
    // done with its size: in the case with 2^48 + 1 and 3 bytes, one of two files is done and 3
    // bytes are left. Negative sizes count as zero bytes, and the empty file beside them is
    // finished by acceptance itself, hence 3 of 3.
    Progress progress;                        // after acceptance
  } cases[] = {
      {"sum past 2^63 in one page", {{kMax, 1}}, tooMuch, {}, {}},
      {"sum past 2^63 over pages", {{kMax / 2 + 1}, {kMax / 2 + 1}}, tooMuch, {}, {}},
      {"largest size alone", {{kMax}}, "", {"bulk: bad file size"}, {kMax, kMax, 1, 1}},
      {"more chunks than an index holds", {{(int64_t{1} << 48) + 1, 3}}, "", {"bulk: bad file size"},
       {(int64_t{1} << 48) + 1, (int64_t{1} << 48) + 4, 1, 2}},
      {"negative sizes", {{-1, std::numeric_limits<int64_t>::min(), 0}}, "",
       {"bulk: bad file size", "bulk: bad file size"}, {0, 0, 3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto r = receiver(dir);
    // Runs on over all pages, because indices count through the whole manifest and do not restart
    // on a page.
    uint32_t idx = 0;
    Status added;
    for (size_t p = 0; p < c.pages.size(); ++p) {
      std::vector<FileEntry> files;
      for (int64_t size : c.pages[p]) {
        files.push_back({idx, "f" + std::to_string(idx), size, kTime});
        ++idx;
      }
      added = r->addPage({static_cast<int>(p), {}, files, p + 1 == c.pages.size()});
      // Stops at the first refused page, so added holds that page's error for the checks below.
      if (!added) break;
    }
    if (!c.addError.empty()) {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error().message(), c.addError);
      // The refused page was marked last, yet it must not complete the manifest.
      EXPECT_FALSE(r->manifestComplete());
      continue;
    }
    ASSERT_TRUE(added) << added.error().message();
    ASSERT_TRUE(r->accept());
    std::vector<std::string> reasons;
    for (const auto& e : r->errors()) reasons.push_back(e.reason);
    EXPECT_EQ(reasons, c.rejected);
    EXPECT_EQ(r->progress(), c.progress);
  }
}

// A path a thousand folders deep has to work for checking, creating and writing alike, and a link
// in the middle of one must still be noticed.
TEST(BulkReceiver, DeepPathsAreCheckedAndWritten) {
  TempDir dir, outside;
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "d/";
  // The same depth with a link to a folder outside halfway down: it and
  // everything below it are refused, the part above is made.
  std::string half;
  for (int i = 0; i < 500; ++i) half += "e/";
  fs::create_directories(dir / half);
  fs::create_directory_symlink(outside.path(), dir / (half + "out"));
  std::string below = half + "out/";
  // The link is level 501, and 499 more levels bring the path to the same depth of 1,000.
  for (int i = 0; i < 499; ++i) below += "e/";
  auto r = receiver(dir);
  // The folder entry is the deep path without its trailing slash, which a manifest path may not
  // have.
  auto conflicts = accept(*r, entries({{deep + "f", 4}, {below + "g", 4}, {below + "h", 4}}),
                          {{deep.substr(0, deep.size() - 1), kTime}});
  ASSERT_TRUE(conflicts) << conflicts.error().message();
  // Both files below the link are refused during acceptance, before any data is sent, and the
  // first file is not affected.
  EXPECT_EQ(r->errors(), (std::vector<PathError>{{below + "g", std::string(kDirEscapes)},
                                                 {below + "h", std::string(kDirEscapes)}}));
  EXPECT_EQ(send(*r, 0, 0, "deep"), kAckOk);
  EXPECT_EQ(testing::readFile(dir / (deep + "f")), "deep");
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // Refused files count as finished, so the job is complete once the one remaining file is
  // written.
  EXPECT_TRUE(r->complete());
}

TEST(BulkReceiver, ConflictPolicies) {
  struct Case {
    std::string policy;
    bool conflict;
    std::string after;  // content once the chunk was offered
  };
  for (const Case& c : {Case{"", true, "old"}, Case{"ask", true, "old"}, Case{"resume", true, "old"},
                        Case{"skip", false, "old"}, Case{"overwrite", false, "new"}}) {
    SCOPED_TRACE(c.policy);
    TempDir dir;
    testing::writeFile(dir / "t/x", "old");
    auto r = receiver(dir, c.policy);
    auto conflicts = accept(*r, entries({{"t/x", 3}, {"t/y", 3}}), {{"t", kTime}});
    ASSERT_TRUE(conflicts);
    if (c.conflict) {
      EXPECT_EQ(*conflicts, (std::vector<Conflict>{{0, "t/x", 3, 3, false}}));
      EXPECT_EQ(send(*r, 1, 0, "new"), kAckProtocolError);  // open conflicts: no data yet
      EXPECT_EQ(r->resolve({}).error().message(), "bulk: no answer for conflict on file 0");
      ASSERT_TRUE(r->resolve(Receiver::expandAnswers(*conflicts, {kJob, {}, "skip"})));
    } else {
      EXPECT_TRUE(conflicts->empty());
    }
    EXPECT_EQ(send(*r, 0, 0, "new"), kAckOk);
    EXPECT_EQ(send(*r, 1, 0, "yyy"), kAckOk);
    EXPECT_EQ(testing::readFile(dir / "t/x"), c.after);
    EXPECT_EQ(testing::readFile(dir / "t/y"), "yyy");
    EXPECT_TRUE(r->complete());
    EXPECT_EQ(r->progress(), (Progress{6, 6, 2, 2}));
    // A file left as it was is counted as skipped, not as received.
    EXPECT_EQ(r->outcome(), (Outcome{0, c.after == "old" ? 1u : 0u}));
  }
  // Answers by index, the rest through applyToAll; unparsable keys are
  // never produced by the decoder, so only indices matter here.
  std::vector<Conflict> cs{{1, "a", 1, 1, false}, {4, "b", 1, 1, true}};
  EXPECT_EQ(Receiver::expandAnswers(cs, {kJob, {{4, "resume"}}, "overwrite"}),
            (std::map<uint32_t, std::string>{{1, "overwrite"}, {4, "resume"}}));
}

TEST(BulkReceiver, AFileOfTheSameSizeAndTimeIsKeptUnderEveryPolicy) {
  for (const char* policy : {"", "ask", "resume", "skip", "overwrite"}) {
    SCOPED_TRACE(policy);
    TempDir dir;
    testing::writeFile(dir / "t/same", "old");
    struct timespec times[2] = {{kTime, 0}, {kTime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "t/same").c_str(), times, 0), 0);
    testing::writeFile(dir / "t/other", "old");  // same size, another time: a conflict as before
    auto r = receiver(dir, policy);
    auto conflicts = accept(*r, entries({{"t/same", 3}, {"t/other", 3}}), {{"t", kTime}});
    ASSERT_TRUE(conflicts);
    const bool asks = std::string(policy).empty() || std::string(policy) == "ask" || std::string(policy) == "resume";
    EXPECT_EQ(conflicts->size(), asks ? 1u : 0u);
    for (const auto& c : *conflicts) EXPECT_EQ(c.path, "t/other");
    // Counted as delivered (a skipped file is counted too).
    const bool skips = std::string(policy) == "skip";
    EXPECT_EQ(r->progress().filesDone, skips ? 2u : 1u);
    EXPECT_EQ(r->progress().bytesDone, skips ? 6 : 3);
    EXPECT_EQ(r->outcome(), (Outcome{1, skips ? 1u : 0u})) << "kept, and skipped apart";
    EXPECT_EQ(testing::readFile(dir / "t/same"), "old");
  }
}

TEST(BulkReceiver, RefusedPathsFailOnlyTheirFiles) {
  TempDir dir, outside;
  fs::create_directories(dir / "in");
  fs::create_directory_symlink(outside.path(), dir / "out");
  fs::create_symlink(outside / "target", dir / "in/leaf");
  // Neither link target exists, so a write that followed a link would create it outside, where the
  // checks below would find it.
  fs::create_symlink(outside / "part-target", dir / "in/p.vormel-part");
  auto r = receiver(dir);
  // in/p has two chunks so that it goes through a part file. The planted link is therefore met at
  // its first chunk and not during acceptance.
  auto conflicts = accept(*r, entries({{"../x", 1}, {"out/y", 1}, {"in/leaf", 1}, {"in/p", 2 * kChunk}, {"in/ok", 0},
                                       {"in/OK", 0}}));
  ASSERT_TRUE(conflicts);
  // A link at the destination path is an error and not a conflict, so no answer can allow writing
  // over it.
  EXPECT_TRUE(conflicts->empty());
  // The errors are not in index order: bad names and collisions are found for all files first, and
  // the destination checks follow. That puts in/OK, index 5, ahead of out/y, index 1.
  EXPECT_EQ(r->errors(), (std::vector<PathError>{
                             {"../x", "bulk: bad path: \"../x\""},
                             {"in/OK", "bulk: bad path: \"in/OK\" collides with entry 4 after case folding"},
                             {"out/y", "destination directory is unusable or escapes destDir"},
                             {"in/leaf", "destination path is a symlink"},
                         }));
  // An empty file has no chunks, so acceptance itself creates it and sets its time.
  EXPECT_TRUE(testing::exists(dir / "in/ok"));
  EXPECT_EQ(testing::mtimeOf(dir / "in/ok"), kTime);
  // A link planted where the part file goes is never written through.
  EXPECT_EQ(send(*r, 3, 0, testing::randomBytes(kChunk, 1)), kAckFileFailed);
  EXPECT_FALSE(testing::exists(outside / "part-target"));
  EXPECT_EQ(r->errors().back(), (PathError{"in/p", "p.vormel-part: bulk: destination path is a symlink"}));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // Five files failed and the empty one was made, so nothing is left to wait for.
  EXPECT_TRUE(r->complete());
}

TEST(BulkReceiver, FolderSwappedForALinkMidJobIsNeverWrittenThrough) {
  TempDir dir, outside;
  auto r = receiver(dir);
  std::string big = testing::randomBytes(3 * kChunk, 11);
  auto chunk = [&](uint32_t i) { return big.substr(size_t{i} * kChunk, kChunk); };
  // Covers the three ways into place: a part file completed later, a single chunk written
  // directly, and an empty file made at acceptance.
  ASSERT_TRUE(accept(*r, entries({{"sub/big", static_cast<int64_t>(big.size())}, {"sub/one", 3}, {"sub/empty", 0}}),
                     {{"sub", kTime}}));
  ASSERT_EQ(send(*r, 0, 0, chunk(0)), kAckOk);
  ASSERT_TRUE(testing::exists(dir / "sub/big.vormel-part"));

  // The folder the receiver made is moved away and a link to a folder
  // outside the destination takes its name.
  fs::rename(dir / "sub", dir / "moved");
  fs::create_directory_symlink(outside.path(), dir / "sub");

  // The open part file keeps taking data where it is; the one-chunk file and
  // the completion of the big one must not follow the link.
  EXPECT_EQ(send(*r, 0, 1, chunk(1)), kAckOk);
  // A one-chunk file has no open part file, so its folder has to be opened by name now, and there
  // the link is found.
  EXPECT_EQ(send(*r, 1, 0, "one"), kAckFileFailed);
  // The last chunk triggers the completion, which goes through the folder's name again. Its
  // failure is reported in the answer to this chunk.
  EXPECT_EQ(send(*r, 0, 2, chunk(2)), kAckFileFailed);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  const std::string reason = "folder \"sub\": bulk: destination path is a symlink";
  EXPECT_EQ(r->errors(), (std::vector<PathError>{{"sub/one", reason}, {"sub/big", reason}}));
  EXPECT_TRUE(r->complete());
  // The outside folder is checked again after closing, since closing must not leave anything
  // behind the link either.
  r->close();
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // Cancelling deletes nothing through the link either.
  testing::writeFile(outside / "big.vormel-part", "theirs");
  // The planted file has exactly the name that cancel() would delete, so following the link would
  // destroy it. The call reports a failure instead.
  EXPECT_FALSE(r->cancel());
  EXPECT_EQ(testing::readFile(outside / "big.vormel-part"), "theirs");
}

TEST(BulkReceiver, ChunkChecksAndCompletionInPlace) {
  TempDir dir;
  // Three chunks, of which the last holds just ten bytes.
  std::string big = testing::randomBytes(2 * kChunk + 10, 7);
  auto r = receiver(dir);
  EXPECT_EQ(send(*r, 0, 0, "x"), kAckProtocolError);  // before acceptance
  ASSERT_TRUE(accept(*r, entries({{"big", static_cast<int64_t>(big.size())}, {"one", 5}, {"raced", 3}})));
  // Acceptance records the job on disk; finish() and cancel() delete that file again.
  EXPECT_TRUE(testing::exists(jobFilePath(dir.path(), kJob)));

  // substr stops at the end of the string, so chunk 2 comes out as the ten remaining bytes.
  auto chunk = [&](uint32_t i) { return big.substr(size_t{i} * kChunk, kChunk); };
  EXPECT_EQ(send(*r, 3, 0, "abc"), kAckProtocolError);       // no such file
  EXPECT_EQ(send(*r, 0, 3, "abc"), kAckProtocolError);       // beyond the file
  EXPECT_EQ(send(*r, 0, 2, "abc"), kAckProtocolError);       // wrong length for the last chunk
  Frame altered(0, 0, chunk(0));
  // Flips one bit after encoding. The frame still carries the hash of the unchanged payload, so
  // the two no longer match.
  altered.raw.back() ^= 1;
  EXPECT_EQ(r->handleChunk(altered.f), kAckHashMismatch);
  // A hash mismatch does not fail the file: the same chunk is taken when it arrives intact.
  EXPECT_EQ(send(*r, 0, 0, chunk(0)), kAckOk);
  EXPECT_EQ(send(*r, 0, 0, chunk(0)), kAckOk);  // held already: no double count
  EXPECT_EQ(r->progress().bytesDone, kChunk);
  // The first stored chunk of a multi-chunk file is recorded at once.
  auto sc = readSidecar(sidecarPath(dir / "big"));
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->bits.count(), 1u);
  // The part file has its full size from the first chunk on, so later chunks can land at their own
  // offsets in any order.
  EXPECT_EQ(fs::file_size(dir / "big.vormel-part"), big.size());

  // The last chunk goes before the middle one: completion depends on all chunks being held, not on
  // seeing the highest index.
  EXPECT_EQ(send(*r, 0, 2, chunk(2)), kAckOk);
  EXPECT_EQ(send(*r, 0, 1, chunk(1)), kAckOk);
  EXPECT_EQ(testing::readFile(dir / "big"), big);
  EXPECT_EQ(testing::mtimeOf(dir / "big"), kTime);
  EXPECT_FALSE(testing::exists(dir / "big.vormel-part"));
  EXPECT_FALSE(testing::exists(sidecarPath(dir / "big")));

  EXPECT_EQ(send(*r, 1, 0, "hello"), kAckOk);  // one chunk: straight into place, no sidecar ever
  EXPECT_EQ(testing::readFile(dir / "one"), "hello");
  EXPECT_FALSE(testing::exists(sidecarPath(dir / "one")));

  // Created after acceptance, so it was never reported as a conflict. The receiver must notice it
  // when putting the file in place and leave it alone.
  testing::writeFile(dir / "raced", "zzz");  // appeared during the transfer
  EXPECT_EQ(send(*r, 2, 0, "abc"), kAckFileFailed);
  EXPECT_EQ(testing::readFile(dir / "raced"), "zzz");
  EXPECT_EQ(r->errors(), (std::vector<PathError>{{"raced", "raced: appeared during transfer"}}));

  // The raced file failed, yet the job still counts as complete and can be finished.
  EXPECT_TRUE(r->complete());
  ASSERT_TRUE(r->finish());
  EXPECT_FALSE(testing::exists(jobFilePath(dir.path(), kJob)));
  // Finishing reports the deletion: a job file already gone is an error.
  auto again = r->finish();
  ASSERT_FALSE(again);
  EXPECT_TRUE(isNotExist(again.error())) << again.error().message();
}

TEST(BulkReceiver, LaneAnswersEachFrameAndEndsOnProtocolError) {
  TempDir dir;
  auto r = receiver(dir);
  ASSERT_TRUE(accept(*r, entries({{"a", 4}})));
  auto [mine, theirs] = MemConn::pair();
  Status result;
  // The lane borrows the connection. The thread is declared after everything it uses, so its
  // destructor joins before any of that goes away.
  std::jthread lane([&, conn = mine.get()] { result = runReceiverLane(Context(), *conn, *r); });
  ASSERT_TRUE(theirs->writeMessage(*encodeChunk(0, 0, testing::bytes("abcd"))));
  EXPECT_EQ(*decodeAck(*theirs->readMessage()), (Ack{kAckOk, 0, 0}));
  ASSERT_TRUE(theirs->writeMessage(*encodeChunk(1, 0, testing::bytes("abcd"))));
  // The manifest has only file 0, so index 1 breaks the protocol. The frame is still answered
  // before the lane ends.
  EXPECT_EQ(*decodeAck(*theirs->readMessage()), (Ack{kAckProtocolError, 1, 0}));
  // result is written by the lane's thread, so it may be read only after the join.
  lane.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(kErrLaneProtocol));

  // The sending side closing the lane ends it quietly; a malformed frame
  // ends it with the frame error.
  auto [m2, t2] = MemConn::pair();
  std::jthread quiet([&, conn = m2.get()] { EXPECT_TRUE(runReceiverLane(Context(), *conn, *r)); });
  (void)t2->close();
  quiet.join();
  auto [m3, t3] = MemConn::pair();
  std::jthread junk([&, conn = m3.get()] {
    auto st = runReceiverLane(Context(), *conn, *r);
    EXPECT_TRUE(!st && st.error().is(kErrBadFrame));
  });
  // Only the first byte is 1 and the rest are zero. The other end stays open, so it must be the
  // frame that ends the lane, not a close.
  uint8_t bad[28] = {1};
  ASSERT_TRUE(t3->writeMessage(bad));
  junk.join();
}

TEST(BulkReceiver, LaneEndsWhenThePeerGoesSilentMidFileAndTheFileStaysResumable) {
  using namespace std::chrono_literals;
  TempDir dir;
  auto r = receiver(dir);
  const std::string content = testing::randomBytes(3 * kChunk, 7);
  ASSERT_TRUE(accept(*r, entries({{"big", 3 * kChunk}})));
  auto [mine, theirs] = MemConn::pair();
  Status result;
  std::jthread lane([&, conn = mine.get()] { result = runReceiverLane(Context(), *conn, *r, 100ms); });
  // One chunk of three, then nothing more from the sending side.
  ASSERT_TRUE(theirs->writeMessage(*encodeChunk(0, 1, testing::bytes(content.substr(kChunk, kChunk)))));
  EXPECT_EQ(*decodeAck(*theirs->readMessage()), (Ack{kAckOk, 0, 1}));
  lane.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(kErrNoProgress));
  EXPECT_EQ(result.error().message(), "bulk: no progress from the peer for 100 ms");
  EXPECT_FALSE(theirs->readMessage());  // the connection is closed
  EXPECT_FALSE(r->complete());
  r->close();
  EXPECT_TRUE(testing::exists(dir / "big.vormel-part"));
  EXPECT_TRUE(testing::exists(dir / "big.vormel-part.bitmap"));

  // A later receiver of the same job holds the stored chunk.
  auto again = receiver(dir);
  ASSERT_TRUE(accept(*again, entries({{"big", 3 * kChunk}})));
  auto have = again->have();
  ASSERT_EQ(have.files.size(), 1u);
  EXPECT_EQ(have.files[0].idx, 0u);
  EXPECT_EQ(have.files[0].bitmap, "Ag==");  // chunk 1 only
}

TEST(BulkReceiver, SmallFilesAndAMultiChunkFileAllCompleteOnSeveralLanesEveryTime) {
  using namespace std::chrono_literals;
  // The end of a push: a big file of many chunks and many one-chunk files
  // finish together on four lanes. Each round sends everything to an empty
  // destination under the same job identifier, as a repeated command does.
  TempDir src;
  Manifest m;
  std::vector<std::string> content;
  auto add = [&](const std::string& name, size_t size) {
    content.push_back(testing::randomBytes(size, static_cast<uint32_t>(content.size() + 1)));
    testing::writeFile(src / name, content.back());
    m.files.push_back({static_cast<uint32_t>(m.files.size()), name, static_cast<int64_t>(size), kTime});
  };
  for (int i = 0; i < 150; ++i) add(fmt::format("s{:03}", i), 1 + static_cast<size_t>(i) * 37);
  add("big", 20 * kChunk + 5);
  for (int i = 150; i < 300; ++i) add(fmt::format("s{:03}", i), 1 + static_cast<size_t>(i) * 37);

  constexpr int kRounds = 30;
  constexpr int kLanes = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    TempDir dest;
    auto r = receiver(dest);
    ASSERT_TRUE(accept(*r, m.files));
    Sender s(kJob, m, kChunk, [&](const FileEntry& f) { return src / f.path; });
    s.applyHave(r->have());
    std::vector<std::unique_ptr<MemConn>> ends;
    std::vector<std::jthread> lanes;
    std::vector<Status> sent(kLanes), received(kLanes);
    for (int lane = 0; lane < kLanes; ++lane) {
      auto [a, b] = MemConn::pair();
      lanes.emplace_back([&, lane, conn = b.get()] { received[lane] = runReceiverLane(Context(), *conn, *r, 10s); });
      lanes.emplace_back([&, lane, conn = a.get()] { sent[lane] = runSenderLane(Context(), *conn, lane, s, 4, 10s); });
      ends.push_back(std::move(a));
      ends.push_back(std::move(b));
    }
    lanes.clear();
    for (int lane = 0; lane < kLanes; ++lane) {
      EXPECT_TRUE(sent[lane]) << sent[lane].error().message();
      EXPECT_TRUE(received[lane]) << received[lane].error().message();
    }
    EXPECT_TRUE(s.done());
    ASSERT_TRUE(r->complete());
    EXPECT_EQ(r->progress().filesDone, m.files.size());
    ASSERT_TRUE(r->finish());
    for (const FileEntry& f : m.files) {
      ASSERT_EQ(testing::readFile(dest / f.path), content[f.idx]) << f.path;
      EXPECT_FALSE(testing::exists(dest / (f.path + ".vormel-part"))) << f.path;
    }
  }
}

TEST(BulkReceiver, CancelRemovesPartialDataOnly) {
  TempDir dir;
  auto r = receiver(dir);
  std::string part = testing::randomBytes(kChunk, 3);
  // One file is finished and the other stops after one of three chunks, so cancelling meets both
  // states.
  ASSERT_TRUE(accept(*r, entries({{"done", 2}, {"partial", 3 * kChunk}})));
  ASSERT_EQ(send(*r, 0, 0, "ok"), kAckOk);
  ASSERT_EQ(send(*r, 1, 0, part), kAckOk);
  ASSERT_TRUE(testing::exists(dir / "partial.vormel-part"));
  ASSERT_TRUE(r->cancel());
  EXPECT_FALSE(testing::exists(dir / "partial.vormel-part"));
  EXPECT_FALSE(testing::exists(sidecarPath(dir / "partial")));
  EXPECT_FALSE(testing::exists(jobFilePath(dir.path(), kJob)));
  EXPECT_EQ(testing::readFile(dir / "done"), "ok");
  EXPECT_EQ(send(*r, 1, 1, part), kAckFileFailed);
}

// A small file system of our own, in a private mount namespace, to fill up.
bool mountSmallTmpfs(const std::string& at) {
  // Needs CAP_SYS_ADMIN. The calling thread stays in the new namespace after the function returns.
  if (unshare(CLONE_NEWNS) != 0) return false;
  // A new namespace inherits shared propagation, so without this step the tmpfs mount could spread
  // back to the host.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // The 1 MiB limit keeps filling it quick.
  return mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0;
}

TEST(BulkReceiver, FullDiskPausesAndTheChunkIsTakenLater) {
  TempDir dir;
  if (!mountSmallTmpfs(dir.path())) GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
  auto r = receiver(dir);
  std::string c0 = testing::randomBytes(kChunk, 9);
  // Acceptance checks the free space, so the disk may be filled only after it.
  ASSERT_TRUE(accept(*r, entries({{"f", 4 * kChunk}})));
  // Fill what is left.
  {
    std::ofstream filler(dir / "filler", std::ios::binary);
    std::string block(4096, 'x');
    // Writes blocks until the stream reports a failure. The enclosing scope then closes the file,
    // so that it can be removed and its space given back.
    while (filler.write(block.data(), block.size())) {
    }
  }
  EXPECT_EQ(send(*r, 0, 0, c0), kAckPaused);
  // A pause counts no bytes and records no error, so the very same chunk can be sent again once
  // there is room.
  EXPECT_EQ(r->progress().bytesDone, 0);
  EXPECT_TRUE(r->errors().empty());
  fs::remove(dir / "filler");
  EXPECT_EQ(send(*r, 0, 0, c0), kAckOk);
  EXPECT_EQ(r->have().files.size(), 1u);
  // Closing releases the receiver's open files before the unmount. The mount has to go before
  // TempDir can remove the directory it covers.
  r->close();
  umount2(dir.path().c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace vormel::bulk
