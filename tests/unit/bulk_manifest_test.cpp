// Manifests and path safety: the walk of real trees in a temporary
// directory, paging, path checks, case collisions, and destination
// directories that symbolic links cannot lead out of.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <string>
#include <vector>

#include "bulk/errors.h"
#include "bulk/frame.h"
#include "bulk/manifest.h"
#include "bulk/path.h"
#include "support/temp_dir.h"

namespace vormel::bulk {
namespace {

namespace fs = std::filesystem;

// gtest builds a fresh fixture for each test, so every test walks its own temporary directory. The
// helpers take paths relative to that directory.
class BulkWalkTest : public ::testing::Test {
 protected:
  // Tests take permissions away; give them back so the directory can go.
  void TearDown() override {
    // The error_code overload does not throw, so a failure here is dropped instead of ending the
    // test. With add, the permission bits already set stay.
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
  }

  // A file of size bytes with the modification time mtime.
  void file(const std::string& rel, size_t size, int64_t mtime) {
    std::string p = dir_ + "/" + rel;
    // The unnamed stream closes at the end of this statement, so the bytes are on file before
    // setTime runs. A later flush would move the modification time again.
    std::ofstream(p) << std::string(size, 'x');
    // An explicit chmod makes the mode independent of the umask. The expected entries compare it
    // exactly.
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
    setTime(rel, mtime);
  }
  void mkdir(const std::string& rel, int64_t mtime = 0) {
    fs::create_directories(dir_ + "/" + rel);
    // Zero means "leave the time alone", so this helper cannot stamp a directory with time 0.
    if (mtime != 0) setTime(rel, mtime);
  }
  void setTime(const std::string& rel, int64_t mtime) {
    // The first element is the access time, the second the modification time, both on a whole
    // second.
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/" + rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }

  vormel::testing::TempDir tmp_{"vormel-bulk-walk"};
  // Initialised from tmp_, so it has to be declared after it.
  std::string dir_ = tmp_.path();
};

TEST_F(BulkWalkTest, DirectoryBeforeContentInByteOrder) {
  mkdir("Photos/2020");
  file("Photos/b.jpg", 2, 1000);
  file("Photos/a.jpg", 1, 1001);
  file("Photos/2020/x.jpg", 3, 1002);
  file("Photos/B.jpg", 4, 1003);  // upper case sorts before lower case byte-wise
  // Directory times are set last, because creating an entry in a directory updates that
  // directory's modification time.
  setTime("Photos/2020", 500);
  setTime("Photos", 400);

  // The callback gets running totals of directories, files and bytes. The final {2, 4, 10} stands
  // for two directories, four files and 3 + 4 + 1 + 2 bytes.
  std::vector<std::array<int64_t, 3>> calls;
  auto r = walk({dir_ + "/Photos"}, [&](int64_t d, int64_t f, int64_t b) { calls.push_back({d, f, b}); });
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.manifest.dirs, (std::vector<DirEntry>{{"Photos", 400}, {"Photos/2020", 500}}));
  // Entries sort by byte value: '2' (0x32) comes before 'B' (0x42), and that before 'a' (0x61). So
  // the content of 2020 precedes the files beside it. Indices follow this order, and paths start
  // with the root's own name.
  EXPECT_EQ(r.manifest.files, (std::vector<FileEntry>{{0, "Photos/2020/x.jpg", 3, 1002, 0644},
                                                      {1, "Photos/B.jpg", 4, 1003, 0644},
                                                      {2, "Photos/a.jpg", 1, 1001, 0644},
                                                      {3, "Photos/b.jpg", 2, 1000, 0644}}));
  // One call per directory entry, then one for the finished root.
  EXPECT_EQ(calls, (std::vector<std::array<int64_t, 3>>{{1, 0, 0}, {2, 0, 0}, {2, 4, 10}}));
}

// The same kind of object is treated differently by position: given as a root, a link or pipe is
// an error; found inside a walked folder, it lands in skipped.
TEST_F(BulkWalkTest, LinksAndSpecialFiles) {
  mkdir("sel/sub");
  file("sel/sub/f", 5, 1);
  file("outside", 7, 1);
  mkdir("elsewhere");
  file("elsewhere/secret", 9, 1);
  ASSERT_EQ(::symlink((dir_ + "/outside").c_str(), (dir_ + "/sel/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), (dir_ + "/sel/dirlink").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/sel/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir_ + "/sel").c_str(), (dir_ + "/rootlink").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/rootpipe").c_str(), 0600), 0);

  // The roots mix failing and usable ones, so a bad root must not stop those after it. The
  // trailing slash of "sel/" must still give the name "sel".
  auto r = walk({dir_ + "/rootlink", dir_ + "/sel/", dir_ + "/outside", dir_ + "/missing", dir_ + "/rootpipe"},
                nullptr);
  // These directory times were never set, so they are copied from the result and only the paths
  // and the count are really compared. at() throws if an entry is absent.
  EXPECT_EQ(r.manifest.dirs, (std::vector<DirEntry>{{"sel", r.manifest.dirs.at(0).mTime},
                                                    {"sel/sub", r.manifest.dirs.at(1).mTime}}));
  // Indices run on across roots, and failed roots use none up: the file under sel gets 0 and
  // outside gets 1.
  EXPECT_EQ(r.manifest.files, (std::vector<FileEntry>{{0, "sel/sub/f", 5, 1, 0644}, {1, "outside", 7, 1, 0644}}));
  // What a folder holds besides files and folders is left out, and said.
  EXPECT_EQ(r.skipped, (std::vector<PathError>{{"sel/dirlink", "symbolic link (links are not followed)"},
                                               {"sel/link", "symbolic link (links are not followed)"},
                                               {"sel/pipe", "not a regular file (pipe, socket or device)"}}));
  ASSERT_EQ(r.errors.size(), 3u);
  // Root errors carry the path as it was passed in, while entries below a root are named by their
  // manifest path.
  EXPECT_EQ(r.errors[0], (PathError{dir_ + "/rootlink", "symlink skipped"}));
  EXPECT_EQ(r.errors[1], (PathError{dir_ + "/missing", "lstat " + dir_ + "/missing: No such file or directory"}));
  EXPECT_EQ(r.errors[2], (PathError{dir_ + "/rootpipe", "not a regular file"}));
}

// Permission bits travel with each file (set-id and sticky bits do not), and
// a receiver restores them with its own user's read and write kept.
TEST_F(BulkWalkTest, FilesCarryTheirPermissionBits) {
  mkdir("t");
  const std::pair<const char*, mode_t> cases[] = {
      {"t/script", 0755}, {"t/private", 0600}, {"t/readonly", 0444}, {"t/setuid", 04755}};
  for (auto [name, mode] : cases) {
    file(name, 1, 1);
    // file() has already set 0644, so the mode under test must be applied after it.
    ASSERT_EQ(::chmod((dir_ + "/" + name).c_str(), mode), 0);
  }
  auto r = walk({dir_ + "/t"}, nullptr);
  // Maps keyed by path keep the comparison free of the walk order.
  std::map<std::string, uint32_t> modes, received;
  for (const auto& f : r.manifest.files) {
    modes[f.path] = f.mode;
    // The owner's read and write bits are added to the sent mode: 0444 | 0600 gives 0644, while
    // 0755 already has them and stays.
    received[f.path] = receivedFileMode(f);
  }
  EXPECT_EQ(modes, (std::map<std::string, uint32_t>{
                       {"t/private", 0600}, {"t/readonly", 0444}, {"t/script", 0755}, {"t/setuid", 0755}}));
  EXPECT_EQ(received, (std::map<std::string, uint32_t>{
                          {"t/private", 0600}, {"t/readonly", 0644}, {"t/script", 0755}, {"t/setuid", 0755}}));
  EXPECT_EQ(receivedFileMode(FileEntry{0, "from an older sender", 1, 1}), 0644u);
}

TEST_F(BulkWalkTest, UnreadableDirectoryIsReportedAndSkipped) {
  mkdir("top/closed");
  file("top/closed/f", 1, 1);
  file("top/open", 1, 1);
  // Access goes only after the file inside exists, since nothing could be created there
  // afterwards.
  fs::permissions(dir_ + "/top/closed", fs::perms::none);
  // The child below runs as another user and needs search permission on this directory to reach
  // top.
  fs::permissions(dir_, fs::perms(0755));
  // The outcome is returned as a bool because a gtest failure recorded in a forked child would
  // never reach the parent. The closed directory still counts among the two directories; only its
  // content is absent.
  auto check = [&] {
    auto r = walk({dir_ + "/top"}, nullptr);
    return r.manifest.dirs.size() == 2 && r.manifest.files.size() == 1 && r.manifest.files[0].path == "top/open" &&
           r.errors.size() == 1 && r.errors[0].path == "top/closed" &&
           r.errors[0].reason == "open " + dir_ + "/top/closed: Permission denied";
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  // Permissions do not bind root: walk as nobody in a child process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group must change first: once the user id is no longer root, setgid would be denied.
    // Exit code 2 tells a failed switch from a failed check, and _exit skips the exit handlers
    // inherited from the parent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(BulkWalkTest, DestinationDirectoriesStayInside) {
  mkdir("dest/real");
  mkdir("outside");
  file("dest/plain", 1, 1);
  ASSERT_EQ(::symlink((dir_ + "/dest/real").c_str(), (dir_ + "/dest/in").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/outside").c_str(), (dir_ + "/dest/out").c_str()), 0);
  // A relative target is resolved from the folder holding the link, so this one leads to
  // dir_/outside.
  ASSERT_EQ(::symlink("../outside", (dir_ + "/dest/rel").c_str()), 0);
  std::string dest = dir_ + "/dest";
  // The prefix is the resolved path plus a slash. Without the slash, a sibling such as "dest2"
  // would share the prefix.
  std::string prefix = destinationPrefix(dest);
  EXPECT_EQ(prefix, fs::canonical(dest).string() + "/");

  // An empty relative path stands for the destination itself.
  EXPECT_TRUE(ensureDirInside(dest, "", prefix).has_value());
  EXPECT_TRUE(ensureDirInside(dest, "a/b/c", prefix).has_value());
  EXPECT_TRUE(fs::is_directory(dest + "/a/b/c"));
  // A link to a folder inside the destination may be used.
  EXPECT_TRUE(ensureDirInside(dest, "in/x", prefix).has_value());
  EXPECT_TRUE(fs::is_directory(dest + "/real/x"));

  // The first three lead outside through a link. "plain/x" fails because plain is a file, and it
  // gets the same message.
  for (std::string rel : {"out", "out/x/y", "rel/x", "plain/x"}) {
    auto st = ensureDirInside(dest, rel, prefix);
    ASSERT_FALSE(st.has_value()) << rel;
    EXPECT_EQ(st.error().message(), kDirEscapes) << rel;
  }
  EXPECT_TRUE(fs::is_empty(dir_ + "/outside"));  // nothing was created through the links
}

TEST(BulkManifestPages, Paging) {
  Manifest m;
  // 10,001 entries at 5,000 a page give two full pages and one holding a single entry.
  for (int i = 0; i < 10001; ++i) m.dirs.push_back({"d" + std::to_string(i), 0});
  auto pages = m.pages(5000);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].dirs.size(), 5000u);
  EXPECT_EQ(pages[1].dirs.size(), 5000u);
  EXPECT_EQ(pages[2].dirs.size(), 1u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pages[i].page, i);
    EXPECT_EQ(pages[i].last, i == 2);
  }

  // Directories then files, sharing pages; 5,001 entries make two pages.
  Manifest mixed;
  // 4,999 directories leave room for one file on the first page, so the second file opens the
  // next.
  for (int i = 0; i < 4999; ++i) mixed.dirs.push_back({"d" + std::to_string(i), 0});
  mixed.files = {{0, "a", 1, 0}, {1, "b", 1, 0}};
  pages = mixed.pages(kPageSize);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].dirs.size(), 4999u);
  EXPECT_EQ(pages[0].files, (std::vector<FileEntry>{{0, "a", 1, 0}}));
  EXPECT_FALSE(pages[0].last);
  EXPECT_EQ(pages[1].files, (std::vector<FileEntry>{{1, "b", 1, 0}}));
  EXPECT_TRUE(pages[1].last);

  // Exactly one full page: no empty page after it.
  Manifest two{{{"a", 0}, {"b", 0}}, {}};
  EXPECT_EQ(two.pages(2).size(), 1u);
  EXPECT_TRUE(two.pages(2)[0].last);

  // An empty manifest still yields one page marked last. Without it a receiver would never see the
  // manifest end and would refuse to accept it.
  auto empty = Manifest{}.pages(5000);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], (ManifestPage{0, {}, {}, true}));
}

TEST(BulkSanitizePath, AcceptedAndRefused) {
  // An empty clean marks an input that must be refused.
  struct Ok {
    std::string in, clean;
  };
  // "console" and "com10" pass because a device name has to match as a whole; "con" and "COM9" are
  // refused below.
  for (const Ok& c : std::vector<Ok>{{"a/./b", "a/b"},
                                     {"./a", "a"},
                                     {"a", "a"},
                                     {"Photos/2020/x.jpg", "Photos/2020/x.jpg"},
                                     {"console/com10/.hidden", "console/com10/.hidden"},
                                     {"a/b./c.d", ""}}) {
    auto r = sanitizePath(c.in);
    if (c.clean.empty()) {
      EXPECT_FALSE(r.has_value()) << c.in;  // "b." ends with a dot
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.clean);
  }
  // Device names are refused in either case and with extensions, as "Aux.txt" shows. The explicit
  // length 3 keeps the NUL inside the string, and the split literal stops \x01 from taking in the
  // following b.
  for (const std::string& bad : std::vector<std::string>{"", ".", "./.", "a//b", "/a", "a/", "C:x", "a/../b", "..", "../a", "a/..", "a/b.",
                          "a/b ", "a/b?c", "a<b", "a>b", "a:b", "a\"b", "a|b", "a*b", "nul", "con", "Aux.txt",
                          "dir/lpt1.tar.gz", "COM9", "a\\b", "a\x01" "b", "a\x1f", std::string("a\0b", 3)}) {
    auto r = sanitizePath(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().is(kErrBadPath)) << bad;
  }
  // The message quotes the path with escapes, so a newline or backslash in a hostile name cannot
  // distort the text.
  EXPECT_EQ(sanitizePath("a//b").error().message(), "bulk: bad path: \"a//b\"");
  EXPECT_EQ(sanitizePath("a\\b").error().message(), "bulk: bad path: \"a\\\\b\"");
  EXPECT_EQ(sanitizePath("a\nb").error().message(), "bulk: bad path: \"a\\nb\"");
}

TEST(BulkCheckCollisions, LaterCaseVariantsAreRefused) {
  // Result keys are positions of the later entries, and each message names the first holder of the
  // name. So 2 and 3 both point to entry 0, and 5 collides with 4. Entry 7 stays free.
  auto c = checkCollisions({"README.TXT", "other", "readme.txt", "ReadMe.txt", "\xC3\x84/x", "\xC3\xA4/x",
                            "stra\xC3\x9F" "e", "STRASSE"});
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c.at(2).message(), "bulk: bad path: \"readme.txt\" collides with entry 0 after case folding");
  EXPECT_TRUE(c.at(2).is(kErrBadPath));
  EXPECT_EQ(c.at(3).message(), "bulk: bad path: \"ReadMe.txt\" collides with entry 0 after case folding");
  // Ä and ä fold together; simple folding keeps ß apart from SS.
  EXPECT_TRUE(c.contains(5));
  EXPECT_TRUE(checkCollisions({}).empty());
  // Neither name is valid UTF-8. Their last bytes differ and must keep them apart, which replacing
  // both with one substitute character would not do.
  EXPECT_TRUE(checkCollisions({"a\xff", "A\xfe"}).empty());
}

}  // namespace
}  // namespace vormel::bulk
