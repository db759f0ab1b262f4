// The control plane of a bulk job: the "job-" messages exchanged on the
// session's control channel, as records with their exact JSON forms.
//
// Encoding writes "type" first and leaves out the members marked as omitted
// when empty. Decoding is tolerant like every control message: keys match
// without regard to letter case, unknown keys are ignored, null and a
// missing member leave a field empty, and a member of the wrong JSON type
// fails the whole record (the caller drops such a message).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bulk/bitmap.h"
#include "bulk/manifest.h"

namespace vormel::bulk {

inline constexpr std::string_view kDirectionUpload = "upload";
inline constexpr std::string_view kDirectionDownload = "download";

struct Conflict {
  uint32_t fileIdx = 0;
  std::string path;
  int64_t existingSize = 0;
  int64_t newSize = 0;
  bool resumable = false;
  bool operator==(const Conflict&) const = default;
};

// "job-create". chunkSize and lanes keep whatever the viewer wrote so that
// the job's validation can refuse it with a reason.
struct JobCreate {
  std::string jobId;
  std::string direction;
  std::string source;                  // omitted when empty
  std::string destDir;                 // omitted when empty
  std::vector<std::string> selection;  // omitted when empty
  int64_t chunkSize = 0;               // omitted when 0
  int64_t lanes = 0;                   // omitted when 0
  std::string policy;
  bool operator==(const JobCreate&) const = default;
};

// "job-manifest-page", both directions.
struct JobManifestPage {
  std::string jobId;
  ManifestPage page;
  bool operator==(const JobManifestPage&) const = default;
};

// "job-conflict-response": file index to "skip", "overwrite" or "resume".
struct JobConflictResponse {
  std::string jobId;
  std::map<uint32_t, std::string> answers;  // omitted when empty
  std::string applyToAll;                   // omitted when empty
  bool operator==(const JobConflictResponse&) const = default;
};

// "job-accept", both directions.
struct JobAccept {
  std::string jobId;
  int64_t lanes = 0;
  int64_t chunkSize = 0;
  bool operator==(const JobAccept&) const = default;
};

// "job-have", both directions; Have's lists are omitted when empty.
struct JobHave {
  std::string jobId;
  int page = 0;
  bulk::Have have;
  bool last = false;
  bool operator==(const JobHave&) const = default;
};

// "job-file-failed", both directions.
struct JobFileFailed {
  std::string jobId;
  std::vector<PathError> files;  // omitted when empty
  bool operator==(const JobFileFailed&) const = default;
};

// "job-skipped", from the side that walked its selection: entries inside
// selected folders left out on purpose (links, pipes, devices) and why, for
// the user to see. Not failures.
struct JobSkipped {
  std::string jobId;
  std::vector<PathError> files;  // omitted when empty
  bool operator==(const JobSkipped&) const = default;
};

// "job-error", both directions.
struct JobError {
  std::string jobId;
  std::string reason;
  bool operator==(const JobError&) const = default;
};

// "job-scan", host to viewer.
struct JobScan {
  std::string jobId;
  int64_t dirs = 0;
  int64_t files = 0;
  int64_t bytes = 0;
  bool operator==(const JobScan&) const = default;
};

// "job-conflict", host to viewer, in ascending file index.
struct JobConflict {
  std::string jobId;
  std::vector<Conflict> conflicts;  // omitted when empty
  bool operator==(const JobConflict&) const = default;
};

// "job-progress", host to viewer.
struct JobProgress {
  std::string jobId;
  int64_t bytesDone = 0;
  int64_t bytesTotal = 0;
  uint32_t filesDone = 0;
  uint32_t filesTotal = 0;
  int64_t bytesPerSec = 0;
  double filesPerSec = 0;
  bool operator==(const JobProgress&) const = default;
};

// "job-done": from the host with the errors of an upload, from the viewer
// without any. An upload's also counts the files the receiving side kept
// (already there, same size and time) and skipped (there and different, not
// replaced), so that the sender reports them apart from what it sent.
struct JobDone {
  std::string jobId;
  std::vector<PathError> errors;  // omitted when empty
  uint32_t kept = 0;              // omitted when 0
  uint32_t skipped = 0;           // omitted when 0
  bool operator==(const JobDone&) const = default;
};

// "job-pause", "job-resume", "job-cancel": nothing but the job.
struct JobSignal {
  std::string type;
  std::string jobId;
  bool operator==(const JobSignal&) const = default;
};

inline constexpr std::string_view kJobPause = "job-pause";
inline constexpr std::string_view kJobResume = "job-resume";
inline constexpr std::string_view kJobCancel = "job-cancel";

std::string encodeMessage(const JobCreate& m);
std::string encodeMessage(const JobManifestPage& m);
std::string encodeMessage(const JobConflictResponse& m);
std::string encodeMessage(const JobAccept& m);
std::string encodeMessage(const JobHave& m);
std::string encodeMessage(const JobFileFailed& m);
std::string encodeMessage(const JobSkipped& m);
std::string encodeMessage(const JobError& m);
std::string encodeMessage(const JobScan& m);
std::string encodeMessage(const JobConflict& m);
std::string encodeMessage(const JobProgress& m);
std::string encodeMessage(const JobDone& m);
std::string encodeMessage(const JobSignal& m);

// Decodes the record of one message text; the caller has already chosen T
// from the message's "type". Instantiated for every record above.
template <class T>
Result<T> decodeMessage(std::string_view text);

// The manifest as stored in a job file: {"dirs": [...], "files": [...]}.
std::string encodeManifest(const Manifest& m);
Result<Manifest> decodeManifest(std::string_view text);

}  // namespace vormel::bulk
