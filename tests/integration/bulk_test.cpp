// Folder trees through a real host with vormel-client push and pull: byte
// identical with modification times, resumed after the host was killed,
// paused by a full disk, never written outside the destination, and pushed
// round after round without a lane stalling.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/crypto.h"
#include "bulk/lane.h"
#include "bulk/messages.h"
#include "bulk/sender.h"
#include "client/lib/bulk_cli.h"
#include "host/bulk/lanes.h"
#include "protocol/bulk_conn.h"
#include "support/run_command.h"
#include "support/host_process.h"
#include "support/viewer.h"
#include "support/temp_dir.h"

namespace vormel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HostProcess;
using testing::runClient;

HostProcess::Options hostOpts() {
  HostProcess::Options o;
  o.password = "pw";
  o.layoutJson = R"({"displays":[{"id":1,"w":320,"h":240}],"windows":[]})";
  return o;
}

void writeRandom(const fs::path& p, size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string data(n, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  std::ofstream(p, std::ios::binary) << data;
}

void setTime(const fs::path& p, time_t t) {
  utimbuf u{t, t};
  ::utime(p.c_str(), &u);
}

// Relative path -> (kind, size, mtime, permission bits, bytes) for every
// entry under root.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st{};
    ::lstat(e.path().c_str(), &st);
    std::string v = S_ISDIR(st.st_mode) ? "dir"
                                        : "file " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtime) +
                                              " " + std::to_string(st.st_mode & 0777);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      v += " " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    out[fs::relative(e.path(), root).string()] = v;
  }
  return out;
}

class Bulk : public ::testing::Test {
 protected:

  // A small tree with the shapes that matter; file times in the past.
  fs::path makeTree() {
    fs::path t = dir_ / "src" / "tree";
    fs::create_directories(t / "nested" / "deeper");
    fs::create_directories(t / "empty-dir");
    std::ofstream(t / "empty.txt");
    std::ofstream(t / "nested" / "small.txt") << "small";
    writeRandom(t / "nested" / "deeper" / "multi.bin", 300 * 1024 + 17, 1);  // five chunks of 64 KiB
    writeRandom(t / "exact.bin", 128 * 1024, 2);
    for (auto& e : fs::recursive_directory_iterator(t)) {
      if (e.is_regular_file()) ::chmod(e.path().c_str(), 0644);
    }
    std::ofstream(t / "nested" / "run.sh") << "#!/bin/sh\necho hi\n";
    ::chmod((t / "nested" / "run.sh").c_str(), 0755);
    std::ofstream(t / "private.txt") << "mine";
    ::chmod((t / "private.txt").c_str(), 0600);
    for (auto& e : fs::recursive_directory_iterator(t)) {
      if (e.is_regular_file()) setTime(e.path(), 1600000000);
    }
    return t;
  }

  vormel::testing::TempDir tmp_{"vormel-bulk-it"};
  fs::path dir_ = tmp_.path();
};

TEST_F(Bulk, PushAndPullATreeByteIdentical) {
  HostProcess host(hostOpts());
  fs::path tree = makeTree();
  fs::create_directories(dir_ / "host-dest");
  fs::create_symlink("/etc/hostname", tree / "nested" / "ln");
  int status = -1;
  std::string out = runClient(host, "pw",
                              "push " + tree.string() + " --dest " + (dir_ / "host-dest").string() +
                                  " --lanes 3 --chunk-size 65536",
                              &status, true);
  ASSERT_EQ(status, 0) << out << host.logText();
  EXPECT_NE(out.find("skipped: tree/nested/ln: symbolic link"), std::string::npos) << out;
  fs::remove(tree / "nested" / "ln");
  EXPECT_EQ(snapshot(tree), snapshot(dir_ / "host-dest" / "tree")) << "contents, times and permission bits";

  // A link inside the pulled folder is left out and said so.
  fs::create_symlink("/etc/hostname", dir_ / "host-dest" / "tree" / "link");
  // Like push --dest on the host, pull --to names a folder that exists.
  out = runClient(host, "pw", "pull " + (dir_ / "host-dest" / "tree").string() + " --to " + (dir_ / "back").string(),
                  &status, true);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("not a folder"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir_ / "back"));
  fs::create_directories(dir_ / "back");
  out = runClient(host, "pw",
                  "pull " + (dir_ / "host-dest" / "tree").string() + " --to " + (dir_ / "back").string() +
                      " --lanes 2 --chunk-size 65536",
                  &status, true);
  ASSERT_EQ(status, 0) << out << host.logText();
  EXPECT_NE(out.find("skipped on the host: tree/link: symbolic link"), std::string::npos) << out;
  fs::remove(dir_ / "host-dest" / "tree" / "link");
  EXPECT_EQ(snapshot(tree), snapshot(dir_ / "back" / "tree"));

  // Pushing the unchanged tree again, under every policy, asks nothing and
  // rewrites nothing: files of the same size and time are kept quietly.
  auto inode = [&](const char* rel) {
    struct stat st {};
    ::stat((dir_ / "host-dest" / "tree" / rel).c_str(), &st);
    return std::pair(st.st_ino, st.st_ctim.tv_nsec + st.st_ctim.tv_sec * 1000000000LL);
  };
  const auto before = std::pair(inode("exact.bin"), inode("nested/deeper/multi.bin"));
  for (const char* policy : {"skip", "resume", "overwrite", "ask"}) {
    out = runClient(host, "pw",
                    "push " + tree.string() + " --dest " + (dir_ / "host-dest").string() + " --policy " + policy,
                    &status, true);
    EXPECT_EQ(status, 0) << policy << ": " << out;
    EXPECT_EQ(out.find("exists"), std::string::npos) << policy << ": " << out;
    EXPECT_NE(out.find("were already there"), std::string::npos) << policy << ": " << out;
    EXPECT_EQ(before, std::pair(inode("exact.bin"), inode("nested/deeper/multi.bin"))) << policy;
  }
  EXPECT_EQ(snapshot(tree), snapshot(dir_ / "host-dest" / "tree"));
  // A changed file is not taken for the same one.
  writeRandom(tree / "exact.bin", 128 * 1024, 3);
  out = runClient(host, "pw", "push " + tree.string() + " --dest " + (dir_ / "host-dest").string() + " --policy overwrite",
                  &status, true);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(snapshot(tree), snapshot(dir_ / "host-dest" / "tree"));
}

// Runs vormel-client in folder `cwd` against host; its standard output and
// error, with the exit status in *status.
std::string runClientIn(const fs::path& cwd, const HostProcess& host, const std::string& args, int* status) {
  std::string cmd = "cd '" + cwd.string() + "' && VORMEL_PW=pw " VORMEL_CLIENT_BIN " --host " + host.addr() +
                    " --password-env VORMEL_PW " + args + " </dev/null 2>&1";
  return testing::runCommand(cmd, status);
}

// Runs vormel-client on a terminal (standard input and error on a
// pseudo-terminal) and ends that terminal's input when it asks a question;
// returns everything it wrote there.
std::string runClientOnTerminalThatEnds(const HostProcess& host, const std::string& args, int* status) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::setenv("VORMEL_PW", "pw", 1);
    std::string cmd = std::string("exec " VORMEL_CLIENT_BIN " --host ") + host.addr() + " --password-env VORMEL_PW " + args;
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string out;
  bool ended = false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the client has gone
    out.append(buf, static_cast<size_t>(n));
    if (!ended && out.find("[O]verwrite all? ") != std::string::npos) {
      ended = true;
      const char eof = '\x04';  // end of input at the start of a line
      EXPECT_EQ(::write(master, &eof, 1), 1);
    }
  }
  ::close(master);
  int st = 0;
  ::waitpid(pid, &st, 0);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Like rsync: a file that differs in size or time is sent again by default,
// the same ones are kept, and the summary counts sent, kept and skipped
// files apart; a skipped file (by policy, without a terminal to ask on, or
// when the terminal's input ends) is never counted as sent and stays as it
// was. Pull keeps the same rules, into the current folder without --to.
TEST_F(Bulk, ChangedFilesAreSentAgainAndTheSummaryCountsSentKeptAndSkipped) {
  HostProcess host(hostOpts());
  fs::path tree = makeTree();  // six files
  const fs::path dest = dir_ / "host-dest";
  fs::create_directories(dest);
  const std::string push = "push " + tree.string() + " --dest " + dest.string() + " --chunk-size 65536";
  int status = -1;
  std::string out = runClient(host, "pw", push, &status, true);
  ASSERT_EQ(status, 0) << out << host.logText();
  EXPECT_NE(out.find("sent 6 of 6 files"), std::string::npos) << out;

  // One file changed (same size, other bytes and time): sent again by
  // default, the other five kept.
  writeRandom(tree / "exact.bin", 128 * 1024, 3);
  setTime(tree / "exact.bin", 1600000100);
  out = runClient(host, "pw", push, &status, true);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("sent 1 of 6 files"), std::string::npos) << out;
  EXPECT_NE(out.find("; 5 kept (unchanged)"), std::string::npos) << out;
  EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
  EXPECT_EQ(snapshot(tree), snapshot(dest / "tree"));

  // Changed again: skipped by policy, by "ask" without a terminal, and by
  // "ask" on a terminal whose input ends at the question.
  writeRandom(tree / "exact.bin", 128 * 1024, 4);
  setTime(tree / "exact.bin", 1600000200);
  const auto before = snapshot(dest / "tree");
  out = runClient(host, "pw", push + " --policy skip", &status, true);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("sent 0 of 6 files"), std::string::npos) << out;
  EXPECT_NE(out.find("; 5 kept (unchanged); 1 skipped (they differ and were left as they were)"), std::string::npos)
      << out;
  out = runClient(host, "pw", push + " --policy ask", &status, true);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("tree/exact.bin differs on the host; skipped (--policy ask needs a terminal)"), std::string::npos)
      << out;
  EXPECT_NE(out.find("sent 0 of 6 files"), std::string::npos) << out;
  EXPECT_NE(out.find("1 skipped"), std::string::npos) << out;
  out = runClientOnTerminalThatEnds(host, push + " --policy ask", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("no answer (end of input): 1 file(s) that differ are skipped"), std::string::npos) << out;
  EXPECT_NE(out.find("sent 0 of 6 files"), std::string::npos) << out;
  EXPECT_NE(out.find("1 skipped"), std::string::npos) << out;
  EXPECT_EQ(snapshot(dest / "tree"), before) << "a skipped file stays as it was";

  // Pull into the current folder; then a file changed on the host comes
  // again and the rest is kept.
  const fs::path here = dir_ / "here";
  fs::create_directories(here);
  out = runClientIn(here, host, "pull " + (dest / "tree").string() + " --chunk-size 65536", &status);
  ASSERT_EQ(status, 0) << out << host.logText();
  EXPECT_NE(out.find("received 6 of 6 files"), std::string::npos) << out;
  EXPECT_EQ(snapshot(dest / "tree"), snapshot(here / "tree"));
  writeRandom(dest / "tree" / "nested" / "small.txt", 9, 5);
  setTime(dest / "tree" / "nested" / "small.txt", 1600000300);
  out = runClientIn(here, host, "pull " + (dest / "tree").string() + " --chunk-size 65536", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("received 1 of 6 files"), std::string::npos) << out;
  EXPECT_NE(out.find("; 5 kept (unchanged)"), std::string::npos) << out;
  EXPECT_EQ(snapshot(dest / "tree"), snapshot(here / "tree"));
  writeRandom(dest / "tree" / "nested" / "small.txt", 9, 6);
  setTime(dest / "tree" / "nested" / "small.txt", 1600000400);
  const auto pulled = snapshot(here / "tree");
  out = runClientIn(here, host, "pull " + (dest / "tree").string() + " --policy skip --chunk-size 65536", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("received 0 of 6 files"), std::string::npos) << out;
  EXPECT_NE(out.find("1 skipped"), std::string::npos) << out;
  EXPECT_EQ(snapshot(here / "tree"), pulled);
}

// Without a terminal the progress goes out as plain lines, as rsync's
// progress lines into a log: one every interval while the transfer runs
// (here every update) and a last one when it is done.
TEST_F(Bulk, ProgressWithoutATerminalIsPlainLinesEndingWithTheWhole) {
  HostProcess host(hostOpts());
  fs::path tree = makeTree();
  fs::create_directories(dir_ / "dest");
  client::DialOptions dial;
  dial.hostPort = host.addr();
  dial.password = "pw";
  client::BulkOptions o;
  o.sources = {tree.string()};
  o.dest = (dir_ / "dest").string();
  o.chunkSize = 65536;
  o.progressEvery = 0ms;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int status = client::runBulk(dial, o, out, err);
  std::string lines;
  std::rewind(out);
  for (int c; (c = std::fgetc(out)) != EOF;) lines += static_cast<char>(c);
  std::fclose(out);
  std::fclose(err);
  ASSERT_EQ(status, 0) << lines;
  EXPECT_EQ(lines.find('\r'), std::string::npos) << lines;
  std::vector<std::string> progress;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    if (line.find("%  files ") != std::string::npos) progress.push_back(line);
  }
  ASSERT_FALSE(progress.empty()) << lines;
  EXPECT_NE(progress.back().find("428.0 KiB / 428.0 KiB 100%  files 6/6"), std::string::npos) << lines;
}

TEST_F(Bulk, MissingPathsAndFailuresGiveNonZeroStatus) {
  HostProcess host(hostOpts());
  int status = -1;
  fs::create_directories(dir_ / "p");
  std::string out = runClient(host, "pw", "pull /nonexistent/vormel-x --to " + (dir_ / "p").string(), &status, true);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("nonexistent"), std::string::npos) << out;
  out = runClient(host, "pw", "push " + (dir_ / "nothing-here").string() + " --dest " + dir_.string(), &status, true);
  EXPECT_EQ(status, 1) << out;
  out = runClient(host, "pw", "push " + makeTree().string() + " --dest " + (dir_ / "no-such-dir").string(), &status, true);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("no-such-dir"), std::string::npos) << out;
}

TEST_F(Bulk, UploadResumesAfterTheHostWasKilled) {
  fs::create_directories(dir_ / "src" / "big");
  const size_t kSize = 48u << 20;
  writeRandom(dir_ / "src" / "big" / "data.bin", kSize, 3);
  fs::create_directories(dir_ / "dest");
  const std::string cmd = "push " + (dir_ / "src" / "big").string() + " --dest " + (dir_ / "dest").string() +
                          " --lanes 2 --chunk-size 65536";
  {
    HostProcess host(hostOpts());
    // Run the push in the background and kill the host once part of the
    // file has been stored.
    std::string line = "VORMEL_PW=pw " VORMEL_CLIENT_BIN " --host " + host.addr() + " --password-env VORMEL_PW " +
                       cmd + " >/dev/null 2>&1 &";
    ASSERT_EQ(std::system(line.c_str()), 0);
    // The part file is allocated at full size at once; the resume sidecar
    // appears once chunks have been recorded.
    const fs::path sidecar = dir_ / "dest" / "big" / "data.bin.vormel-part.bitmap";
    bool partial = false;
    for (int i = 0; i < 3000 && !partial; ++i) {
      partial = fs::exists(sidecar);
      if (!partial) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(partial) << host.logText();
    host.kill9();
  }
  std::this_thread::sleep_for(200ms);  // the client notices and exits
  HostProcess host(hostOpts());
  int status = -1;
  std::string out = runClient(host, "pw", cmd, &status, true);
  ASSERT_EQ(status, 0) << out << host.logText();
  const size_t at = out.find("resuming: ");
  ASSERT_NE(at, std::string::npos) << out;
  // In readable sizes: something already there, of the whole 48 MiB; the
  // summary counts it apart from what moved.
  double already = 0;
  char unit[8] = {};
  ASSERT_EQ(std::sscanf(out.c_str() + at, "resuming: %lf %7s of 48.0 MiB already on the host", &already, unit), 2) << out;
  EXPECT_GT(already, 0.0);
  EXPECT_TRUE(std::string(unit) == "B" || std::string(unit) == "KiB" || std::string(unit) == "MiB") << unit;
  EXPECT_NE(out.find("were already there"), std::string::npos) << out;
  EXPECT_EQ(snapshot(dir_ / "src" / "big"), snapshot(dir_ / "dest" / "big"));
}

// A host that stops answering mid-push (frozen, its connections still
// open): the push ends with the lanes' error after the silence bound
// instead of waiting for ever, and the same command later resumes.
TEST_F(Bulk, PushGivesUpOnASilentHostAndResumesLater) {
  fs::create_directories(dir_ / "src" / "quiet");
  const size_t kSize = 48u << 20;
  writeRandom(dir_ / "src" / "quiet" / "data.bin", kSize, 4);
  fs::create_directories(dir_ / "dest");
  HostProcess host(hostOpts());
  client::DialOptions dial;
  dial.hostPort = host.addr();
  dial.password = "pw";
  client::BulkOptions o;
  o.sources = {(dir_ / "src" / "quiet").string()};
  o.dest = (dir_ / "dest").string();
  o.lanes = 2;
  o.chunkSize = 65536;
  o.peerSilence = 500ms;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  int status = -1;
  std::thread push([&] { status = client::runBulk(dial, o, out, err); });
  const fs::path sidecar = dir_ / "dest" / "quiet" / "data.bin.vormel-part.bitmap";
  bool partial = false;
  for (int i = 0; i < 3000 && !partial; ++i) {
    partial = fs::exists(sidecar);
    if (!partial) std::this_thread::sleep_for(10ms);
  }
  if (partial) host.pause();
  push.join();  // ends by itself once the bound has passed
  host.unpause();
  ASSERT_TRUE(partial) << host.logText();
  std::string said;
  std::rewind(err);
  for (int c; (c = std::fgetc(err)) != EOF;) said += static_cast<char>(c);
  std::fclose(out);
  std::fclose(err);
  EXPECT_EQ(status, 1) << said;
  EXPECT_NE(said.find("bulk: no progress from the peer for 500 ms"), std::string::npos) << said;
  EXPECT_NE(said.find("run the same command again to resume"), std::string::npos) << said;

  int again = -1;
  std::string text = runClient(host, "pw", "push " + o.sources[0] + " --dest " + o.dest + " --lanes 2 --chunk-size 65536",
                               &again, true);
  ASSERT_EQ(again, 0) << text << host.logText();
  EXPECT_NE(text.find("resuming: "), std::string::npos) << text;
  EXPECT_EQ(snapshot(dir_ / "src" / "quiet"), snapshot(dir_ / "dest" / "quiet"));
}

// A number from the environment, or fallback when it is unset or not a
// positive number: long hunts raise the counts.
int envCount(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

// Push after push of one multi-chunk file and many small ones onto an
// emptied destination, with the default chunk size, four lanes and one
// host: every round arrives complete and no lane of it gives up on the
// host (as one did, after the silence bound, when the host's reader slept
// on a frame's last bytes while the client waited for its acknowledgement).
// VORMEL_BULK_ROUNDS, VORMEL_BULK_BIG_MIB and VORMEL_BULK_SMALL_FILES make
// it longer.
TEST_F(Bulk, RepeatedPushesOfABigFileAndManySmallOnesArriveWhole) {
  const int rounds = envCount("VORMEL_BULK_ROUNDS", 3);
  const size_t big = static_cast<size_t>(envCount("VORMEL_BULK_BIG_MIB", 33)) << 20;
  const int small = envCount("VORMEL_BULK_SMALL_FILES", 400);
  const fs::path src = dir_ / "src" / "mixed";
  fs::create_directories(src / "many");
  writeRandom(src / "big.bin", big + 4099, 11);  // a short last chunk
  // Mostly a few KiB; every fourth is some hundred KiB, one frame that is
  // read past the WebSocket's buffer.
  for (int i = 0; i < small; ++i) {
    const size_t n = i % 4 == 0 ? (70u << 10) + static_cast<size_t>(i) * 7919 % (330u << 10)
                                : 200 + static_cast<size_t>(i) * 37 % 9000;
    writeRandom(src / "many" / fmt::format("f{:05}.bin", i), n, static_cast<unsigned>(100 + i));
  }
  const auto want = snapshot(src);
  HostProcess host(hostOpts());
  client::DialOptions dial;
  dial.hostPort = host.addr();
  dial.password = "pw";
  client::BulkOptions o;
  o.sources = {src.string()};
  o.dest = (dir_ / "dest").string();
  o.lanes = 4;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    fs::remove_all(o.dest);
    fs::create_directories(o.dest);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = client::runBulk(dial, o, out, err);
    std::string said;
    for (std::FILE* f : {out, err}) {
      std::rewind(f);
      for (int c; (c = std::fgetc(f)) != EOF;) said += static_cast<char>(c);
      std::fclose(f);
    }
    ASSERT_EQ(status, 0) << said << host.logText();
    ASSERT_EQ(said.find("lane "), std::string::npos) << said << host.logText();
    ASSERT_EQ(want, snapshot(fs::path(o.dest) / "mixed"));
  }
}

// The part file left by a killed host is damaged before the upload is run
// again: the chunks its sidecar claims but it no longer holds are sent
// again, and the file arrives as it was sent.
TEST_F(Bulk, UploadResumeSendsAgainWhatThePartFileLacks) {
  struct Case {
    const char* name;
    bool truncate;  // else the bytes of the first claimed chunk are overwritten
    const char* logged;
  } cases[] = {
      {"claimed chunk overwritten", false, "do not match the part file; receiving them again"},
      {"part file truncated", true, "part file does not hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_ / (c.truncate ? "truncated" : "overwritten");  // no blank: the command is not quoted
    fs::create_directories(root / "src" / "big");
    fs::create_directories(root / "dest");
    const size_t kSize = 48u << 20;
    writeRandom(root / "src" / "big" / "data.bin", kSize, 5);
    const std::string cmd = "push " + (root / "src" / "big").string() + " --dest " + (root / "dest").string() +
                            " --lanes 2 --chunk-size 65536";
    const fs::path part = root / "dest" / "big" / "data.bin.vormel-part";
    const fs::path sidecar = root / "dest" / "big" / "data.bin.vormel-part.bitmap";
    {
      HostProcess host(hostOpts());
      std::string line = "VORMEL_PW=pw " VORMEL_CLIENT_BIN " --host " + host.addr() + " --password-env VORMEL_PW " +
                         cmd + " >/dev/null 2>&1 &";
      ASSERT_EQ(std::system(line.c_str()), 0);
      bool partial = false;
      for (int i = 0; i < 3000 && !partial; ++i) {
        partial = fs::exists(sidecar);
        if (!partial) std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(partial) << host.logText();
      host.kill9();
    }
    std::this_thread::sleep_for(200ms);  // the client notices and exits

    // The first chunk the sidecar claims: its bitmap follows the header line.
    std::ifstream in(sidecar, std::ios::binary);
    const std::string sc(std::istreambuf_iterator<char>(in), {});
    const size_t nl = sc.find('\n', 10);
    ASSERT_NE(nl, std::string::npos);
    size_t first = std::string::npos;
    for (size_t i = 0; i < (kSize >> 16) && first == std::string::npos; ++i) {
      if (static_cast<uint8_t>(sc.at(nl + 1 + i / 8)) & (1u << (i % 8))) first = i;
    }
    ASSERT_NE(first, std::string::npos) << "the sidecar claims no chunk";
    if (c.truncate) {
      ASSERT_EQ(::truncate(part.c_str(), static_cast<off_t>(first << 16)), 0);
    } else {
      std::fstream f(part, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>((first << 16) + 10));
      f << "not what was sent";
    }

    HostProcess host(hostOpts());
    int status = -1;
    std::string out = runClient(host, "pw", cmd, &status, true);
    ASSERT_EQ(status, 0) << out << host.logText();
    EXPECT_NE(host.logText().find(c.logged), std::string::npos) << host.logText();
    EXPECT_EQ(snapshot(root / "src" / "big"), snapshot(root / "dest" / "big"));
  }
}

TEST_F(Bulk, HostileManifestsStayInsideTheDestination) {
  HostProcess host(hostOpts());
  fs::create_directories(dir_ / "dest");
  fs::create_directories(dir_ / "outside");
  fs::create_symlink(dir_ / "outside", dir_ / "dest" / "link");
  testing::TestViewer v(host, "pw");
  ASSERT_TRUE(v.connected()) << v.error;
  const std::string job = "hostile-job-1";
  ASSERT_TRUE(v.send({{"type", "job-create"}, {"jobId", job}, {"direction", "upload"},
                      {"destDir", (dir_ / "dest").string()}, {"chunkSize", 65536}, {"policy", "overwrite"}}));
  nlohmann::json files = nlohmann::json::array();
  const char* paths[] = {"../escape.txt", "/tmp/absolute.txt", "a/../../up.txt", "link/through.txt"};
  uint32_t idx = 0;
  for (const char* p : paths) files.push_back({{"idx", idx++}, {"path", p}, {"size", 5}, {"mtime", 1600000000}});
  ASSERT_TRUE(v.send({{"type", "job-manifest-page"}, {"jobId", job}, {"page", 0}, {"files", files}, {"last", true}}));
  // The host refuses the manifest, or fails each of those files and so has
  // nothing left to wait for; nothing lands outside the destination.
  auto end = v.nextOf({"job-done", "job-error"}, 15s);
  std::string ending = end ? end->dump() : "";
  EXPECT_FALSE(ending.empty()) << host.logText();
  EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));
  EXPECT_FALSE(fs::exists("/tmp/absolute.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "up.txt"));
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
}
// A lane of job: dialled, authenticated and greeted.
std::shared_ptr<bulk::Conn> openLane(const HostProcess& host, const std::string& job, int lane) {
  client::DialOptions d;
  d.hostPort = host.addr();
  d.password = "pw";
  d.path = "/ws/transfer";
  auto sc = client::dialSession(d);
  if (!sc) {
    ADD_FAILURE() << sc.error().message();
    return nullptr;
  }
  auto conn = protocol::newBulkConn(std::move(*sc));
  std::string hello = bulk::encodeLaneHello({.jobId = job, .lane = lane});
  EXPECT_TRUE(conn->writeMessage(crypto::bytesOf(hello)));
  return conn;
}

// The refusal reason a lane gets, or "" when the host kept it open.
std::string refusal(const std::shared_ptr<bulk::Conn>& conn) {
  auto m = conn->readMessage();
  if (!m) return "";
  auto r = bulk::decodeLaneRefused(*m);
  return r ? r->reason : "?";
}

TEST_F(Bulk, PauseRefusesLanesResumeAdmitsThemCancelCleansUp) {
  HostProcess host(hostOpts());
  fs::create_directories(dir_ / "dest");
  fs::create_directories(dir_ / "src");
  writeRandom(dir_ / "src" / "f.bin", 1u << 20, 6);
  setTime(dir_ / "src" / "f.bin", 1600000000);
  testing::TestViewer v(host, "pw");
  ASSERT_TRUE(v.connected()) << v.error;
  const std::string job = "pause-job-1";
  ASSERT_TRUE(v.send({{"type", "job-create"}, {"jobId", job}, {"direction", "upload"},
                      {"destDir", (dir_ / "dest").string()}, {"chunkSize", 65536}, {"policy", "overwrite"}}));
  // Before the manifest is accepted lanes are refused, and so are lanes
  // of jobs that do not exist.
  ASSERT_TRUE(host.waitLog("[BULK] job " + job + ": upload started"));
  EXPECT_EQ(refusal(openLane(host, job, 0)), "not-open");
  EXPECT_EQ(refusal(openLane(host, "no-such-job-1", 0)), "unknown-job");

  bulk::Manifest manifest;
  manifest.files.push_back({.idx = 0, .path = "f.bin", .size = 1 << 20, .mTime = 1600000000});
  bulk::Sender sender(job, manifest, 65536, [&](const bulk::FileEntry&) { return (dir_ / "src" / "f.bin").string(); });
  for (auto& page : sender.pages()) {
    ASSERT_TRUE(v.ch->writeMessage(net::kTextMessage,
                                   crypto::bytesOf(bulk::encodeMessage(bulk::JobManifestPage{.jobId = job, .page = page}))));
  }
  bulk::Have have;
  for (;;) {
    auto m = v.nextOf({"job-have", "job-error"}, 20s);
    ASSERT_TRUE(m && (*m)["type"] == "job-have") << (m ? m->dump() : "none") << host.logText();
    auto h = bulk::decodeMessage<bulk::JobHave>(m->dump());
    ASSERT_TRUE(h);
    have.merge(h->have);
    if (h->last) break;
  }

  ASSERT_TRUE(v.send({{"type", "job-pause"}, {"jobId", job}}));
  ASSERT_TRUE(host.waitLog("[BULK] job " + job + " paused"));
  EXPECT_EQ(refusal(openLane(host, job, 0)), "paused");
  ASSERT_TRUE(v.send({{"type", "job-resume"}, {"jobId", job}}));
  ASSERT_TRUE(host.waitLog("[BULK] job " + job + " resumed"));

  sender.applyHave(have);
  bulk::Context ctx;
  auto lane = openLane(host, job, 1);
  ASSERT_TRUE(lane);
  auto sent = bulk::runSenderLane(ctx, *lane, 1, sender, 4);
  EXPECT_TRUE(sent) << (sent ? "" : sent.error().message()) << host.logText();
  auto done = v.nextOf({"job-done", "job-error"}, 20s);
  ASSERT_TRUE(done && (*done)["type"] == "job-done") << (done ? done->dump() : "none");
  EXPECT_EQ(snapshot(dir_ / "src"), snapshot(dir_ / "dest"));

  // A cancelled job leaves no partial file and no resume state behind.
  const std::string job2 = "cancel-job-1";
  fs::create_directories(dir_ / "dest2");
  ASSERT_TRUE(v.send({{"type", "job-create"}, {"jobId", job2}, {"direction", "upload"},
                      {"destDir", (dir_ / "dest2").string()}, {"chunkSize", 65536}}));
  ASSERT_TRUE(v.ch->writeMessage(
      net::kTextMessage,
      crypto::bytesOf(bulk::encodeMessage(bulk::JobManifestPage{.jobId = job2, .page = sender.pages()[0]}))));
  auto accepted = v.nextOf({"job-accept", "job-error"}, 20s);
  ASSERT_TRUE(accepted && (*accepted)["type"] == "job-accept");
  ASSERT_TRUE(v.send({{"type", "job-cancel"}, {"jobId", job2}}));
  bool empty = false;
  for (int i = 0; i < 500 && !empty; ++i) {
    empty = fs::is_empty(dir_ / "dest2");
    if (!empty) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(empty);
  ASSERT_TRUE(v.send({{"type", "job-pause"}, {"jobId", job2}}));
  auto gone = v.nextOf({"job-error"}, 20s);
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["reason"], "unknown job");
}

TEST_F(Bulk, FullDiskNeverLeavesAHalfWrittenFile) {
  fs::path mnt = dir_ / "small";
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  // Fill most of it, then send more than fits.
  writeRandom(mnt / "filler.bin", 3u << 20, 4);
  fs::create_directories(dir_ / "src" / "two");
  writeRandom(dir_ / "src" / "two" / "a.bin", 1536u * 1024, 5);
  HostProcess host(hostOpts());
  const std::string cmd = "VORMEL_PW=pw " VORMEL_CLIENT_BIN " --host " + host.addr() + " --password-env VORMEL_PW push " +
                          (dir_ / "src" / "two").string() + " --dest " + mnt.string() + " --chunk-size 65536 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // The host notices the missing space; freeing it lets the job finish.
  const bool noticed = host.waitLog("[BULK]", 20s);
  std::this_thread::sleep_for(1s);
  fs::remove(mnt / "filler.bin");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  EXPECT_TRUE(noticed);
  // Either the job refused up front for lack of space, or it paused and
  // then finished; in no case is a partial file left as complete.
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
    EXPECT_EQ(snapshot(dir_ / "src" / "two"), snapshot(mnt / "two")) << out;
  } else {
    EXPECT_FALSE(fs::exists(mnt / "two" / "a.bin")) << out;
    EXPECT_NE(out.find("space"), std::string::npos) << out << host.logText();
  }
}

}  // namespace
}  // namespace vormel
