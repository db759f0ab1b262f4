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
  uint32_t FileIdx = 0;
  std::string Path;
  int64_t ExistingSize = 0;
  int64_t NewSize = 0;
  bool Resumable = false;
  bool operator==(const Conflict&) const = default;
};

// "job-create". ChunkSize and Lanes keep whatever the viewer wrote so that
// the job's validation can refuse it with a reason.
struct JobCreate {
  std::string JobID;
  std::string Direction;
  std::string Source;                  // omitted when empty
  std::string DestDir;                 // omitted when empty
  std::vector<std::string> Selection;  // omitted when empty
  int64_t ChunkSize = 0;               // omitted when 0
  int64_t Lanes = 0;                   // omitted when 0
  std::string Policy;
  bool operator==(const JobCreate&) const = default;
};

// "job-manifest-page", both directions.
struct JobManifestPage {
  std::string JobID;
  ManifestPage Page;
  bool operator==(const JobManifestPage&) const = default;
};

// "job-conflict-response": file index to "skip", "overwrite" or "resume".
struct JobConflictResponse {
  std::string JobID;
  std::map<uint32_t, std::string> Answers;  // omitted when empty
  std::string ApplyToAll;                   // omitted when empty
  bool operator==(const JobConflictResponse&) const = default;
};

// "job-accept", both directions.
struct JobAccept {
  std::string JobID;
  int64_t Lanes = 0;
  int64_t ChunkSize = 0;
  bool operator==(const JobAccept&) const = default;
};

// "job-have", both directions; Have's lists are omitted when empty.
struct JobHave {
  std::string JobID;
  int Page = 0;
  bulk::Have Have;
  bool Last = false;
  bool operator==(const JobHave&) const = default;
};

// "job-file-failed", both directions.
struct JobFileFailed {
  std::string JobID;
  std::vector<PathError> Files;  // omitted when empty
  bool operator==(const JobFileFailed&) const = default;
};

// "job-error", both directions.
struct JobError {
  std::string JobID;
  std::string Reason;
  bool operator==(const JobError&) const = default;
};

// "job-scan", host to viewer.
struct JobScan {
  std::string JobID;
  int64_t Dirs = 0;
  int64_t Files = 0;
  int64_t Bytes = 0;
  bool operator==(const JobScan&) const = default;
};

// "job-conflict", host to viewer, in ascending file index.
struct JobConflict {
  std::string JobID;
  std::vector<Conflict> Conflicts;  // omitted when empty
  bool operator==(const JobConflict&) const = default;
};

// "job-progress", host to viewer.
struct JobProgress {
  std::string JobID;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  uint32_t FilesDone = 0;
  uint32_t FilesTotal = 0;
  int64_t BytesPerSec = 0;
  double FilesPerSec = 0;
  bool operator==(const JobProgress&) const = default;
};

// "job-done": from the host with the errors of an upload, from the viewer
// without any.
struct JobDone {
  std::string JobID;
  std::vector<PathError> Errors;  // omitted when empty
  bool operator==(const JobDone&) const = default;
};

// "job-pause", "job-resume", "job-cancel": nothing but the job.
struct JobSignal {
  std::string Type;
  std::string JobID;
  bool operator==(const JobSignal&) const = default;
};

inline constexpr std::string_view kJobPause = "job-pause";
inline constexpr std::string_view kJobResume = "job-resume";
inline constexpr std::string_view kJobCancel = "job-cancel";

std::string EncodeMessage(const JobCreate& m);
std::string EncodeMessage(const JobManifestPage& m);
std::string EncodeMessage(const JobConflictResponse& m);
std::string EncodeMessage(const JobAccept& m);
std::string EncodeMessage(const JobHave& m);
std::string EncodeMessage(const JobFileFailed& m);
std::string EncodeMessage(const JobError& m);
std::string EncodeMessage(const JobScan& m);
std::string EncodeMessage(const JobConflict& m);
std::string EncodeMessage(const JobProgress& m);
std::string EncodeMessage(const JobDone& m);
std::string EncodeMessage(const JobSignal& m);

// Decodes the record of one message text; the caller has already chosen T
// from the message's "type". Instantiated for every record above.
template <class T>
Result<T> DecodeMessage(std::string_view text);

// The manifest as stored in a job file: {"dirs": [...], "files": [...]}.
std::string EncodeManifest(const Manifest& m);
Result<Manifest> DecodeManifest(std::string_view text);

}  // namespace vormel::bulk
