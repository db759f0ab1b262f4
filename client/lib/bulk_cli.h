// Bulk folder transfers from the command line: push local trees to the host
// and pull host trees here, over several lanes, resumably.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "client/lib/session_client.h"
#include "base/error.h"

namespace vormel::client {

struct BulkOptions {
  bool upload = true;                // push (true) or pull
  std::vector<std::string> sources;  // local paths (push) or host paths (pull)
  std::string dest;                  // host folder (push, may be empty) or local folder (pull, default ".")
  // Files that are there already: with the same size and modification time
  // they are kept whatever the policy (as rsync does); one that differs is
  // sent again by "resume" (the default: what a part file of an
  // interrupted run holds is kept, the rest sent) and "overwrite", left as
  // it is by "skip", and asked about on the terminal by "ask".
  std::string policy = "resume";
  // How often a progress line is printed when the output is not a
  // terminal (a log).
  std::chrono::milliseconds progressEvery{std::chrono::seconds(3)};
  int lanes = 4;
  int64_t chunkSize = 0;             // 0: the host's default
  // How long a lane (and the job at its end) waits for the host before it
  // gives up with "bulk: no progress from the peer for ...".
  std::chrono::milliseconds peerSilence{std::chrono::seconds(60)};
};

// Parses the arguments after "push" or "pull".
Result<BulkOptions> parseBulkArgs(bool upload, const std::vector<std::string>& args);

// The job identifier of a transfer: the same for the same sources and
// destination, so that running an interrupted command again resumes it
// (also when the host came back on another port).
std::string bulkJobID(const BulkOptions& o);

// Runs the transfer; 0 when every file arrived, 1 when some failed (listed
// on err with their reasons) or the job failed.
int runBulk(const DialOptions& dial, const BulkOptions& o, std::FILE* out, std::FILE* err);

}  // namespace vormel::client
