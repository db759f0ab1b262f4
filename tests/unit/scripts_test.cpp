// The run scripts with fake build tools on PATH that record their calls: a
// build that is set up is only brought up to date, and only a missing one is
// set up (packages checked, node modules, configuration).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace vormel {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeScript(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

// A copy of the repository's scripts in a folder of its own, and a bin folder
// of fake tools, each appending "NAME ARGS" to calls.log. The fake cmake
// writes the build folder's build.ninja; the fake ninja writes a relay that
// prints its arguments.
class RunScript : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(repo_ / "scripts");
    for (const char* s : {"run-relay.sh", "deps.sh"}) {
      fs::copy_file(fs::path(VORMEL_SOURCE_DIR) / "scripts" / s, repo_ / "scripts" / s);
    }
    fs::create_directories(bin_);
    const std::string log = "echo \"$(basename \"$0\") $*\" >> '" + (tmp_ / "calls.log") + "'\n";
    for (const char* tool : {"apt-get", "sudo", "npm", "node"}) writeScript(bin_ / tool, log);
    writeScript(bin_ / "dpkg-query", log + "printf 'install ok installed'\n");
    writeScript(bin_ / "cmake", log +
                                    "while [ $# -gt 0 ]; do if [ \"$1\" = -B ]; then mkdir -p \"$2\" && : > \"$2/build.ninja\"; fi; "
                                    "shift; done\n");
    writeScript(bin_ / "ninja", log +
                                    "printf '#!/bin/sh\\necho relay \"$@\"\\n' > \"$2/$3\" && chmod +x \"$2/$3\"\n");
  }

  // Runs the script with env in front; its output, the calls since the last
  // run and the exit status.
  std::string run(const std::string& env, const std::string& args, int* status) {
    fs::remove(tmp_ / "calls.log");
    std::string cmd = "cd / && env PATH='" + bin_.string() + ":/usr/bin:/bin' " + env + " bash '" +
                      (repo_ / "scripts" / "run-relay.sh").string() + "' " + args + " 2>&1";
    return testing::runCommand(cmd, status);
  }
  std::string calls() { return readFile(tmp_ / "calls.log"); }

  testing::TempDir tmp_{"vormel-scripts"};
  fs::path repo_ = fs::path(tmp_.path()) / "repo";
  fs::path bin_ = fs::path(tmp_.path()) / "bin";
};

TEST_F(RunScript, RelayIsSetUpOnceAndAfterwardsOnlyBroughtUpToDate) {
  int status = -1;
  // No build yet: packages checked, a release build configured and built.
  std::string out = run("", "--config /x.ini", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "relay --config /x.ini\n");
  std::string first = calls();
  EXPECT_NE(first.find("dpkg-query"), std::string::npos) << first;
  EXPECT_NE(first.find("cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release"), std::string::npos) << first;
  EXPECT_NE(first.find("ninja -C build-release vormel-relay\n"), std::string::npos) << first;

  // The build is there: ninja alone, which builds only what changed.
  out = run("", "--listen 127.0.0.1:9", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "relay --listen 127.0.0.1:9\n");
  EXPECT_EQ(calls(), "ninja -C build-release vormel-relay\n");

  // Another build folder that is set up is used as it is.
  fs::create_directories(repo_ / "build");
  std::ofstream(repo_ / "build" / "build.ninja") << "";
  out = run("VORMEL_BUILD_DIR=build", "", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "relay\n");
  EXPECT_EQ(calls(), "ninja -C build vormel-relay\n");
}

}  // namespace
}  // namespace vormel
