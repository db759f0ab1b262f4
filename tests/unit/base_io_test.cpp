// Descriptor writes, file replacement, path text and random ids.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/ids.h"
#include "base/io.h"
#include "base/paths.h"
#include "support/temp_dir.h"

namespace vormel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string, so
// compare against non-empty text to prove that a file exists.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An empty body is enough: a caught signal interrupts a blocked write, while an ignored one would
// pass unnoticed and the default action would end the process.
void onSignal(int) {}

// A small pipe, a reader that drains it slowly and a signal (installed
// without SA_RESTART) aimed at the writer after every read: the writer's
// write calls return short counts and EINTR, and every byte must still
// arrive once and in order.
TEST(WriteAll, ShortWritesAndInterruptionsLoseNothing) {
  struct sigaction sa {}, old {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  ::fcntl(wr.get(), F_SETPIPE_SZ, 4096);

  std::string data(1 << 20, '\0');
  // The i / 251 term keeps the pattern from repeating every 256 bytes. Byte 4096 is 16 and byte 0
  // is 0, so a lost or doubled pipe page shifts the data visibly; with i * 7 alone both would be
  // 0.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);

  std::atomic<bool> done{false};
  Status result;
  pthread_t writerThread{};
  std::atomic<bool> started{false};
  std::thread writer([&] {
    // The id is a plain variable, so it is stored before the atomic flag that publishes it. The
    // main thread spins on started and signals only after that.
    writerThread = ::pthread_self();
    started = true;
    result = writeAll(wr.get(), data);
    // Closing the write end gives the reader its end of file; without it the read loop would block
    // for good once the pipe is drained.
    wr.reset();
    done = true;
  });
  while (!started) std::this_thread::yield();

  std::string got;
  char buf[1000];
  for (;;) {
    // The thread is joined only after this loop, so its id can still be used if it finishes
    // between the check of done and the signal.
    if (!done) ::pthread_kill(writerThread, SIGUSR1);
    ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GE(n, 0);
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  // result is not atomic; the join is what makes the writer's value readable here.
  writer.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(got.size(), data.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing a mebibyte of data.
  EXPECT_TRUE(got == data);
}

TEST(WriteAll, ClosedReaderIsAnError) {
  struct sigaction sa {}, old {};
  // With the default action SIGPIPE would end the test process before the write could return
  // EPIPE.
  sa.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &sa, &old), 0);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd wr(p[1]);
  ::close(p[0]);
  auto st = writeAll(wr.get(), std::string_view("lost"));
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(st);
  const Error* posix = st.error().find(kPosixError);
  ASSERT_NE(posix, nullptr);
  EXPECT_EQ(posix->code(), EPIPE);
}

// Directory iteration has no fixed order, hence the sort. Hidden names are listed too, so a
// leftover temporary file shows up in the comparison.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicReplace, WritesExactModeAndReplaces) {
  TempDir dir;
  const std::string path = dir / "settings.ini";
  // This mask would cut 0644 down to 0600, so the exact mode below shows that it is not applied.
  // It is restored before the first assertion, because a failed ASSERT returns at once.
  mode_t oldMask = ::umask(077);
  auto first = atomicReplace(path, std::string_view("one\n"), 0644);
  ::umask(oldMask);
  ASSERT_TRUE(first) << first.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(readText(path), "one\n");

  ASSERT_TRUE(atomicReplace(path, std::string_view("two, longer\n"), 0600));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readText(path), "two, longer\n");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"settings.ini"});
}

TEST(AtomicReplace, ReplacesALinkInsteadOfWritingThroughIt) {
  TempDir dir;
  const std::string target = dir / "target", link = dir / "link";
  { std::ofstream(target) << "kept"; }
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(atomicReplace(link, std::string_view("new"), 0600));
  EXPECT_EQ(readText(target), "kept");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(readText(link), "new");
}

TEST(AtomicReplace, FailureLeavesNoTemporaryFile) {
  TempDir dir;
  // A directory cannot be replaced by a file: the rename fails after the
  // temporary file was written.
  const std::string path = dir / "taken";
  ASSERT_TRUE(fs::create_directory(path));
  { std::ofstream(dir / "taken/inside") << "x"; }
  auto st = atomicReplace(path, std::string_view("data"), 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(readText(dir / "taken/inside"), "x");
  // A missing directory fails before anything is written.
  EXPECT_FALSE(atomicReplace(dir / "missing/file", std::string_view("data"), 0600));
}

// Repeated and trailing slashes do not count: "a//b//" splits into "b" and "a". A root is its own
// base and directory, and a path without a slash lies in ".".
TEST(PathText, BaseAndDirNames) {
  struct Case {
    std::string_view path, base, dir;
  } cases[] = {
      {"a/b", "b", "a"},          {"a/b/", "b", "a"},       {"a//b//", "b", "a"},
      {"/a", "a", "/"},           {"/", "/", "/"},          {"//", "/", "/"},
      {"name", "name", "."},      {"", "", "."},            {"/src/x/log.cpp", "log.cpp", "/src/x"},
      {"./c", "c", "."},          {"a/.hidden", ".hidden", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
    EXPECT_EQ(dirName(c.path), c.dir) << c.path;
  }
}

// The argument counts bytes and each byte becomes two digits, so 8 gives 16 characters. Among 100
// ids of 64 random bits a chance repeat is negligible.
TEST(RandomId, HexOfTheAskedLengthAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = randomId(8);
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(randomId(0), "");
}

}  // namespace
}  // namespace vormel
