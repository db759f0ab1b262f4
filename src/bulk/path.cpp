/*
 * Decides which received paths may be used and makes the folders they need below the destination.
 * sanitizePath judges the text of one path, and checkCollisions finds paths in a list that differ
 * only in letter case; neither touches the disk. DestDirs then walks a folder path one element at
 * a time through open descriptors, creates what is missing and checks that links stay below the
 * prefix. That prefix comes from destinationPrefix and must end in a slash, because the
 * comparisons and joins rely on it. The results, failures included, are cached per relative path,
 * so folders that share ancestors do not repeat the walk.
 */
#include "bulk/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <cstdlib>
#include <cwctype>
#include <fmt/format.h>
#include <locale.h>
#include <unordered_map>

#include "base/strings.h"
#include "bulk/errors.h"

namespace vormel::bulk {


namespace {

// Names are in upper case because badSegment raises the stem to upper case before it searches
// here.
constexpr std::array<std::string_view, 22> kWindowsReserved = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

Error badPath(std::string_view p) { return Error::withCause(fmt::format("bulk: bad path: {}", quote(p)), errBadPath()); }

bool badSegment(std::string_view seg) {
  // An empty segment comes from a doubled slash, as in "a//b".
  if (seg.empty() || seg == "..") return true;
  if (seg.find_first_of("<>:\"|?*") != std::string_view::npos) return true;
  // Windows drops trailing dots and spaces, so "a." and "a" would name the same file there.
  if (seg.back() == '.' || seg.back() == ' ') return true;
  // Without the cast, bytes of UTF-8 text from 0x80 up would be negative where char is signed and
  // would count as control characters.
  if (std::any_of(seg.begin(), seg.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) return true;
  // The stem ends at the first dot, since a device name stays reserved with an extension:
  // "con.tar.gz" gives "CON" and is refused, while "console" passes.
  std::string stem(seg.substr(0, seg.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return std::find(kWindowsReserved.begin(), kWindowsReserved.end(), stem) != kWindowsReserved.end();
}

}  // namespace

Result<std::string> sanitizePath(std::string_view p) {
  // A NUL would cut the path short in system calls, and a backslash is a separator on Windows.
  if (p.empty() || p.find('\0') != std::string_view::npos || p.find('\\') != std::string_view::npos) {
    return fail(badPath(p));
  }
  if (p.front() == '/' || p.back() == '/') return fail(badPath(p));
  if (p.size() >= 2 && p[1] == ':') return fail(badPath(p));
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (true) {
    size_t slash = p.find('/', start);
    std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Segments of "." are dropped, not refused: "a/./b" comes back as "a/b".
    if (seg != ".") {
      if (badSegment(seg)) return fail(badPath(p));
      kept.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // No ".." survives the segment checks, so the cleaned form is the kept
  // segments; only an all-"." path cleans to ".".
  if (kept.empty()) return fail(badPath(p));
  std::string clean;
  for (std::string_view seg : kept) {
    if (!clean.empty()) clean += '/';
    clean += seg;
  }
  return clean;
}

namespace {

// Unicode simple lower-casing of UTF-8 text. Bytes that are not valid UTF-8
// are kept as they are, so distinct invalid names stay distinct.
std::string foldCase(std::string_view s) {
  // Created once, on the first call, and kept for the life of the process; the global locale is
  // not changed. If the system lacks this locale the handle is 0 and only ASCII letters are
  // folded.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead byte gives the length. Bytes 0x80 to 0xC1 give 0, being continuation bytes or the
    // start of an overlong two-byte form.
    size_t len = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // Needed because bytes from 0xF5 up fall into the three-byte case of the expression above.
    if (c >= 0xF5) len = 0;
    char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool valid = len != 0 && i + len <= s.size();
    // Testing valid first keeps the loop from reading past the end when the sequence is cut off.
    for (size_t k = 1; valid && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms and surrogates, which the bit patterns alone let through: E0 80 80
    // would decode to 0.
    if (valid && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                  (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      valid = false;
    }
    if (!valid) {
      // Only one byte is copied, and the next one is judged afresh as a possible lead byte.
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t lower = cp;
    if (utf8 != static_cast<locale_t>(0)) lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    // Encodes the lower-case form by its own size, which can differ from len. "É", C3 89, decodes
    // to 0xC9, is lowered to 0xE9 and is written as C3 A9.
    if (lower < 0x80) {
      out += static_cast<char>(lower);
    } else if (lower < 0x800) {
      out += static_cast<char>(0xC0 | (lower >> 6));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    } else if (lower < 0x10000) {
      out += static_cast<char>(0xE0 | (lower >> 12));
      out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (lower >> 18));
      out += static_cast<char>(0x80 | ((lower >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (lower & 0x3F));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::map<size_t, Error> checkCollisions(const std::vector<std::string>& paths) {
  std::map<size_t, Error> out;
  std::unordered_map<std::string, size_t> seen;
  seen.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    // emplace keeps the first entry, so later ones are reported against it: for "A", "b", "a", "a"
    // the entries 2 and 3 both collide with entry 0.
    auto [it, inserted] = seen.emplace(foldCase(paths[i]), i);
    if (!inserted) {
      out.emplace(i, Error::withCause(fmt::format("bulk: bad path: {} collides with entry {} after case folding",
                                                  quote(paths[i]), it->second),
                                      errBadPath()));
    }
  }
  return out;
}

namespace {

std::optional<std::string> resolved(const std::string& p) {
  char buf[PATH_MAX];
  // realpath follows every link and fails for a path that does not exist, so this works only after
  // the folder has been made.
  if (realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool within(const std::string& resolvedPath, const std::string& prefix) {
  // The added slash lets the prefix folder itself match and keeps siblings out: with prefix
  // "/srv/in/", "/srv/in" is within and "/srv/in2" is not.
  std::string withSlash = resolvedPath == "/" ? resolvedPath : resolvedPath + "/";
  return withSlash.starts_with(prefix);
}

}  // namespace

std::string destinationPrefix(const std::string& destDir) {
  auto r = resolved(destDir);
  // A destination that cannot be resolved, for instance because it does not exist yet, is used as
  // written.
  std::string p = r ? *r : destDir;
  if (!p.ends_with('/')) p += '/';
  return p;
}

DestDirs::DestDirs(std::string destDir, std::string prefix) : destDir_(std::move(destDir)), prefix_(std::move(prefix)) {}

// Returns the resolved path below the prefix, which differs from rel where a link was crossed. rel
// must be in the form sanitizePath returns, as its segments are used as they stand; an empty rel
// means the destination itself.
Result<std::string> DestDirs::ensure(std::string_view rel) {
  if (auto it = cache_.find(std::string(rel)); it != cache_.end()) return it->second;

  // The nearest folder checked before: rel's ancestors from the deepest up,
  // then the destination itself.
  size_t done = rel.size();
  const Result<std::string>* base = nullptr;
  while (base == nullptr && done > 0) {
    size_t slash = rel.rfind('/', done - 1);
    // For "a/b/c" this tries "a/b", then "a", and then reaches 0, which stands for the
    // destination.
    done = slash == std::string_view::npos ? 0 : slash;
    if (done > 0) {
      if (auto it = cache_.find(std::string(rel.substr(0, done))); it != cache_.end()) base = &it->second;
    }
  }
  if (base == nullptr) {
    auto it = cache_.find(std::string());
    if (it == cache_.end()) it = cache_.emplace(std::string(), checkDestination()).first;
    base = &it->second;
  }
  auto remember = [&](Result<std::string> r) {
    cache_.insert_or_assign(std::string(rel), r);
    return r;
  };
  // A failed ancestor fails everything below it, without another try on the disk. base points into
  // cache_, so its value is copied before the next insertion.
  if (!*base) return remember(*base);

  std::string resolvedSoFar = **base;
  int fd = ::open((prefix_ + resolvedSoFar).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return remember(fail(std::string(kDirEscapes)));
  // Skips the slash after the cached ancestor; with none there is no slash to skip.
  size_t start = done == 0 ? 0 : done + 1;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    size_t end = slash == std::string_view::npos ? rel.size() : slash;
    std::string seg(rel.substr(start, end - start));
    std::string_view soFar = rel.substr(0, end);
    Result<std::string> step = stepInto(fd, seg, soFar, resolvedSoFar);
    if (!step) {
      ::close(fd);
      // Stored under the failing element as well as under rel, so other paths through that element
      // fail from the cache.
      cache_.insert_or_assign(std::string(soFar), step);
      return remember(step);
    }
    resolvedSoFar = std::move(*step);
    // The last round stores rel itself, which is why the success path does not call remember.
    cache_.insert_or_assign(std::string(soFar), resolvedSoFar);
    start = end + 1;
  }
  ::close(fd);
  return resolvedSoFar;
}

Result<std::string> DestDirs::checkDestination() const {
  struct stat st {};
  // lstat sees a dangling link as present, so no folder is made for it and resolving it fails
  // below. Only the last element is created; its parent must exist.
  if (::lstat(destDir_.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(posixError("lstat " + destDir_, errno));
    if (::mkdir(destDir_.c_str(), 0755) != 0 && errno != EEXIST) return fail(posixError("mkdir " + destDir_, errno));
  }
  auto r = resolved(destDir_);
  if (!r || !within(*r, prefix_)) return fail(std::string(kDirEscapes));
  if (::stat(r->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(std::string(kDirEscapes));
  return relativeTo(*r);
}

std::string DestDirs::relativeTo(const std::string& resolvedPath) const {
  std::string withSlash = resolvedPath == "/" ? resolvedPath : resolvedPath + "/";
  // With prefix "/srv/in/", "/srv/in/a/b" gives "a/b", the final -1 taking off the added slash.
  // Callers must have checked within() first.
  return withSlash.size() > prefix_.size() ? withSlash.substr(prefix_.size(), withSlash.size() - prefix_.size() - 1)
                                           : std::string();
}

// One element below the open folder fd (whose resolved path below the
// prefix is resolvedSoFar): made when missing, then entered without
// following a link. A link is resolved and must stay below the prefix. On
// success fd is the new folder and the result its resolved path.
Result<std::string> DestDirs::stepInto(int& fd, const std::string& seg, std::string_view soFar,
                                       const std::string& resolvedSoFar) const {
  // Tries to create without looking first, so a folder that exists or that another process makes
  // meanwhile is simply entered.
  if (::mkdirat(fd, seg.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(posixError(fmt::format("mkdir {}/{}", destDir_, soFar), errno));
  }
  int next = ::openat(fd, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (next >= 0) {
    ::close(fd);
    fd = next;
    return resolvedSoFar.empty() ? seg : resolvedSoFar + "/" + seg;
  }
  // Saved now because fstatat can overwrite errno before the error is reported.
  int err = errno;
  struct stat st {};
  if (::fstatat(fd, seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(posixError(fmt::format("lstat {}/{}", destDir_, soFar), errno));
  if (!S_ISLNK(st.st_mode)) {
    // Something other than a folder is in the way; a real folder that would not open reports the
    // saved error instead.
    if (!S_ISDIR(st.st_mode)) return fail(std::string(kDirEscapes));
    return fail(posixError(fmt::format("open {}/{}", destDir_, soFar), err));
  }
  // Rare: a link already on the disk. Resolving it costs a walk of its
  // whole path, once per link.
  auto r = resolved(prefix_ + (resolvedSoFar.empty() ? seg : resolvedSoFar + "/" + seg));
  if (!r || !within(*r, prefix_)) return fail(std::string(kDirEscapes));
  next = ::open(r->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (next < 0) return fail(std::string(kDirEscapes));
  ::close(fd);
  fd = next;
  // A link "a" pointing to "b/c" below the prefix yields "b/c", so later elements are recorded
  // under the real folder.
  return relativeTo(*r);
}

// Starts with an empty cache, so the destination and every element are checked again on each call;
// for many folders keep one DestDirs.
Result<std::string> ensureDirInside(const std::string& destDir, std::string_view rel, const std::string& prefix) {
  return DestDirs(destDir, prefix).ensure(rel);
}

}  // namespace vormel::bulk
