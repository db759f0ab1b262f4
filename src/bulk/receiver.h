// The receiving half of a bulk job: collects the manifest page by page,
// accepts it (path checks, directories, conflicts, resumption, free space,
// empty files, the job file), then stores chunk frames from any number of
// lanes into part files and completes each file in place.
//
// Thread safety: every public member may be called from any thread. mu_
// guards all bookkeeping and is held only for short sections, never during
// disk writes; each file's io mutex serialises the disk work on that file
// (writes, flushes, sidecar writes, completion). Lock order: a file's io
// before mu_; the handle cache's mutex may be taken while holding either.
// Intake (addPage, accept, resolve) runs on the job's thread before lanes
// are admitted; handleChunk runs on lane threads afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bulk/bitmap.h"
#include "bulk/fileops.h"
#include "bulk/frame.h"
#include "bulk/handles.h"
#include "bulk/manifest.h"
#include "bulk/messages.h"
#include "bulk/progress.h"

namespace vormel::bulk {

// What to do with files that already exist: "ask" (also empty and anything
// unknown), "skip", "overwrite", "resume".
inline constexpr std::string_view kPolicyAsk = "ask";
inline constexpr std::string_view kPolicySkip = "skip";
inline constexpr std::string_view kPolicyOverwrite = "overwrite";
inline constexpr std::string_view kPolicyResume = "resume";

// A sidecar is rewritten after this many newly stored chunks, or when more
// than kSidecarInterval has passed since its last write.
inline constexpr uint32_t kSidecarEvery = 64;
inline constexpr auto kSidecarInterval = std::chrono::seconds(1);

class Receiver {
 public:
  // destDir must be an existing directory ("bulk: destDir %q is not a
  // directory"); chunkSize positive ("bulk: chunkSize must be positive").
  // The receiver counts as resumed when destDir holds this job's job file.
  static Result<std::unique_ptr<Receiver>> newReceiver(const std::string& jobID, const std::string& destDir,
                                                       int64_t chunkSize, const std::string& policy);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Pages must come in order from 0; nothing after the one marked Last.
  Status addPage(const ManifestPage& page);
  bool manifestComplete() const;
  // Prepares every file and returns the conflicts the policy leaves open,
  // by ascending file index. Fails the job on a manifest whose indices do
  // not match their positions, too little free space (kErrNoSpace) or a
  // job file that cannot be written. A second call returns the open
  // conflicts only.
  Result<std::vector<Conflict>> accept();
  // Settles every open conflict; "bulk: no answer for conflict on file %d"
  // and no change unless each one has an answer.
  Status resolve(const std::map<uint32_t, std::string>& answers);
  static std::map<uint32_t, std::string> expandAnswers(const std::vector<Conflict>& conflicts,
                                                       const JobConflictResponse& response);
  // What is held: settled files as done ranges, partial files as bitmaps.
  bulk::Have have() const;
  std::vector<FileEntry> manifestFiles() const;
  // The sending side cannot provide file idx; it fails with reason.
  void failFile(uint32_t idx, const std::string& reason);
  // failFile for each manifest path the sending side names; the entries
  // that name no file of the manifest are returned.
  std::vector<PathError> failPaths(const std::vector<PathError>& failed);
  std::vector<PathError> errors() const;
  bulk::Progress progress() const;
  // The files kept and skipped so far (settled at acceptance and by
  // conflict answers).
  bulk::Outcome outcome() const;
  // Accepted, resolved, and no file still expects chunks.
  bool complete() const;
  bool resumed() const { return resumed_; }
  uint32_t chunkSize() const { return chunkSize_; }
  const std::string& destDir() const { return destDir_; }

  // Checks and stores one chunk; the status to acknowledge it with.
  AckStatus handleChunk(const ChunkFrame& frame);
  // When a lane last handed a chunk in or finished storing one: what an
  // idle lane measures its peer's silence from.
  std::chrono::steady_clock::time_point lastChunkAt() const;
  // Stops for good: part files, sidecars and the job file are deleted;
  // every later chunk is answered kAckFileFailed.
  Status cancel();
  // Once Complete: directory times, then the job file is deleted.
  Status finish();
  // The job ends otherwise: sidecars of unfinished files are brought up to
  // date so that a later job with the same identifier resumes.
  void close();

 private:
  // kFileKept: done without a chunk, as the same file was there already.
  enum FileState : uint8_t { kFileActive = 0, kFileDone = 1, kFileSkipped = 2, kFileFailed = 3, kFileKept = 4 };
  struct RecvFile {
    std::mutex io;
    FileEntry entry;
    FileState state = kFileActive;
    Bitmap bitmap;
    // The digest of every held chunk, by chunk index, for files of 2 chunks
    // or more; recorded in the sidecar so that a later job can check the
    // part file against it. Empty until the first chunk is held.
    std::vector<ChunkHash> digests;
    uint32_t chunks = 0;
    std::string part;   // final + ".vormel-part"; empty when the path was refused
    std::string final;  // empty when the path was refused
    // Where the file is written: its folder relative to the destination with
    // the links resolved at acceptance, and its name there. Every write goes
    // through the destination's handle and this folder opened without
    // following links, so a folder swapped for a link later is never
    // written through.
    std::string dir;
    std::string leaf;
    uint32_t written = 0;
    std::optional<std::chrono::steady_clock::time_point> flushedAt;
    bool overwrite = false;
    int64_t counted = 0;
  };
  using FilePtr = std::shared_ptr<RecvFile>;

  Receiver(std::string jobID, Dir dest, uint32_t chunkSize, std::string policy, bool resumed);

  // The counters and error list a settling file is accounted in: the
  // receiver's own (under mu_), or those of an acceptance being built.
  struct Books {
    std::vector<PathError>& errors;
    int64_t& bytesDone;
    uint32_t& filesDone;
    Outcome& outcome;
  };
  // What an acceptance builds without holding mu_; installed in one step.
  struct Intake {
    std::vector<FilePtr> files;
    std::vector<PathError> errors;
    std::map<uint32_t, Conflict> pending;
    int64_t bytesDone = 0;
    int64_t bytesTotal = 0;
    uint32_t filesDone = 0;
    Outcome outcome;
    Books books() { return {errors, bytesDone, filesDone, outcome}; }
  };
  Books books() { return {errors_, bytesDone_, filesDone_, outcome_}; }
  static void settle(Books b, RecvFile& f, FileState state);
  static void reject(Books b, RecvFile& f, const std::string& reason);

  // Prepares every file (folders, conflicts, resumption, space, empty
  // files, the job file) with no lock held: the manifest is frozen once
  // complete, and nothing else sees the files before they are installed.
  Result<Intake> intake();
  std::vector<Conflict> pendingLocked() const;

  // All of these run with mu_ held, or on an Intake's files.
  void settle(RecvFile& f, FileState state) { settle(books(), f, state); }
  void reject(RecvFile& f, const std::string& reason) { reject(books(), f, reason); }
  void loadResume(Books b, RecvFile& f);
  // The chunks a sidecar claims that the part file really holds: each is
  // read back, one chunk at a time, and hashed against its recorded digest.
  Bitmap verifyClaimed(const RecvFile& f, const Bitmap& claimed, const std::vector<ChunkHash>& digests) const;
  Status finalizeZero(Books b, RecvFile& f);
  static int64_t spaceNeeded(const std::vector<FilePtr>& files);
  std::optional<AckStatus> ioGate(const RecvFile& f) const;
  AckStatus writeFailure(RecvFile& f, const Error& err);

  // Disk work with the file's io held (not mu_).
  Status finalizeIO(RecvFile& f);
  // The held part file becomes the final file: renamed into place, its
  // time set, its sidecar deleted.
  Status placeFinal(RecvFile& f);
  Status flushSidecar(RecvFile& f, const Bitmap& snapshot, const std::vector<ChunkHash>& digests);
  Result<FileRef> openPart(uint32_t idx);
  FilePtr fileAt(uint32_t idx) const;
  Result<Dir> parentDir(const RecvFile& f) const;

  mutable std::mutex mu_;
  const std::string jobID_;
  const std::string destDir_;
  const Dir dest_;  // destDir_ opened once; the base of every write
  const uint32_t chunkSize_;
  const std::string policy_;
  Manifest manifest_;
  int nextPage_ = 0;
  bool complete_ = false;
  bool accepted_ = false;
  bool accepting_ = false;  // intake() runs
  bool resolved_ = false;
  const bool resumed_;
  std::vector<FilePtr> files_;  // installed once by accept, before lanes run
  std::map<uint32_t, Conflict> pending_;
  std::vector<PathError> errors_;
  HandleCache handles_;
  int64_t bytesDone_ = 0;
  int64_t bytesTotal_ = 0;
  uint32_t filesDone_ = 0;
  Outcome outcome_;
  bool cancelled_ = false;
  std::atomic<std::chrono::steady_clock::rep> lastChunk_{0};
};

}  // namespace vormel::bulk
