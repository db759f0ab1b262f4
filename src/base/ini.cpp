/*
 * Reads INI text into sections of keys, expands %(name)s references on lookup and writes the
 * sections back as text. parse() walks the input through one Lines cursor, which readValue()
 * advances further when a triple-quoted value spans lines, so both agree on position and line
 * number. The first section is the unnamed default one; expansion falls back to it and serialize()
 * prints it without a header. set() refuses names and values that the grammar could not read back,
 * which lets serialize() work without an error path.
 */
#include "base/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/core.h>

#include <algorithm>
#include <array>

namespace vormel::ini {
namespace {

constexpr std::string_view kTriple = R"(""")";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// '\r' counts as blank because Lines splits at "\n" alone: with CRLF text, trimming is what
// removes the '\r' from names and unquoted values.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool hasOuterBlanks(std::string_view s) {
  return !s.empty() && (isBlank(s.front()) || isBlank(s.back()));
}

std::unexpected<Error> syntaxError(std::size_t lineNo, std::string_view what) {
  return std::unexpected<Error>(Error(fmt::format("line {}: {}", lineNo, what), &kSyntaxError));
}

// Splits text into lines at "\n"; the line breaks are not part of the lines.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  // Hands out a view into the text, which must outlive it. Text ending in "\n" yields one more,
  // empty line: "a\n" gives "a" and then "". The count rises with each line, so number() is the
  // 1-based number of the line last returned.
  bool next(std::string_view& line) {
    if (done_) return false;
    auto nl = text_.find('\n', pos_);
    if (nl == std::string_view::npos) {
      line = text_.substr(pos_);
      done_ = true;
    } else {
      line = text_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
    }
    ++number_;
    return true;
  }
  std::size_t number() const { return number_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t number_ = 0;
  bool done_ = false;
};

// The value part of a key line (everything after the delimiter), with the
// following lines available for a triple-quoted value.
Result<std::string> readValue(std::string_view rest, Lines& lines) {
  // Kept because reading on moves lines.number(); an unterminated quote is reported at the line
  // that opened it.
  std::size_t startLine = lines.number();
  rest = trimLeft(rest);
  if (rest.starts_with(kTriple)) {
    std::string_view body = rest.substr(kTriple.size());
    // The last `"""` on the line closes the value, so `"""a"""b"""` reads as `a"""b`; what follows
    // it is ignored.
    auto close = body.rfind(kTriple);
    if (close != std::string_view::npos) return std::string(body.substr(0, close));
    std::string value(body);
    std::string_view line;
    // Continuation lines are taken untrimmed, with their line break put back. The first of them
    // that holds `"""` ends the value.
    while (lines.next(line)) {
      value += '\n';
      close = line.rfind(kTriple);
      if (close != std::string_view::npos) {
        value += line.substr(0, close);
        return value;
      }
      value += line;
    }
    return syntaxError(startLine, "unterminated \"\"\" quote");
  }
  // Must come after the triple-quote test, since `"""` also begins with a double quote. There are
  // no escapes: the last matching quote closes, so `"a"b"` reads as `a"b`.
  if (!rest.empty() && (rest.front() == '`' || rest.front() == '"')) {
    char q = rest.front();
    std::string_view body = rest.substr(1);
    auto close = body.rfind(q);
    if (close == std::string_view::npos) {
      return syntaxError(startLine, q == '`' ? "unterminated ` quote" : "unterminated \" quote");
    }
    return std::string(body.substr(0, close));
  }
  // An unquoted value ends at the first ";" or "#": "a b # c" reads as "a b". With neither,
  // find_first_of gives npos and substr takes the whole rest.
  auto comment = rest.find_first_of(";#");
  return std::string(trim(rest.substr(0, comment)));
}

// The empty name passes; it stands for the default section.
bool validSectionName(std::string_view name) {
  return name.find_first_of("]\n") == std::string_view::npos && !hasOuterBlanks(name);
}

// parse() looks at a line's first character before it looks for a delimiter, so a name beginning
// with "[", ";" or "#" would come back as a header or comment. A "=" or ":" inside would end the
// name early.
bool validKeyName(std::string_view name) {
  return !name.empty() && name.find_first_of("=:\n") == std::string_view::npos &&
         !hasOuterBlanks(name) && name.front() != '[' && name.front() != ';' &&
         name.front() != '#';
}

// A value with a line break must not close its `"""` early: only its last
// line may hold `"""`.
bool representable(std::string_view value) {
  auto lastBreak = value.rfind('\n');
  // Without a line break any `"""` inside is harmless, because the reader closes at the last one
  // on the line.
  if (lastBreak == std::string_view::npos) return true;
  return value.substr(0, lastBreak).find(kTriple) == std::string_view::npos;
}

std::string quoteValue(const std::string& v) {
  // The line break and backquote test has to come first: the branches below rely on v having
  // neither. Thus `a;b` is written in backquotes, " x" in double quotes, and a value holding a
  // backquote in triple quotes.
  if (v.find_first_of("\n`") != std::string::npos) return fmt::format(R"("""{}""")", v);
  if (v.find_first_of(";#") != std::string::npos) return fmt::format("`{}`", v);
  // `""x ` in double quotes would open a triple quote; backquotes cannot
  // misread because v holds no backquote here.
  if (hasOuterBlanks(v) && !v.starts_with("\"\"")) return fmt::format("\"{}\"", v);
  if (hasOuterBlanks(v) || v.starts_with('"')) return fmt::format("`{}`", v);
  return v;
}

std::size_t displayWidth(std::string_view s) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), that is, code points: a
  // two-byte "é" counts as one.
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

const Key* findKey(const Section& s, std::string_view name) {
  for (const Key& k : s.keys) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// Finds or appends the key. The reference is good until the next key is added to s, as push_back
// may move the elements.
Key& keyFor(Section& s, std::string_view name) {
  for (Key& k : s.keys) {
    if (k.name == name) return k;
  }
  s.keys.push_back(Key{std::string(name), {}, {}});
  return s.keys.back();
}

}  // namespace

// Creates the default section at once, since get() and serialize() call sections_.front() without
// checking for an empty vector.
Document::Document() { sections_.push_back(Section{}); }

const Section* Document::section(std::string_view name) const {
  for (const Section& s : sections_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

Section& Document::sectionFor(std::string_view name) {
  for (Section& s : sections_) {
    if (s.name == name) return s;
  }
  sections_.push_back(Section{std::string(name), {}, {}});
  return sections_.back();
}

// Returns the stored text with references unexpanded, and tells a missing key (nullopt) from an
// empty value, which get() does not.
std::optional<std::string> Document::raw(std::string_view section, std::string_view key) const {
  const Section* s = this->section(section);
  if (s == nullptr) return std::nullopt;
  const Key* k = findKey(*s, key);
  if (k == nullptr) return std::nullopt;
  return k->value;
}

std::string Document::get(std::string_view section, std::string_view key) const {
  const Section* s = this->section(section);
  if (s == nullptr) return "";
  const Key* self = findKey(*s, key);
  if (self == nullptr) return "";
  std::string value = self->value;
  const Section& defaults = sections_.front();
  // Each round replaces one reference name throughout the value. The limit ends cycles: with a =
  // %(b)s and b = %(a)s the result still holds a reference after 99 rounds.
  for (int round = 0; round < 99; ++round) {
    auto open = value.find("%(");
    std::size_t close = std::string::npos;
    // The first "%(name)s" with a non-empty name free of ")".
    while (open != std::string::npos) {
      auto paren = value.find(')', open + 2);
      if (paren == std::string::npos) break;
      // Skips "%()s", whose name is empty, and "%(x)d", which lacks the "s"; the search then
      // resumes one character past the "%".
      if (paren > open + 2 && paren + 1 < value.size() && value[paren + 1] == 's') {
        close = paren + 2;
        break;
      }
      open = value.find("%(", open + 1);
    }
    if (close == std::string::npos) break;
    std::string ref = value.substr(open, close - open);
    // Drops "%(" and ")s", four characters in all: "%(dir)s" has length 7, leaving 3 for "dir".
    std::string_view name = std::string_view(ref).substr(2, ref.size() - 4);
    const Key* target = findKey(*s, name);
    // A key that refers to itself means the default section's key of that name, so path =
    // %(path)s/bin extends the default path.
    if (target == nullptr || target == self) target = findKey(defaults, name);
    // An unknown name ends the expansion, leaving it and any other remaining references as they
    // stand.
    if (target == nullptr) break;
    // Replace every occurrence, unless that makes the value too long: a few
    // mutual references double the value each round.
    std::size_t count = 0;
    for (auto at = value.find(ref); at != std::string::npos; at = value.find(ref, at + ref.size())) {
      ++count;
    }
    // The first comparison also keeps the unsigned subtraction in the second from wrapping when
    // the replacement is shorter than the reference.
    if (target->value.size() > ref.size() &&
        value.size() + count * (target->value.size() - ref.size()) > kMaxExpandedValue) {
      break;
    }
    std::string out;
    out.reserve(value.size() + count * target->value.size());
    std::size_t from = 0;
    // Copies into a new string, so inserted text is not searched again until the next round.
    for (auto at = value.find(ref); at != std::string::npos; at = value.find(ref, from)) {
      out.append(value, from, at - from);
      out += target->value;
      from = at + ref.size();
    }
    out.append(value, from);
    value = std::move(out);
  }
  return value;
}

// All checks run before sectionFor() and keyFor(), so a refused call adds no empty section or key.
// Replacing a value leaves the key's comments in place.
Status Document::set(std::string_view section, std::string_view key, std::string value) {
  if (!validSectionName(section)) {
    return fail(Error(fmt::format("invalid section name \"{}\"", section), &kSyntaxError));
  }
  if (!validKeyName(key)) {
    return fail(Error(fmt::format("invalid key name \"{}\"", key), &kSyntaxError));
  }
  if (!representable(value)) {
    return fail(Error(fmt::format("value of {} cannot be written: a line before its last holds "
                                  "\"\"\"",
                                  key),
                      &kSyntaxError));
  }
  keyFor(sectionFor(section), key).value = std::move(value);
  return {};
}

std::string Document::serialize() const {
  std::string out;
  bool first = true;
  for (const Section& s : sections_) {
    // Told by position, not by name. Without keys it is left out, and the blank line goes only
    // between sections that are printed.
    bool isDefault = &s == &sections_.front();
    if (isDefault && s.keys.empty()) continue;
    if (!first) out += '\n';
    first = false;
    for (const std::string& c : s.comments) out += c + '\n';
    if (!isDefault) out += fmt::format("[{}]\n", s.name);
    // Pads names so that the "=" signs line up: beside "long", the name "a" gets three extra
    // spaces. width is the maximum, so the subtraction below cannot wrap.
    std::size_t width = 0;
    for (const Key& k : s.keys) width = std::max(width, displayWidth(k.name));
    for (const Key& k : s.keys) {
      for (const std::string& c : k.comments) out += c + '\n';
      out += k.name;
      out.append(width - displayWidth(k.name), ' ');
      out += " = ";
      out += quoteValue(k.value);
      out += '\n';
    }
  }
  // parse() skips one byte order mark; a first key name that begins with one
  // keeps it only behind another.
  if (out.starts_with(kByteOrderMark)) out.insert(0, kByteOrderMark);
  return out;
}

Result<Document> parse(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  Document doc;
  // Built directly rather than through set(): the grammar already guarantees
  // valid names, and parsed values always fit the writer's quoting.
  std::vector<Section> sections(1);
  // An index rather than a pointer, because adding a section may move the others in memory.
  std::size_t current = 0;
  std::vector<std::string> pending;  // comment lines awaiting their section or key
  Lines lines(text);
  std::string_view raw;
  while (lines.next(raw)) {
    std::string_view line = trim(raw);
    // Blank lines do not clear pending, so a comment still belongs to the next section or key
    // after a gap.
    if (line.empty()) continue;
    if (line.front() == ';' || line.front() == '#') {
      pending.emplace_back(line);
      continue;
    }
    if (line.front() == '[') {
      auto close = line.find(']');
      if (close == std::string_view::npos) return syntaxError(lines.number(), "unclosed section");
      std::string_view name = trim(line.substr(1, close - 1));
      if (name.empty()) return syntaxError(lines.number(), "empty section name");
      // A repeated header reopens the earlier section, and its keys and comments are added there.
      // The search skips the first element, the default section, which no header can name.
      auto found = std::find_if(sections.begin() + 1, sections.end(),
                                [&](const Section& s) { return s.name == name; });
      if (found == sections.end()) {
        sections.push_back(Section{std::string(name), {}, {}});
        found = sections.end() - 1;
      }
      current = static_cast<std::size_t>(found - sections.begin());
      auto& comments = sections[current].comments;
      comments.insert(comments.end(), pending.begin(), pending.end());
      pending.clear();
      continue;
    }
    // The earlier of "=" and ":" divides the line: "a:b=c" is key "a" with value "b=c".
    auto delim = line.find_first_of("=:");
    if (delim == std::string_view::npos) {
      return syntaxError(lines.number(), "not a section, comment or key = value");
    }
    std::string_view name = trim(line.substr(0, delim));
    if (name.empty()) return syntaxError(lines.number(), "empty key name");
    // The value is read from the untrimmed line: a quoted value keeps its
    // trailing blanks.
    auto value = readValue(raw.substr(raw.find_first_of("=:") + 1), lines);
    if (!value) return std::unexpected(std::move(value.error()));
    // For a duplicate key the later value replaces the earlier one, while the comments of both are
    // kept.
    Key& key = keyFor(sections[current], name);
    key.value = std::move(*value);
    key.comments.insert(key.comments.end(), pending.begin(), pending.end());
    pending.clear();
  }
  doc.sections_ = std::move(sections);
  return doc;
}

Result<Document> loadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(posixError("open " + path, errno));
  std::string text;
  std::array<char, 8192> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(posixError("read " + path, err));
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse(text);
}

// Matches whole strings against the listed spellings without trimming or case folding, so "tRUE"
// gives nullopt.
std::optional<bool> parseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1",   "t",   "T",   "y",    "on",   "On",  "ON",
                                               "yes", "Yes", "YES", "true", "True", "TRUE"};
  static constexpr std::string_view kFalse[] = {"0",  "f",   "F",   "n",     "no",    "No",   "NO",
                                                "off", "Off", "OFF", "false", "False", "FALSE"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) return false;
  return std::nullopt;
}

std::optional<std::int64_t> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned base = 10;
  // A sign may precede the prefix: "-0x10" is -16. A bare leading zero means octal, so "010" is 8
  // and "08" is refused; a lone "0" stays decimal.
  if (s.size() >= 2 && s[0] == '0') {
    // Setting this bit turns an upper-case ASCII letter into lower case, so "0X" works like "0x".
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
  }
  // Accumulate the magnitude; the negative range reaches one further.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    // Tests before multiplying, so n * base + d cannot pass limit. For the positive limit
    // 9223372036854775807 and n = 922337203685477580, a last digit of 7 fits, while 8 lowers the
    // quotient by one and is refused.
    if (n > (limit - d) / base) return std::nullopt;
    n = n * base + d;
  }
  // 2^63 does not fit in int64_t, so that magnitude cannot be converted and negated like the
  // others.
  if (negative) return n == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

}  // namespace vormel::ini
