// The features' per-session state table: one record per listed type, made
// once per session, distinct between sessions, and a clear failure for a
// type no feature keeps.
#include <gtest/gtest.h>

#include "host/bulk/jobs.h"
#include "host/input/clipboard_sync.h"
#include "host/input/input_messages.h"
#include "host/session.h"
#include "host/session_port.h"
#include "host/shell/shell.h"
#include "host/transfer/upload_dest.h"
#include "protocol/secure_channel.h"
#include "support/bare_host.h"
#include "support/pipe_conn.h"

namespace vormel::host {
namespace {

// Checks the state table twice: built directly from small local types, then through real sessions
// with the features' own records. The table takes a list of make functions and hands records out
// by type. Counted tallies its constructions, which lets a test tell a lookup from a creation, and
// Unlisted is never registered, so it takes the path for a missing record.
struct Counted {
  static inline int made = 0;
  Counted() { ++made; }
  int value = 0;
};
struct Other {
  std::string text;
};
struct Unlisted {};

std::shared_ptr<Session> newSession() {
  auto [a, b] = testing::PipeConn::makePair();
  std::array<uint8_t, 32> shared{};
  std::array<uint8_t, 16> n{};
  return std::make_shared<Session>(testing::bareHost(), std::move(*protocol::newSecureChannel(std::move(a), shared, "", n, n, false)),
                                   false);
}

TEST(FeatureStates, EachRecordIsMadeOnceAndFoundByType) {
  // The count is static and outlives a test, so it starts from zero here.
  Counted::made = 0;
  const FeatureStates states({FeatureStates::make<Counted>, FeatureStates::make<Other>});
  // The record exists before the first get: the constructor makes it.
  EXPECT_EQ(Counted::made, 1);
  // The table is const but its records are not; features write through get.
  states.get<Counted>().value = 7;
  states.get<Other>().text = "kept";
  EXPECT_EQ(&states.get<Counted>(), &states.get<Counted>());
  EXPECT_EQ(states.get<Counted>().value, 7);
  EXPECT_EQ(states.get<Other>().text, "kept");
  EXPECT_EQ(Counted::made, 1) << "lookups never make a record";
  // tryGet reports a missing type as null, where get ends the process.
  EXPECT_EQ(states.tryGet<Unlisted>(), nullptr);
  EXPECT_EQ(states.tryGet<Counted>(), &states.get<Counted>());

  const FeatureStates second({FeatureStates::make<Counted>});
  EXPECT_EQ(Counted::made, 2);
  EXPECT_NE(&second.get<Counted>(), &states.get<Counted>());
  // The first table's record holds 7 by now, so 0 shows that nothing is shared.
  EXPECT_EQ(second.get<Counted>().value, 0);
}

TEST(FeatureStatesDeathTest, MissingOrDoubledRecordEndsTheProcessWithItsName) {
  // This style runs the test binary afresh for each death check, which avoids forking a process
  // that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FeatureStates states({FeatureStates::make<Other>});
  EXPECT_EXIT(states.get<Unlisted>(), ::testing::ExitedWithCode(1),
              "session state vormel::host::\\(anonymous namespace\\)::Unlisted missing: no feature of this session "
              "keeps it");
  // Here the constructor itself exits, before any lookup.
  EXPECT_EXIT(FeatureStates({FeatureStates::make<Other>, FeatureStates::make<Other>}), ::testing::ExitedWithCode(1),
              "session state .*Other made twice");
}

TEST(SessionStates, EveryFeatureRecordIsPerSession) {
  auto a = newSession();
  auto b = newSession();
  SessionPort& pa = *a;
  SessionPort& pb = *b;
  EXPECT_NE(&pa.state<ClipboardState>(), &pb.state<ClipboardState>());
  EXPECT_NE(&pa.state<InputState>(), &pb.state<InputState>());
  EXPECT_NE(&pa.state<ShellSessionState>(), &pb.state<ShellSessionState>());
  EXPECT_NE(&pa.state<UploadState>(), &pb.state<UploadState>());
  EXPECT_NE(&pa.state<BulkState>(), &pb.state<BulkState>());
  // Written on one session only; the other must keep its defaults of 0 and false.
  pa.state<ClipboardState>().lastClipSeq = 5;
  pa.state<UploadState>().uploadPending = true;
  EXPECT_EQ(pa.state<ClipboardState>().lastClipSeq.load(), 5u);
  EXPECT_EQ(pb.state<ClipboardState>().lastClipSeq.load(), 0u);
  EXPECT_FALSE(pb.state<UploadState>().uploadPending.load());
  EXPECT_EQ(pa.self().get(), &pa);
}

}  // namespace
}  // namespace vormel::host
