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

// ordered_json keeps the order of insertion, which is what puts "type" first; the plain json type
// would sort the keys.
ojson head(std::string_view type, const std::string& jobId) {
  ojson j;
  j["type"] = type;
  j["jobId"] = jobId;
  return j;
}

// --- records to JSON --------------------------------------------------------

ojson toJSON(const DirEntry& d) { return ojson{{"path", d.path}, {"mtime", d.mTime}}; }
ojson toJSON(const FileEntry& f) {
  ojson j{{"idx", f.idx}, {"path", f.path}, {"size", f.size}, {"mtime", f.mTime}};
  // Leaving the member out and sending 0 mean the same, because the receiver's field starts at 0.
  if (f.mode != 0) j["mode"] = f.mode;
  return j;
}
ojson toJSON(const PathError& e) { return ojson{{"path", e.path}, {"reason", e.reason}}; }
ojson toJSON(const HaveFile& h) { return ojson{{"idx", h.idx}, {"bitmap", h.bitmap}}; }
// A range travels as a bare pair without names: first 3 and last 7 become [3,7].
ojson toJSON(const DoneRange& r) { return ojson::array({r.first, r.last}); }
ojson toJSON(const Conflict& c) {
  return ojson{{"fileIdx", c.fileIdx},
               {"path", c.path},
               {"existingSize", c.existingSize},
               {"newSize", c.newSize},
               {"resumable", c.resumable}};
}

template <class T>
ojson list(const std::vector<T>& v) {
  // Starting from array() makes an empty vector come out as []; a default-constructed value would
  // come out as null.
  ojson a = ojson::array();
  for (const auto& e : v) a.push_back(toJSON(e));
  return a;
}

template <class T>
void putListOmitEmpty(ojson& j, const char* key, const std::vector<T>& v) {
  // Nothing is lost by leaving the key out, since getList reads a missing list as empty.
  if (!v.empty()) j[key] = list(v);
}

void putHave(ojson& j, const Have& h) {
  putListOmitEmpty(j, "files", h.files);
  putListOmitEmpty(j, "done", h.done);
}

// --- records from JSON ------------------------------------------------------

bool fromJSON(const Json& v, DirEntry& d) {
  Reader r(v);
  r.get("path", d.path);
  r.get("mtime", d.mTime);
  return r.ok();
}
bool fromJSON(const Json& v, FileEntry& f) {
  Reader r(v);
  r.get("idx", f.idx);
  r.get("path", f.path);
  r.get("size", f.size);
  r.get("mtime", f.mTime);
  r.get("mode", f.mode);
  // Keeps the rwx bits and drops whatever else the peer sent: octal 04755 becomes 0755, without
  // its set-user-id bit.
  f.mode &= 0777;
  return r.ok();
}
bool fromJSON(const Json& v, PathError& e) {
  Reader r(v);
  r.get("path", e.path);
  r.get("reason", e.reason);
  return r.ok();
}
bool fromJSON(const Json& v, HaveFile& h) {
  Reader r(v);
  r.get("idx", h.idx);
  r.get("bitmap", h.bitmap);
  return r.ok();
}
bool fromJSON(const Json& v, DoneRange& d) {
  // Exactly two elements are required, and d is written only after both have been read as 32-bit
  // unsigned integers, so a refused pair leaves it unchanged.
  if (!v.is_array() || v.size() != 2) return false;
  auto first = Reader::integer<uint32_t>(v[0]);
  auto last = Reader::integer<uint32_t>(v[1]);
  if (!first || !last) return false;
  d = {*first, *last};
  return true;
}
bool fromJSON(const Json& v, Conflict& c) {
  Reader r(v);
  r.get("fileIdx", c.fileIdx);
  r.get("path", c.path);
  r.get("existingSize", c.existingSize);
  r.get("newSize", c.newSize);
  r.get("resumable", c.resumable);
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
    // A fresh record for each element, so a member missing in one does not take over the value of
    // the one before.
    T rec{};
    // One bad element fails the whole message. The elements before it stay in out, so out must not
    // be used unless the reader is still ok.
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

// Reads an object whose keys are file indexes in decimal text, the form the encoder for
// JobConflictResponse writes.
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
    // The whole key has to be a number that fits 32 bits. "12" is taken as 12; "12x" stops before
    // its end, "-1" does not parse as unsigned and "4294967296" is out of range, so these three
    // are passed over.
    if (k.empty() || ec != std::errc() || end != k.data() + k.size()) continue;
    out[idx] = it.value().get<std::string>();
  }
}

void decodeInto(Reader& r, JobCreate& m) {
  r.get("direction", m.direction);
  r.get("source", m.source);
  r.get("destDir", m.destDir);
  getStrings(r, "selection", m.selection);
  r.get("chunkSize", m.chunkSize);
  r.get("lanes", m.lanes);
  r.get("policy", m.policy);
}
void decodeInto(Reader& r, JobManifestPage& m) {
  r.get("page", m.page.page);
  getList(r, "dirs", m.page.dirs);
  getList(r, "files", m.page.files);
  r.get("last", m.page.last);
}
void decodeInto(Reader& r, JobConflictResponse& m) {
  getAnswers(r, "answers", m.answers);
  r.get("applyToAll", m.applyToAll);
}
void decodeInto(Reader& r, JobAccept& m) {
  r.get("lanes", m.lanes);
  r.get("chunkSize", m.chunkSize);
}
void decodeInto(Reader& r, JobHave& m) {
  r.get("page", m.page);
  getList(r, "files", m.have.files);
  getList(r, "done", m.have.done);
  r.get("last", m.last);
}
void decodeInto(Reader& r, JobFileFailed& m) { getList(r, "files", m.files); }
void decodeInto(Reader& r, JobSkipped& m) { getList(r, "files", m.files); }
void decodeInto(Reader& r, JobError& m) { r.get("reason", m.reason); }
void decodeInto(Reader& r, JobScan& m) {
  r.get("dirs", m.dirs);
  r.get("files", m.files);
  r.get("bytes", m.bytes);
}
void decodeInto(Reader& r, JobConflict& m) { getList(r, "conflicts", m.conflicts); }
void decodeInto(Reader& r, JobProgress& m) {
  r.get("bytesDone", m.bytesDone);
  r.get("bytesTotal", m.bytesTotal);
  r.get("filesDone", m.filesDone);
  r.get("filesTotal", m.filesTotal);
  r.get("bytesPerSec", m.bytesPerSec);
  r.get("filesPerSec", m.filesPerSec);
}
void decodeInto(Reader& r, JobDone& m) {
  getList(r, "errors", m.errors);
  r.get("kept", m.kept);
  r.get("skipped", m.skipped);
}
void decodeInto(Reader& r, JobSignal& m) { r.get("type", m.type); }

}  // namespace

std::string encodeMessage(const JobCreate& m) {
  ojson j = head("job-create", m.jobId);
  // Direction and policy are written even when empty, unlike the optional members between them.
  j["direction"] = m.direction;
  if (!m.source.empty()) j["source"] = m.source;
  if (!m.destDir.empty()) j["destDir"] = m.destDir;
  if (!m.selection.empty()) j["selection"] = m.selection;
  if (m.chunkSize != 0) j["chunkSize"] = m.chunkSize;
  if (m.lanes != 0) j["lanes"] = m.lanes;
  j["policy"] = m.policy;
  return dump(j);
}

std::string encodeMessage(const JobManifestPage& m) {
  ojson j = head("job-manifest-page", m.jobId);
  j["page"] = m.page.page;
  // Both lists are written even when empty, so an empty manifest still gives a page with "dirs":[]
  // and "files":[].
  j["dirs"] = list(m.page.dirs);
  j["files"] = list(m.page.files);
  j["last"] = m.page.last;
  return dump(j);
}

std::string encodeMessage(const JobConflictResponse& m) {
  ojson j = head("job-conflict-response", m.jobId);
  if (!m.answers.empty()) {
    ojson a = ojson::object();
    // JSON keys are text, so index 7 with "skip" becomes "7":"skip". The map iterates in numeric
    // order and the ordered object keeps it, which puts 2 before 10.
    for (const auto& [idx, action] : m.answers) a[std::to_string(idx)] = action;
    j["answers"] = std::move(a);
  }
  if (!m.applyToAll.empty()) j["applyToAll"] = m.applyToAll;
  return dump(j);
}

std::string encodeMessage(const JobAccept& m) {
  ojson j = head("job-accept", m.jobId);
  j["lanes"] = m.lanes;
  j["chunkSize"] = m.chunkSize;
  return dump(j);
}

std::string encodeMessage(const JobHave& m) {
  ojson j = head("job-have", m.jobId);
  j["page"] = m.page;
  putHave(j, m.have);
  j["last"] = m.last;
  return dump(j);
}

std::string encodeMessage(const JobFileFailed& m) {
  ojson j = head("job-file-failed", m.jobId);
  putListOmitEmpty(j, "files", m.files);
  return dump(j);
}

std::string encodeMessage(const JobSkipped& m) {
  ojson j = head("job-skipped", m.jobId);
  putListOmitEmpty(j, "files", m.files);
  return dump(j);
}

std::string encodeMessage(const JobError& m) {
  ojson j = head("job-error", m.jobId);
  j["reason"] = m.reason;
  return dump(j);
}

std::string encodeMessage(const JobScan& m) {
  ojson j = head("job-scan", m.jobId);
  j["dirs"] = m.dirs;
  j["files"] = m.files;
  j["bytes"] = m.bytes;
  return dump(j);
}

std::string encodeMessage(const JobConflict& m) {
  ojson j = head("job-conflict", m.jobId);
  putListOmitEmpty(j, "conflicts", m.conflicts);
  return dump(j);
}

std::string encodeMessage(const JobProgress& m) {
  ojson j = head("job-progress", m.jobId);
  j["bytesDone"] = m.bytesDone;
  j["bytesTotal"] = m.bytesTotal;
  j["filesDone"] = m.filesDone;
  j["filesTotal"] = m.filesTotal;
  j["bytesPerSec"] = m.bytesPerSec;
  j["filesPerSec"] = m.filesPerSec;
  return dump(j);
}

std::string encodeMessage(const JobDone& m) {
  ojson j = head("job-done", m.jobId);
  putListOmitEmpty(j, "errors", m.errors);
  if (m.kept != 0) j["kept"] = m.kept;
  if (m.skipped != 0) j["skipped"] = m.skipped;
  return dump(j);
}

// The signal's type goes out as the caller set it, so it has to be one of the kJob constants for
// the peer to recognise it.
std::string encodeMessage(const JobSignal& m) { return dump(head(m.type, m.jobId)); }

// T has to match the "type" of the text, which is not compared here. Both failures return an error
// and no partly filled record.
template <class T>
Result<T> decodeMessage(std::string_view text) {
  auto obj = parseExactObject(text);
  if (!obj) return fail("bulk: message is not a JSON object");
  Reader r(*obj);
  T m{};
  r.get("jobId", m.jobId);
  decodeInto(r, m);
  if (!r.ok()) return fail("bulk: message does not fit its record");
  return m;
}

// The template's body is in this source file, so other files can link only against the
// instantiations listed here. A new record needs a line here as well as its decodeInto and
// encodeMessage overloads.
template Result<JobCreate> decodeMessage<JobCreate>(std::string_view);
template Result<JobManifestPage> decodeMessage<JobManifestPage>(std::string_view);
template Result<JobConflictResponse> decodeMessage<JobConflictResponse>(std::string_view);
template Result<JobAccept> decodeMessage<JobAccept>(std::string_view);
template Result<JobHave> decodeMessage<JobHave>(std::string_view);
template Result<JobFileFailed> decodeMessage<JobFileFailed>(std::string_view);
template Result<JobSkipped> decodeMessage<JobSkipped>(std::string_view);
template Result<JobError> decodeMessage<JobError>(std::string_view);
template Result<JobScan> decodeMessage<JobScan>(std::string_view);
template Result<JobConflict> decodeMessage<JobConflict>(std::string_view);
template Result<JobProgress> decodeMessage<JobProgress>(std::string_view);
template Result<JobDone> decodeMessage<JobDone>(std::string_view);
template Result<JobSignal> decodeMessage<JobSignal>(std::string_view);

// Unlike a message this has no type and no jobId, and both lists are written even when empty.
std::string encodeManifest(const Manifest& m) {
  ojson j;
  j["dirs"] = list(m.dirs);
  j["files"] = list(m.files);
  return dump(j);
}

// Uses the same tolerant list reader as the messages: a list that is missing gives an empty one,
// while a single bad entry fails the whole manifest.
Result<Manifest> decodeManifest(std::string_view text) {
  auto obj = parseExactObject(text);
  if (!obj) return fail("bulk: manifest is not a JSON object");
  Reader r(*obj);
  Manifest m;
  getList(r, "dirs", m.dirs);
  getList(r, "files", m.files);
  if (!r.ok()) return fail("bulk: manifest does not fit its record");
  return m;
}

}  // namespace vormel::bulk
