// Bulk wire format: chunk geometry, chunk and acknowledgement frames, lane
// greetings and refusals, and the JSON forms of the "job-" messages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "bulk/errors.h"
#include "bulk/frame.h"
#include "bulk/messages.h"

namespace vormel::bulk {
namespace {

// The span does not own the characters, so the string must outlive every use of it. A temporary
// passed directly lasts until the end of the full expression.
std::span<const uint8_t> bytes(std::string_view s) { return crypto::bytesOf(s); }

// The count is the size divided by the chunk size, rounded up, and 0 for an empty or negative
// size. One byte above the default chunk size already needs a second chunk.
TEST(BulkChunkGeometry, CountsAndRanges) {
  struct Case {
    int64_t size;
    uint32_t chunk;
    uint64_t count;
  };
  for (const Case& c : std::vector<Case>{{0, kDefaultChunkSize, 0},
                                         {1, kDefaultChunkSize, 1},
                                         {kDefaultChunkSize, kDefaultChunkSize, 1},
                                         {int64_t{kDefaultChunkSize} + 1, kDefaultChunkSize, 2},
                                         {3 * 65536, 65536, 3},
                                         {-5, 65536, 0}}) {
    EXPECT_EQ(chunkCount(c.size, c.chunk), c.count) << c.size;
  }
  int64_t size = int64_t{kDefaultChunkSize} + 1;
  EXPECT_EQ(chunkRange(size, kDefaultChunkSize, 0), (ChunkSpan{0, kDefaultChunkSize}));
  // The last chunk carries only the remainder, here 1 byte. An index past the end yields the empty
  // span instead of an error.
  EXPECT_EQ(chunkRange(size, kDefaultChunkSize, 1), (ChunkSpan{kDefaultChunkSize, 1}));
  EXPECT_EQ(chunkRange(size, kDefaultChunkSize, 2), (ChunkSpan{}));
  EXPECT_EQ(chunkRange(0, kDefaultChunkSize, 0), (ChunkSpan{}));
}

TEST(BulkChunkFrame, EncodesTheExactHeaderAndDecodesBack) {
  std::string payload = "x";
  auto frame = encodeChunk(0x01020304, 0x0a0b0c0d, bytes(payload));
  ASSERT_TRUE(frame.has_value());
  ASSERT_EQ(frame->size(), 30u);  // the last chunk of an 8 MiB + 1 byte file
  auto digest = crypto::sha256(bytes(payload));
  ASSERT_TRUE(digest.has_value());
  // The header is the version byte, then file index, chunk index and payload length as big-endian
  // 32-bit numbers, then the first 16 bytes of the payload's SHA-256: 1 + 4 + 4 + 4 + 16 = 29
  // bytes. The index bytes all differ, so a swapped field or byte order would show.
  std::vector<uint8_t> want = {1, 1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d, 0, 0, 0, 1};
  want.insert(want.end(), digest->begin(), digest->begin() + 16);
  want.push_back('x');
  EXPECT_EQ(*frame, want);

  auto f = decodeChunk(*frame);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->fileIdx, 0x01020304u);
  EXPECT_EQ(f->chunkIdx, 0x0a0b0c0du);
  EXPECT_TRUE(std::equal(f->hash.begin(), f->hash.end(), digest->begin()));
  // The decoded payload points into the message at offset 29, so the frame's buffer must stay
  // alive and unchanged while the payload is in use.
  ASSERT_EQ(f->payload.size(), 1u);
  EXPECT_EQ(f->payload.data(), frame->data() + 29);  // no copy
}

TEST(BulkChunkFrame, ValidityTest) {
  // A header with no payload is a valid frame, which makes 29 bytes the shortest message that
  // decodes.
  auto empty = encodeChunk(7, 9, {});
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 29u);
  auto f = decodeChunk(*empty);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->payload.empty());

  auto two = encodeChunk(1, 2, bytes("ab"));
  ASSERT_TRUE(two.has_value());
  // Bytes 9 to 12 hold the big-endian payload length. Only they change; the real payload stays at
  // two bytes, so any value but 2 contradicts the message size.
  auto withLen = [&](uint32_t len) {
    std::vector<uint8_t> v = *two;
    v[9] = static_cast<uint8_t>(len >> 24);
    v[10] = static_cast<uint8_t>(len >> 16);
    v[11] = static_cast<uint8_t>(len >> 8);
    v[12] = static_cast<uint8_t>(len);
    return v;
  };
  std::vector<uint8_t> badVersion = *two;
  badVersion[0] = 2;
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
  };
  // The stated length must match the bytes after the header exactly, in both directions.
  // 0xffffffff guards the arithmetic: adding the 29 header bytes in 32 bits wraps to 28, which
  // would look as if it fitted into the 31-byte message.
  for (const Case& c : std::vector<Case>{{"28 bytes", std::vector<uint8_t>(empty->begin(), empty->end() - 1)},
                                         {"empty", {}},
                                         {"version 2", badVersion},
                                         {"length one larger", withLen(3)},
                                         {"length one smaller", withLen(1)},
                                         {"length wraps", withLen(0xffffffffu)}}) {
    auto r = decodeChunk(c.msg);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Every malformed frame gives the same error kind and text, so a caller can test for one kind
    // without knowing which check failed.
    EXPECT_TRUE(r.error().is(kErrBadFrame)) << c.name;
    EXPECT_EQ(r.error().message(), "bulk: bad frame");
  }
}

TEST(BulkAck, RoundTripAndValidity) {
  Ack a{kAckPaused, 0xdeadbeef, 5};
  auto enc = encodeAck(a);
  // An acknowledgement is always ten bytes: version, status, then two big-endian 32-bit numbers.
  // The asymmetric 0xdeadbeef exposes a wrong byte order.
  EXPECT_EQ(std::vector<uint8_t>(enc.begin(), enc.end()),
            (std::vector<uint8_t>{1, 5, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 5}));
  auto dec = decodeAck(enc);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(*dec, a);

  // One byte too many is refused just like one too few, so trailing data is never ignored. Status
  // 6 lies just above kAckPaused, which is encoded as 5.
  std::vector<uint8_t> eleven(enc.begin(), enc.end());
  eleven.push_back(0);
  std::vector<uint8_t> status6(enc.begin(), enc.end());
  status6[1] = 6;
  std::vector<uint8_t> version0(enc.begin(), enc.end());
  version0[0] = 0;
  for (const auto& msg : {eleven, status6, version0, std::vector<uint8_t>(enc.begin(), enc.end() - 1)}) {
    auto r = decodeAck(msg);
    ASSERT_FALSE(r.has_value());
    // The kind must still be found after a caller has put its own context around the error.
    EXPECT_TRUE(Error::wrap("lane 1", r.error()).is(kErrBadFrame));
  }
}

// Keys match in any letter case but values do not: "TYPE" is accepted as a key, "Lane" is refused
// as a type. The lane must be a whole number from 0 to 7 and defaults to 0. The job id takes
// letters, digits, "_" and "-", at least 8 of them.
TEST(BulkLaneHello, Recognition) {
  struct Case {
    std::string msg;
    bool lane;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"type":"lane","jobId":"abcdefgh","lane":7})", true},
           {R"({"TYPE":"lane","JobID":"abc_DEF-123","Lane":0})", true},
           {R"({"type":"lane","jobId":"abcdefgh"})", true},  // lane 0
           {R"({"type":"lane","jobId":"abcdefgh","lane":8})", false},
           {R"({"type":"lane","jobId":"abcdefgh","lane":-1})", false},
           {R"({"type":"lane","jobId":"abcdefgh","lane":1.5})", false},
           {R"({"type":"lane","jobId":"abcdefgh","lane":"1"})", false},
           {R"({"type":"lane","jobId":"abcdefg","lane":1})", false},
           {R"({"type":"lane","jobId":"abcdefg.h","lane":1})", false},
           {R"({"type":"Lane","jobId":"abcdefgh","lane":1})", false},
           {R"({"type":"upload","jobId":"abcdefgh","lane":1})", false},
           {R"(["lane"])", false},
           {"not json", false},
           {"", false}}) {
    EXPECT_EQ(isLaneHello(bytes(c.msg)).has_value(), c.lane) << c.msg;
  }
  // 64 characters is the longest id allowed; the seven-character id in the table above covers the
  // lower end.
  EXPECT_TRUE(validJobID(std::string(64, 'a')));
  EXPECT_FALSE(validJobID(std::string(65, 'a')));

  LaneHello h{"job_0123-x", 3};
  std::string text = encodeLaneHello(h);
  // The text is compared as a whole, so key order and the lack of spaces are part of what this
  // test fixes.
  EXPECT_EQ(text, R"({"type":"lane","jobId":"job_0123-x","lane":3})");
  EXPECT_EQ(isLaneHello(bytes(text)), h);

  LaneRefusedMsg refused{"job_0123-x", std::string(kRefusedPaused)};
  text = encodeLaneRefused(refused);
  EXPECT_EQ(text, R"({"type":"lane-refused","jobId":"job_0123-x","reason":"paused"})");
  EXPECT_EQ(decodeLaneRefused(bytes(text)), refused);
  // A well-formed greeting must not pass as a refusal, even though both carry a job id.
  EXPECT_FALSE(decodeLaneRefused(bytes(encodeLaneHello(h))).has_value());
}

TEST(BulkMessages, ExactJSONForms) {
  using nlohmann::json;
  struct Case {
    std::string got;
    const char* want;
  };
  JobHave have{"jobjobjob", 2, {{{4, "AQE="}}, {{0, 1}, {5, 9}}}, true};
  for (const Case& c : std::vector<Case>{
           {encodeMessage(JobCreate{"jobjobjob", "upload", "", "/tmp/x", {}, 0, 0, ""}),
            R"({"type":"job-create","jobId":"jobjobjob","direction":"upload","destDir":"/tmp/x","policy":""})"},
           {encodeMessage(JobCreate{"jobjobjob", "download", "src", "", {"/a", "/b"}, 65536, 2, "ask"}),
            R"({"type":"job-create","jobId":"jobjobjob","direction":"download","source":"src",)"
            R"("selection":["/a","/b"],"chunkSize":65536,"lanes":2,"policy":"ask"})"},
           {encodeMessage(JobManifestPage{"jobjobjob", {0, {{"Photos", 10}}, {{0, "Photos/a.jpg", 3, 11}}, true}}),
            R"({"type":"job-manifest-page","jobId":"jobjobjob","page":0,"dirs":[{"path":"Photos","mtime":10}],)"
            R"("files":[{"idx":0,"path":"Photos/a.jpg","size":3,"mtime":11}],"last":true})"},
           {encodeMessage(JobManifestPage{"jobjobjob", {0, {}, {{0, "run.sh", 3, 11, 0755}}, true}}),
            R"({"type":"job-manifest-page","jobId":"jobjobjob","page":0,"dirs":[],)"
            R"("files":[{"idx":0,"path":"run.sh","size":3,"mtime":11,"mode":493}],"last":true})"},
           {encodeMessage(JobConflictResponse{"jobjobjob", {{12, "skip"}}, "overwrite"}),
            R"({"type":"job-conflict-response","jobId":"jobjobjob","answers":{"12":"skip"},"applyToAll":"overwrite"})"},
           {encodeMessage(JobConflictResponse{"jobjobjob", {}, ""}),
            R"({"type":"job-conflict-response","jobId":"jobjobjob"})"},
           {encodeMessage(JobAccept{"jobjobjob", 4, 8388608}),
            R"({"type":"job-accept","jobId":"jobjobjob","lanes":4,"chunkSize":8388608})"},
           {encodeMessage(have),
            R"({"type":"job-have","jobId":"jobjobjob","page":2,"files":[{"idx":4,"bitmap":"AQE="}],)"
            R"("done":[[0,1],[5,9]],"last":true})"},
           {encodeMessage(JobHave{"jobjobjob", 0, {}, true}), R"({"type":"job-have","jobId":"jobjobjob","page":0,"last":true})"},
           {encodeMessage(JobFileFailed{"jobjobjob", {{"a/b", "permission denied"}}}),
            R"({"type":"job-file-failed","jobId":"jobjobjob","files":[{"path":"a/b","reason":"permission denied"}]})"},
           {encodeMessage(JobFileFailed{"jobjobjob", {}}), R"({"type":"job-file-failed","jobId":"jobjobjob"})"},
           {encodeMessage(JobError{"jobjobjob", "invalid jobId"}),
            R"({"type":"job-error","jobId":"jobjobjob","reason":"invalid jobId"})"},
           {encodeMessage(JobScan{"jobjobjob", 1, 2, 3}),
            R"({"type":"job-scan","jobId":"jobjobjob","dirs":1,"files":2,"bytes":3})"},
           {encodeMessage(JobConflict{"jobjobjob", {{3, "a/x", 10, 20, true}}}),
            R"({"type":"job-conflict","jobId":"jobjobjob","conflicts":[{"fileIdx":3,"path":"a/x",)"
            R"("existingSize":10,"newSize":20,"resumable":true}]})"},
           {encodeMessage(JobProgress{"jobjobjob", 5, 10, 1, 2, 100, 0.5}),
            R"({"type":"job-progress","jobId":"jobjobjob","bytesDone":5,"bytesTotal":10,"filesDone":1,)"
            R"("filesTotal":2,"bytesPerSec":100,"filesPerSec":0.5})"},
           {encodeMessage(JobDone{"jobjobjob", {}}), R"({"type":"job-done","jobId":"jobjobjob"})"},
           {encodeMessage(JobDone{"jobjobjob", {}, 5, 1}), R"({"type":"job-done","jobId":"jobjobjob","kept":5,"skipped":1})"},
           {encodeMessage(JobSignal{std::string(kJobPause), "jobjobjob"}),
            R"({"type":"job-pause","jobId":"jobjobjob"})"}}) {
    EXPECT_EQ(c.got, c.want);
  }

  auto back = decodeMessage<JobHave>(encodeMessage(have));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, have);
  JobConflictResponse resp{"jobjobjob", {{0, "resume"}, {4294967295u, "skip"}}, "skip"};
  EXPECT_EQ(decodeMessage<JobConflictResponse>(encodeMessage(resp)), resp);
  JobDone done{"jobjobjob", {{"a", "gone"}}, 1000, 2};
  EXPECT_EQ(decodeMessage<JobDone>(encodeMessage(done)), done);
  JobCreate create{"jobjobjob", "download", "src", "", {"/a"}, 65536, 2, "ask"};
  EXPECT_EQ(decodeMessage<JobCreate>(encodeMessage(create)), create);
}

TEST(BulkMessages, TolerantButTypedDecoding) {
  // Keys in any letter case, unknown keys ignored, null lists accepted.
  auto page = decodeMessage<JobManifestPage>(
      R"({"type":"job-manifest-page","JOBID":"jobjobjob","page":1,"dirs":null,"Files":[{"IDX":0,"path":"a","size":1,"mtime":2,"x":1}],"last":false,"extra":[1]})");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->jobId, "jobjobjob");
  EXPECT_EQ(page->page.page, 1);
  EXPECT_TRUE(page->page.dirs.empty());
  ASSERT_EQ(page->page.files.size(), 1u);
  // The unknown "x" leaves no trace, and the missing mode equals the default of a FileEntry built
  // without one.
  EXPECT_EQ(page->page.files[0], (FileEntry{0, "a", 1, 2}));
  // Only permission bits are taken from a peer's mode.
  auto modes = decodeMessage<JobManifestPage>(
      R"({"type":"job-manifest-page","jobId":"j","page":0,"files":[{"idx":0,"path":"a","size":1,"mtime":2,"mode":3565}],"last":true})");
  ASSERT_TRUE(modes.has_value());
  // 3565 is octal 06755: the set-user-id and set-group-id bits on top of 0755. Those two must be
  // dropped, or a peer could choose them for a file.
  EXPECT_EQ(modes->page.files.at(0).mode, 0755u);

  // Chunk size and lanes keep out-of-range values for the job to refuse.
  auto create = decodeMessage<JobCreate>(R"({"type":"job-create","jobId":"x","chunkSize":-1,"lanes":99})");
  ASSERT_TRUE(create.has_value());
  EXPECT_EQ(create->chunkSize, -1);
  EXPECT_EQ(create->lanes, 99);

  // None of these has a "type", but the answers decoded at the end of this test have none either
  // and still pass, so each rejection here comes from the field or the outer shape. 4294967296 is
  // one above the largest 32-bit index; the other bad indexes are negative or fractional.
  for (const char* bad : {
           R"({"jobId":5})",
           R"({"jobId":"j","page":"0"})",
           R"({"jobId":"j","files":[{"idx":-1,"path":"a"}]})",
           R"({"jobId":"j","files":[{"idx":4294967296,"path":"a"}]})",
           R"({"jobId":"j","files":[{"idx":1.5,"path":"a"}]})",
           R"({"jobId":"j","files":{"idx":1}})",
           R"({"jobId":"j","files":[7]})",
           R"({"jobId":"j","last":1})",
           "[]",
           "{",
       }) {
    EXPECT_FALSE(decodeMessage<JobManifestPage>(bad).has_value()) << bad;
  }
  // A done range must be an array of exactly two numbers, neither of them negative. One malformed
  // range fails the whole message instead of being skipped.
  for (const char* bad : {R"({"done":[[1]]})", R"({"done":[[1,2,3]]})", R"({"done":[[-1,2]]})",
                          R"({"done":[1,2]})", R"({"files":[{"idx":1,"bitmap":3}]})"}) {
    EXPECT_FALSE(decodeMessage<JobHave>(bad).has_value()) << bad;
  }
  // A value that is not a string fails the message even under the key "x", which would otherwise
  // be ignored: value types are checked for unusable keys too.
  for (const char* bad : {R"({"answers":{"1":2}})", R"({"answers":{"x":2}})", R"({"answers":["skip"]})"}) {
    EXPECT_FALSE(decodeMessage<JobConflictResponse>(bad).has_value()) << bad;
  }
  // Keys that name no file index are ignored; the other answers stand.
  auto answers = decodeMessage<JobConflictResponse>(
      R"({"answers":{"x":"skip","":"skip","-1":"skip","4294967296":"skip","1.0":"skip","07":"resume","3":"overwrite"}})");
  ASSERT_TRUE(answers);
  // "07" is read as the number 7, so leading zeros are allowed. "1.0", "-1", the empty key and
  // 4294967296 are not 32-bit whole numbers and drop out without harming the rest.
  EXPECT_EQ(answers->answers, (std::map<uint32_t, std::string>{{3, "overwrite"}, {7, "resume"}}));
}

// A manifest on its own has neither type nor job id, and both lists are written even when empty. A
// size given as a string is refused, not converted.
TEST(BulkMessages, ManifestJSON) {
  Manifest m{{{"d", 1}}, {{0, "d/f", 5, 2}}};
  std::string text = encodeManifest(m);
  EXPECT_EQ(text, R"({"dirs":[{"path":"d","mtime":1}],"files":[{"idx":0,"path":"d/f","size":5,"mtime":2}]})");
  EXPECT_EQ(decodeManifest(text), m);
  EXPECT_EQ(encodeManifest({}), R"({"dirs":[],"files":[]})");
  EXPECT_FALSE(decodeManifest(R"({"files":[{"size":"1"}]})").has_value());
}

}  // namespace
}  // namespace vormel::bulk
