/*
 * Checks INI text through its whole course: it is parsed into a document, looked up raw or with
 * %(name)s references replaced, converted to booleans or integers, and written back. Parsing,
 * loading and setting return a result that may hold an error, so the tests assert success before
 * they use a parsed document. The writing tests rely on the parser as well, since written text
 * must read back as the same values.
 */
#include "base/ini.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace vormel::ini {
namespace {

// An empty want stands for a key without a value as well as for an absent key or section, because
// get returns an empty string in both cases.
struct ReadCase {
  const char* name;
  std::string text;
  const char* section;
  const char* key;
  std::string want;
};

TEST(IniParse, ReadsValues) {
  const std::vector<ReadCase> cases = {
      {"equals", "[a]\nk = v\n", "a", "k", "v"},
      {"colon", "[a]\nk: v\n", "a", "k", "v"},
      {"first delimiter ends key", "[a]\nk: x = y\n", "a", "k", "x = y"},
      {"blanks trimmed", "  [ a ]  \n\t k \t=\t v w \t\n", "a", "k", "v w"},
      {"no value", "[a]\nk =\n", "a", "k", ""},
      {"inline ;", "[a]\nk = abc;def\n", "a", "k", "abc"},
      {"inline #", "[a]\nk = abc # note\n", "a", "k", "abc"},
      {"double quotes keep comment chars", "[a]\nk = \"a;b#c\"\n", "a", "k", "a;b#c"},
      {"double quotes keep blanks", "[a]\nk = \"  x \"\n", "a", "k", "  x "},
      {"backquotes", "[a]\nk = `a;b \"c\"`\n", "a", "k", "a;b \"c\""},
      {"triple one line", "[a]\nk = \"\"\"say \"hi\" `x`\"\"\"\n", "a", "k", "say \"hi\" `x`"},
      {"triple lines", "[a]\nk = \"\"\"one\n[two]\n; three\"\"\"\nj = 2\n", "a", "k",
       "one\n[two]\n; three"},
      {"key after triple", "[a]\nk = \"\"\"one\ntwo\"\"\"\nj = 2\n", "a", "j", "2"},
      {"last quote closes", "[a]\nk = \"a\"b\"\n", "a", "k", "a\"b"},
      {"text after quote ignored", "[a]\nk = \"x\" ; note\n", "a", "k", "x"},
      {"empty quotes", "[a]\nk = \"\"\n", "a", "k", ""},
      {"default section", "k = top\n[a]\nk = inner\n", "", "k", "top"},
      {"section names case-sensitive", "[A]\nk = 1\n", "a", "k", ""},
      {"key names case-sensitive", "[a]\nK = 1\n", "a", "k", ""},
      {"missing section", "[a]\nk = 1\n", "b", "k", ""},
      {"later duplicate wins", "[a]\nk = 1\nk = 2\n", "a", "k", "2"},
      {"sections merge", "[a]\nk = 1\n[b]\n[a]\nj = 2\n", "a", "j", "2"},
      {"comment lines", "; c\n# d\n  ; e\n[a]\nk = 1\n", "a", "k", "1"},
      {"CRLF", "[a]\r\nk = v\r\nq = \"x \"\r\n", "a", "q", "x "},
      {"byte order mark", "\xEF\xBB\xBF[a]\nk = v\n", "a", "k", "v"},
      {"no final newline", "[a]\nk = v", "a", "k", "v"},
      {"section trailing comment", "[a] ; the a section\nk = v\n", "a", "k", "v"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_TRUE(doc.has_value()) << c.name << ": " << doc.error().message();
    EXPECT_EQ(doc->get(c.section, c.key), c.want) << c.name;
  }
}

TEST(IniParse, RejectsMalformedText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[a]\nk = 1\njust words\n", "line 3: not a section, comment or key = value"},
      {"[a\nk = 1\n", "line 1: unclosed section"},
      {"[ ]\n", "line 1: empty section name"},
      {"[a]\n = v\n", "line 2: empty key name"},
      {"[a]\nk = \"abc\n", "line 2: unterminated \" quote"},
      {"k = `abc\n", "line 1: unterminated ` quote"},
      {"[a]\n\nk = \"\"\"abc\nmore\n", "line 3: unterminated \"\"\" quote"},
  };
  for (const auto& [text, want] : cases) {
    auto doc = parse(text);
    ASSERT_FALSE(doc.has_value()) << text;
    EXPECT_EQ(doc.error().message(), want);
    EXPECT_TRUE(doc.error().is(kSyntaxError));
  }
}

// A reference is looked up in the value's own section first, then in the default section: in url,
// name gives inner, not default-name, while host comes from the top.
TEST(IniParse, ReplacesReferences) {
  auto doc = parse(
      "host = example.org\n"
      "name = default-name\n"
      "self = %(self)s!\n"
      "[s]\n"
      "name = inner\n"
      "url = https://%(host)s/%(name)s/%(name)s\n"
      "chain = %(url)s?x\n"
      "self = %(self)s\n"
      "unknown = %(nope)s and %(host)s\n"
      "loop = %(l1)s\n"
      "l1 = <%(l2)s>\n"
      "l2 = %(l1)s\n"
      "grow = %(g1)s\n"
      "g1 = %(g2)s%(g2)s\n"
      "g2 = %(g1)s%(g1)s\n"
      "bad = %()s %(host) %(host)x %(host)s\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(doc->get("s", "url"), "https://example.org/inner/inner");
  EXPECT_EQ(doc->get("s", "chain"), "https://example.org/inner/inner?x");
  // A key naming itself resolves in the default section instead.
  EXPECT_EQ(doc->get("s", "self"), std::string(99, '!').insert(0, "%(self)s"));
  // The first reference that resolves nowhere stops the replacement.
  EXPECT_EQ(doc->get("s", "unknown"), "%(nope)s and %(host)s");
  // An empty name, or a closing parenthesis without an s, makes no reference. Such text is kept
  // and, unlike %(nope)s, does not stop the search, so the last %(host)s is still replaced.
  EXPECT_EQ(doc->get("s", "bad"), "%()s %(host) %(host)x example.org");
  // 99 rounds at most: every second round wraps the value once more.
  std::string loop = doc->get("s", "loop");
  // Round 1 turns %(l1)s into <%(l2)s>, round 2 gives <%(l1)s>, and round 3 adds the next bracket.
  // The odd rounds from 1 to 99 make 50 brackets, followed by an unresolved reference.
  EXPECT_EQ(loop.substr(0, 51), std::string(50, '<') + "%");
  // Mutual references that double the value stop at the size limit.
  std::string grown = doc->get("s", "grow");
  EXPECT_LE(grown.size(), Document::kMaxExpandedValue);
  // The lower bound proves that the value really grew towards the limit; an upper bound alone
  // would also pass if nothing had been expanded.
  EXPECT_GT(grown.size(), Document::kMaxExpandedValue / 4);
  // Raw values keep their references.
  EXPECT_EQ(doc->raw("s", "url"), "https://%(host)s/%(name)s/%(name)s");
  EXPECT_EQ(doc->raw("s", "missing"), std::nullopt);
}

// Words may be in lower case, upper case or capitalised, but not in other mixes. Among single
// letters, T and F count while Y and N do not.
TEST(IniValues, Booleans) {
  for (const char* s : {"1", "t", "T", "y", "on", "On", "ON", "yes", "Yes", "YES", "true", "True",
                        "TRUE"}) {
    EXPECT_EQ(parseBool(s), true) << s;
  }
  for (const char* s : {"0", "f", "F", "n", "no", "No", "NO", "off", "Off", "OFF", "false",
                        "False", "FALSE"}) {
    EXPECT_EQ(parseBool(s), false) << s;
  }
  for (const char* s : {"", "Y", "N", "yEs", "oN", "tRUE", "2", "yes please", " true", "true "}) {
    EXPECT_EQ(parseBool(s), std::nullopt) << s;
  }
}

// The prefix picks the base: 0x1F90 is 4096 + 3840 + 144 = 8080, and a leading zero means octal,
// so 017 is 15 but 08 fails. The smallest value must parse although its magnitude does not fit as
// a positive number.
TEST(IniValues, Integers) {
  const std::vector<std::pair<const char*, std::optional<std::int64_t>>> cases = {
      {"8080", 8080},
      {"0x1F90", 8080},
      {"0X1f90", 8080},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"0", 0},
      {"-0", 0},
      {"+42", 42},
      {"-0x10", -16},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"08", std::nullopt},
      {"0b2", std::nullopt},
      {"0x", std::nullopt},
      {"0o", std::nullopt},
      {"0xg", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(parseInt(s), want) << s;
}

// A comment block stays with the section or key that follows it, even across a blank line, as the
// top comment does with [auth].
TEST(IniWrite, NormalisesLayoutAndKeepsComments) {
  auto doc = parse(
      "; top comment\n"
      "\n"
      "[auth]\n"
      "password=abc ; inline comments are dropped\n"
      "# about the port\n"
      "[network]\n"
      "; the listen port\n"
      "port=8080\n"
      "rtc_port : 8081\n"
      "\n"
      "\n"
      "zz = last\n"
      "[empty]\n"
      "; trailing comments belong to nothing\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // The default section has no header, so its keys must be written before the first section or
  // they would be read as part of it.
  ASSERT_TRUE(doc->set("", "top", "t").has_value());
  ASSERT_TRUE(doc->set("network", "p", "x;y").has_value());
  ASSERT_TRUE(doc->set("new", "k", " padded").has_value());
  // Equals signs line up within one section only: rtc_port has 8 characters, so port gets 4 extra
  // blanks and p gets 7, while k in [new] gets none.
  EXPECT_EQ(doc->serialize(),
            "top = t\n"
            "\n"
            "; top comment\n"
            "[auth]\n"
            "password = abc\n"
            "\n"
            "# about the port\n"
            "[network]\n"
            "; the listen port\n"
            "port     = 8080\n"
            "rtc_port = 8081\n"
            "zz       = last\n"
            "p        = `x;y`\n"
            "\n"
            "[empty]\n"
            "\n"
            "[new]\n"
            "k = \" padded\"\n");
}

// A line break or backquote calls for triple quotes, a comment character for backquotes, and outer
// blanks for double quotes. The last case needs backquotes, as double quotes would make the line
// start like a triple-quoted value.
TEST(IniWrite, QuotesAsDocumented) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "k = plain\n"},
      {"", "k = \n"},
      {"two\nlines", "k = \"\"\"two\nlines\"\"\"\n"},
      {"back`quote", "k = \"\"\"back`quote\"\"\"\n"},
      {"semi;colon", "k = `semi;colon`\n"},
      {"hash#", "k = `hash#`\n"},
      {" lead", "k = \" lead\"\n"},
      {"trail\t", "k = \"trail\t\"\n"},
      {"\"quoted\"", "k = `\"quoted\"`\n"},
      {"\"\"x ", "k = `\"\"x `\n"},
  };
  for (const auto& [value, want] : cases) {
    Document doc;
    ASSERT_TRUE(doc.set("", "k", value).has_value());
    EXPECT_EQ(doc.serialize(), want);
  }
}

TEST(IniWrite, EveryValueReadsBackUnchanged) {
  const std::vector<std::string> values = {
      "", " ", "  ", "\t", "a b", " lead", "trail ", "a;b", "a#b", ";", "#", "; only",
      "`", "``", "a`b", "`x", "x`", "line\nbreak", "\n", "\n\n", "ends\n", "\nstarts",
      "\"", "\"\"", "\"\"\"", "\"\"\"\"", "\"quoted\"", "\"open", "close\"", "a\"\"\"b",
      "\"\"x ", "\"\" ", " \"\" ", "x\"\"\"", "`\"", "a\r\nb", "\r", "x\r", "cr\rin",
      "tab\there", "%(x)s", "[section]", "key = v", "k: v", "x\n\"\"\"",
      "a\n\"\"\"b\"\"\"", "é ü 日本", std::string("nul\0byte", 8), "\v\f", "\\", "ends\\",
      "'single'", "=", ":", "\n`\n", "` ; #", "  \"  "};
  for (const std::string& v : values) {
    Document doc;
    ASSERT_TRUE(doc.set("s", "k", v).has_value()) << v;
    ASSERT_TRUE(doc.set("", "d", v).has_value()) << v;
    // A following key reveals a value whose closing quote is misread, since the reader would then
    // swallow this line or fail on it.
    ASSERT_TRUE(doc.set("s", "next", "after").has_value());
    std::string text = doc.serialize();
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text << "\n" << back.error().message();
    EXPECT_EQ(back->raw("s", "k"), v) << text;
    EXPECT_EQ(back->raw("", "d"), v) << text;
    EXPECT_EQ(back->raw("s", "next"), "after") << text;
    EXPECT_EQ(back->serialize(), text);
  }
}

// A name is refused if it would read back differently: ] ends a header, = or : ends a key, outer
// blanks are trimmed, and a leading [, ; or # makes the line a header or comment.
TEST(IniWrite, RejectsWhatTheSyntaxCannotHold) {
  Document doc;
  for (const char* section : {"a]", " a", "a ", "a\nb"}) {
    EXPECT_FALSE(doc.set(section, "k", "v").has_value()) << section;
  }
  for (const char* key : {"", "a=b", "a:b", " a", "a\t", "[a", ";a", "#a", "a\nb"}) {
    EXPECT_FALSE(doc.set("s", key, "v").has_value()) << key;
  }
  // Only the last line of a multi-line value may hold the closing quote's
  // characters.
  EXPECT_FALSE(doc.set("s", "k", "a\"\"\"b\nc").has_value());
  EXPECT_FALSE(doc.set("s", "k", "a\nb\"\"\"\nc").has_value());
  EXPECT_EQ(doc.serialize(), "");
  // The one section left is the default one. Had a refused call created s, the text above would
  // contain its header, as empty sections are written too.
  EXPECT_EQ(doc.sections().size(), 1u);
}

TEST(IniWrite, KeepsAByteOrderMarkThatStartsTheFirstKey) {
  // The reader skips one mark at the start, so the writer puts another first.
  auto doc = parse("\xEF\xBB\xBF\xEF\xBB\xBFk = v\n");
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->raw("", "\xEF\xBB\xBFk"), "v");
  auto back = parse(doc->serialize());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->raw("", "\xEF\xBB\xBFk"), "v");
}

TEST(IniLoad, MissingFileIsPosixNotFound) {
  auto doc = loadFile("/nonexistent-dir/vormel.ini");
  ASSERT_FALSE(doc.has_value());
  const Error* posix = doc.error().find(kPosixError);
  // find gives a null pointer when the error holds none of that kind, so the test must stop here
  // before the next line dereferences it.
  ASSERT_NE(posix, nullptr);
  EXPECT_EQ(posix->code(), ENOENT);
  EXPECT_EQ(doc.error().message(),
            "open /nonexistent-dir/vormel.ini: No such file or directory");
}

}  // namespace
}  // namespace vormel::ini
