#include "bulk/messages.h"

#include <charconv>

#include "base/json_fields.h"

namespace vormel::bulk {

namespace {

using Json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Reader = FieldReader;

std::string dump(const ojson& j) {
  // Invalid UTF-8 in a path becomes U+FFFD instead of an exception.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ojson head(std::string_view type, const std::string& jobId) {
  ojson j;
  j["type"] = type;
  j["jobId"] = jobId;
  return j;
}

// --- records to JSON --------------------------------------------------------

ojson toJSON(const DirEntry& d) { return ojson{{"path", d.Path}, {"mtime", d.MTime}}; }
ojson toJSON(const FileEntry& f) {
  return ojson{{"idx", f.Idx}, {"path", f.Path}, {"size", f.Size}, {"mtime", f.MTime}};
}
ojson toJSON(const PathError& e) { return ojson{{"path", e.Path}, {"reason", e.Reason}}; }
ojson toJSON(const HaveFile& h) { return ojson{{"idx", h.Idx}, {"bitmap", h.Bitmap}}; }
ojson toJSON(const DoneRange& r) { return ojson::array({r.First, r.Last}); }
ojson toJSON(const Conflict& c) {
  return ojson{{"fileIdx", c.FileIdx},
               {"path", c.Path},
               {"existingSize", c.ExistingSize},
               {"newSize", c.NewSize},
               {"resumable", c.Resumable}};
}

template <class T>
ojson list(const std::vector<T>& v) {
  ojson a = ojson::array();
  for (const auto& e : v) a.push_back(toJSON(e));
  return a;
}

template <class T>
void putListOmitEmpty(ojson& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = list(v);
}

void putHave(ojson& j, const Have& h) {
  putListOmitEmpty(j, "files", h.Files);
  putListOmitEmpty(j, "done", h.Done);
}

// --- records from JSON ------------------------------------------------------

bool fromJSON(const Json& v, DirEntry& d) {
  Reader r(v);
  r.get("path", d.Path);
  r.get("mtime", d.MTime);
  return r.ok();
}
bool fromJSON(const Json& v, FileEntry& f) {
  Reader r(v);
  r.get("idx", f.Idx);
  r.get("path", f.Path);
  r.get("size", f.Size);
  r.get("mtime", f.MTime);
  return r.ok();
}
bool fromJSON(const Json& v, PathError& e) {
  Reader r(v);
  r.get("path", e.Path);
  r.get("reason", e.Reason);
  return r.ok();
}
bool fromJSON(const Json& v, HaveFile& h) {
  Reader r(v);
  r.get("idx", h.Idx);
  r.get("bitmap", h.Bitmap);
  return r.ok();
}
bool fromJSON(const Json& v, DoneRange& d) {
  if (!v.is_array() || v.size() != 2) return false;
  auto first = Reader::integer<uint32_t>(v[0]);
  auto last = Reader::integer<uint32_t>(v[1]);
  if (!first || !last) return false;
  d = {*first, *last};
  return true;
}
bool fromJSON(const Json& v, Conflict& c) {
  Reader r(v);
  r.get("fileIdx", c.FileIdx);
  r.get("path", c.Path);
  r.get("existingSize", c.ExistingSize);
  r.get("newSize", c.NewSize);
  r.get("resumable", c.Resumable);
  return r.ok();
}

// A list member: missing or null is empty; anything but an array of
// decodable records fails the reader.
template <class T>
void getList(Reader& r, std::string_view key, std::vector<T>& out) {
  const Json* v = r.member(key);
  if (v == nullptr) return;
  if (!v->is_array()) return r.fail();
  out.clear();
  out.reserve(v->size());
  for (const auto& e : *v) {
    T rec{};
    if (!fromJSON(e, rec)) return r.fail();
    out.push_back(std::move(rec));
  }
}

void getStrings(Reader& r, std::string_view key, std::vector<std::string>& out) {
  const Json* v = r.member(key);
  if (v == nullptr) return;
  if (!v->is_array()) return r.fail();
  out.clear();
  for (const auto& e : *v) {
    if (!e.is_string()) return r.fail();
    out.push_back(e.get<std::string>());
  }
}

void getAnswers(Reader& r, std::string_view key, std::map<uint32_t, std::string>& out) {
  const Json* v = r.member(key);
  if (v == nullptr) return;
  if (!v->is_object()) return r.fail();
  for (auto it = v->begin(); it != v->end(); ++it) {
    // An action must be text; a key that is no file index is ignored, so
    // the other answers still count.
    if (!it.value().is_string()) return r.fail();
    const std::string& k = it.key();
    uint32_t idx = 0;
    auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), idx);
    if (k.empty() || ec != std::errc() || end != k.data() + k.size()) continue;
    out[idx] = it.value().get<std::string>();
  }
}

void decodeInto(Reader& r, JobCreate& m) {
  r.get("direction", m.Direction);
  r.get("source", m.Source);
  r.get("destDir", m.DestDir);
  getStrings(r, "selection", m.Selection);
  r.get("chunkSize", m.ChunkSize);
  r.get("lanes", m.Lanes);
  r.get("policy", m.Policy);
}
void decodeInto(Reader& r, JobManifestPage& m) {
  r.get("page", m.Page.Page);
  getList(r, "dirs", m.Page.Dirs);
  getList(r, "files", m.Page.Files);
  r.get("last", m.Page.Last);
}
void decodeInto(Reader& r, JobConflictResponse& m) {
  getAnswers(r, "answers", m.Answers);
  r.get("applyToAll", m.ApplyToAll);
}
void decodeInto(Reader& r, JobAccept& m) {
  r.get("lanes", m.Lanes);
  r.get("chunkSize", m.ChunkSize);
}
void decodeInto(Reader& r, JobHave& m) {
  r.get("page", m.Page);
  getList(r, "files", m.Have.Files);
  getList(r, "done", m.Have.Done);
  r.get("last", m.Last);
}
void decodeInto(Reader& r, JobFileFailed& m) { getList(r, "files", m.Files); }
void decodeInto(Reader& r, JobError& m) { r.get("reason", m.Reason); }
void decodeInto(Reader& r, JobScan& m) {
  r.get("dirs", m.Dirs);
  r.get("files", m.Files);
  r.get("bytes", m.Bytes);
}
void decodeInto(Reader& r, JobConflict& m) { getList(r, "conflicts", m.Conflicts); }
void decodeInto(Reader& r, JobProgress& m) {
  r.get("bytesDone", m.BytesDone);
  r.get("bytesTotal", m.BytesTotal);
  r.get("filesDone", m.FilesDone);
  r.get("filesTotal", m.FilesTotal);
  r.get("bytesPerSec", m.BytesPerSec);
  r.get("filesPerSec", m.FilesPerSec);
}
void decodeInto(Reader& r, JobDone& m) { getList(r, "errors", m.Errors); }
void decodeInto(Reader& r, JobSignal& m) { r.get("type", m.Type); }

}  // namespace

std::string EncodeMessage(const JobCreate& m) {
  ojson j = head("job-create", m.JobID);
  j["direction"] = m.Direction;
  if (!m.Source.empty()) j["source"] = m.Source;
  if (!m.DestDir.empty()) j["destDir"] = m.DestDir;
  if (!m.Selection.empty()) j["selection"] = m.Selection;
  if (m.ChunkSize != 0) j["chunkSize"] = m.ChunkSize;
  if (m.Lanes != 0) j["lanes"] = m.Lanes;
  j["policy"] = m.Policy;
  return dump(j);
}

std::string EncodeMessage(const JobManifestPage& m) {
  ojson j = head("job-manifest-page", m.JobID);
  j["page"] = m.Page.Page;
  j["dirs"] = list(m.Page.Dirs);
  j["files"] = list(m.Page.Files);
  j["last"] = m.Page.Last;
  return dump(j);
}

std::string EncodeMessage(const JobConflictResponse& m) {
  ojson j = head("job-conflict-response", m.JobID);
  if (!m.Answers.empty()) {
    ojson a = ojson::object();
    for (const auto& [idx, action] : m.Answers) a[std::to_string(idx)] = action;
    j["answers"] = std::move(a);
  }
  if (!m.ApplyToAll.empty()) j["applyToAll"] = m.ApplyToAll;
  return dump(j);
}

std::string EncodeMessage(const JobAccept& m) {
  ojson j = head("job-accept", m.JobID);
  j["lanes"] = m.Lanes;
  j["chunkSize"] = m.ChunkSize;
  return dump(j);
}

std::string EncodeMessage(const JobHave& m) {
  ojson j = head("job-have", m.JobID);
  j["page"] = m.Page;
  putHave(j, m.Have);
  j["last"] = m.Last;
  return dump(j);
}

std::string EncodeMessage(const JobFileFailed& m) {
  ojson j = head("job-file-failed", m.JobID);
  putListOmitEmpty(j, "files", m.Files);
  return dump(j);
}

std::string EncodeMessage(const JobError& m) {
  ojson j = head("job-error", m.JobID);
  j["reason"] = m.Reason;
  return dump(j);
}

std::string EncodeMessage(const JobScan& m) {
  ojson j = head("job-scan", m.JobID);
  j["dirs"] = m.Dirs;
  j["files"] = m.Files;
  j["bytes"] = m.Bytes;
  return dump(j);
}

std::string EncodeMessage(const JobConflict& m) {
  ojson j = head("job-conflict", m.JobID);
  putListOmitEmpty(j, "conflicts", m.Conflicts);
  return dump(j);
}

std::string EncodeMessage(const JobProgress& m) {
  ojson j = head("job-progress", m.JobID);
  j["bytesDone"] = m.BytesDone;
  j["bytesTotal"] = m.BytesTotal;
  j["filesDone"] = m.FilesDone;
  j["filesTotal"] = m.FilesTotal;
  j["bytesPerSec"] = m.BytesPerSec;
  j["filesPerSec"] = m.FilesPerSec;
  return dump(j);
}

std::string EncodeMessage(const JobDone& m) {
  ojson j = head("job-done", m.JobID);
  putListOmitEmpty(j, "errors", m.Errors);
  return dump(j);
}

std::string EncodeMessage(const JobSignal& m) { return dump(head(m.Type, m.JobID)); }

template <class T>
Result<T> DecodeMessage(std::string_view text) {
  auto obj = parseExactObject(text);
  if (!obj) return fail("bulk: message is not a JSON object");
  Reader r(*obj);
  T m{};
  r.get("jobId", m.JobID);
  decodeInto(r, m);
  if (!r.ok()) return fail("bulk: message does not fit its record");
  return m;
}

template Result<JobCreate> DecodeMessage<JobCreate>(std::string_view);
template Result<JobManifestPage> DecodeMessage<JobManifestPage>(std::string_view);
template Result<JobConflictResponse> DecodeMessage<JobConflictResponse>(std::string_view);
template Result<JobAccept> DecodeMessage<JobAccept>(std::string_view);
template Result<JobHave> DecodeMessage<JobHave>(std::string_view);
template Result<JobFileFailed> DecodeMessage<JobFileFailed>(std::string_view);
template Result<JobError> DecodeMessage<JobError>(std::string_view);
template Result<JobScan> DecodeMessage<JobScan>(std::string_view);
template Result<JobConflict> DecodeMessage<JobConflict>(std::string_view);
template Result<JobProgress> DecodeMessage<JobProgress>(std::string_view);
template Result<JobDone> DecodeMessage<JobDone>(std::string_view);
template Result<JobSignal> DecodeMessage<JobSignal>(std::string_view);

std::string EncodeManifest(const Manifest& m) {
  ojson j;
  j["dirs"] = list(m.Dirs);
  j["files"] = list(m.Files);
  return dump(j);
}

Result<Manifest> DecodeManifest(std::string_view text) {
  auto obj = parseExactObject(text);
  if (!obj) return fail("bulk: manifest is not a JSON object");
  Reader r(*obj);
  Manifest m;
  getList(r, "dirs", m.Dirs);
  getList(r, "files", m.Files);
  if (!r.ok()) return fail("bulk: manifest does not fit its record");
  return m;
}

}  // namespace vormel::bulk
