// The INI reader and writer behind vormel.ini.
//
// Syntax read:
//   [name]            starts a section (text after the closing "]" is ignored)
//   key = value       or "key: value"; the first "=" or ":" ends the key
//   ; text / # text   comment lines
// Names and bare values are trimmed of blanks (space, tab, CR, LF, VT, FF).
// A bare value ends at the first ";" or "#" (inline comment). A value that
// begins with `"""`, "`" or `"` runs, without its quotes, to the last matching
// quote of its line; only a triple-quoted value may continue over further
// lines, up to the first line that holds `"""`. Text after a closing quote is
// ignored. Names are case-sensitive; keys before the first section header
// belong to the unnamed default section. A repeated section is merged into the
// first one; a repeated key keeps its first position and takes the last value.
// A UTF-8 byte order mark at the start is skipped.
//
// Errors (Result values): a line that is neither section, comment nor
// "key = value", a section header without "]" or with an empty name, an empty
// key name, a quote without its closing quote.
//
// Writing keeps sections, keys and the comment lines that precede each in
// their order, and normalises the layout (see Document::serialize). Every value
// a Document can hold is written so that it parses back unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vormel::ini {

struct Key {
  std::string name;
  std::string value;                  // raw: quotes removed, references kept
  std::vector<std::string> comments;  // whole comment lines ("; ..."), in order
};

struct Section {
  std::string name;  // "" for the default section
  std::vector<std::string> comments;
  std::vector<Key> keys;  // in file order, names unique
};

// Parse errors carry this tag.
inline constexpr ErrorTag kSyntaxError{"ini syntax"};

class Document;

// Parses a whole file's text; a syntax error carries kSyntaxError and the
// line number ("line 3: unterminated \" quote").
Result<Document> parse(std::string_view text);

// A parsed file. Not thread-safe; each reader parses its own copy.
class Document {
 public:
  Document();  // just the empty default section

  // Sections in file order; sections()[0] is always the default section.
  const std::vector<Section>& sections() const { return sections_; }
  const Section* section(std::string_view name) const;

  // The stored value, without reference replacement; nullopt when absent.
  std::optional<std::string> raw(std::string_view section, std::string_view key) const;

  // The value with %(name)s references replaced: each round replaces every
  // occurrence of the first reference by the raw value of `name` in the same
  // section (the key itself excluded) or else in the default section; rounds
  // stop at 99, at a reference that resolves nowhere, or before the value
  // would outgrow kMaxExpandedValue. "" when the section or key is absent.
  std::string get(std::string_view section, std::string_view key) const;
  static constexpr std::size_t kMaxExpandedValue = 1 << 20;

  // Sets a value, creating the section (at the end) and key as needed.
  // Fails, changing nothing, for names or values the syntax cannot hold: a
  // section name that is empty-but-not-default, holds "]" or a line break or
  // has outer blanks; a key name that is empty, holds "=", ":" or a line
  // break, has outer blanks or begins with "[", ";" or "#"; a value with a
  // line break whose lines other than the last contain `"""`.
  Status set(std::string_view section, std::string_view key, std::string value);

  // The file text: the default section's keys first (no header), then every
  // section as its comment lines, "[name]" and its keys, with one blank line
  // between sections. A key is its comment lines then "key = value", the keys
  // of a section padded so that their "=" signs line up. Values containing a
  // line break or "`" go in `"""`; else values containing ";" or "#" go in
  // "`"; else values with outer blanks go in `"`; else they stay bare. Values
  // that would otherwise misread (beginning with a quote character) go in "`".
  std::string serialize() const;

 private:
  friend Result<Document> parse(std::string_view text);
  Section& sectionFor(std::string_view name);
  std::vector<Section> sections_;
};

// Reads and parses a file. A failure to read is a posixError ("open <path>:
// ...", code ENOENT for a missing file); a parse error is returned as parse()
// gives it.
Result<Document> loadFile(const std::string& path);

// "1", "t", "T", "y", "on", "On", "ON", "yes", "Yes", "YES", "true", "True",
// "TRUE" are true; "0", "f", "F", "n", "no", "No", "NO", "off", "Off", "OFF",
// "false", "False", "FALSE" are false; anything else is nullopt.
std::optional<bool> parseBool(std::string_view s);

// A signed 64-bit integer: optional "+" or "-", then decimal digits, or "0x"
// hexadecimal, "0o" or a leading "0" octal, "0b" binary (prefix letters in
// either case). No blanks, no overflow; nullopt otherwise.
std::optional<std::int64_t> parseInt(std::string_view s);

}  // namespace vormel::ini
