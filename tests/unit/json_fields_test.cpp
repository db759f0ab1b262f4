// Tolerant decoding of control messages: text that is not valid UTF-8 or
// carries lone surrogate escapes decodes with U+FFFD instead of dropping the
// message.
#include <gtest/gtest.h>

#include <string>

#include "base/json_fields.h"

namespace vormel {
namespace {

// Replacement goes byte by byte, not by sequence: ED A0 80, a surrogate encoded in three bytes,
// becomes three U+FFFD, and ED 95, cut short by the closing quote, becomes two.
TEST(ParseObject, BadTextBecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string payload;
    std::string text;  // the decoded "text"
  };
  const Case cases[] = {
      {"valid text is unchanged", R"({"type":"text","text":"한글 ok"})", "한글 ok"},
      {"a stray continuation byte", "{\"type\":\"text\",\"text\":\"a\x80z\"}", "a" + fffd + "z"},
      {"a truncated sequence", "{\"type\":\"text\",\"text\":\"a\xED\x95\"}", "a" + fffd + fffd},
      {"an encoded surrogate", "{\"type\":\"text\",\"text\":\"\xED\xA0\x80\"}", fffd + fffd + fffd},
      {"an overlong form", "{\"type\":\"text\",\"text\":\"\xC0\xAF\"}", fffd + fffd},
      {"a lone high surrogate escape", R"({"type":"text","text":"x\ud83dy"})", "x" + fffd + "y"},
      {"a lone low surrogate escape", R"({"type":"text","text":"\ude00"})", fffd},
      {"a pair stays one character", R"({"type":"text","text":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {"a high surrogate before another escape", R"({"type":"text","text":"\ud83d\n"})", fffd + "\n"},
      {"an escaped backslash is not an escape", R"({"type":"text","text":"\\ud83d"})", "\\ud83d"},
  };
  for (const auto& c : cases) {
    auto obj = parseObject(c.payload);
    // Fatal, because the next lines dereference the result.
    ASSERT_TRUE(obj) << c.name;
    EXPECT_EQ((*obj)["type"], "text") << c.name;
    EXPECT_EQ((*obj)["text"].get<std::string>(), c.text) << c.name;
  }
}

TEST(ParseObject, BrokenJSONStaysRefused) {
  // Repair is limited to text inside strings. The first payload ends before its closing quote, the
  // second is valid JSON but an array, the third has its bad byte between tokens, and the last is
  // empty.
  for (const std::string payload : {std::string("{\"type\":\"text\",\"text\":\"a\x80"), std::string("[1,2]"),
                                    std::string("{\"type\":\"text\" \x80}"), std::string("")}) {
    EXPECT_FALSE(parseObject(payload)) << payload;
  }
}

// Integer fields: JSON integers when in range, other numbers only when whole
// and in range; a value that does not fit leaves the field and fails.
TEST(FieldReader, IntegerRule) {
  struct Case {
    const char* json;
    bool ok32, ok64, okU32;
    int64_t want;  // when it fits int64
  } cases[] = {
      {"7", true, true, true, 7},
      {"-7", true, true, false, -7},
      {"2.0", true, true, true, 2},
      {"1e3", true, true, true, 1000},
      {"-0.0", true, true, true, 0},
      {"1.5", false, false, false, 0},
      {"2147483648", false, true, true, 2147483648},
      {"4294967296", false, true, false, 4294967296},
      {"9223372036854775807", false, true, false, INT64_MAX},
      {"-9223372036854775808", false, true, false, INT64_MIN},
      {"9223372036854775808", false, false, false, 0},
      {"18446744073709551615", false, false, false, 0},
      {"9.223372036854775807e18", false, false, false, 0},  // 2^63 as a double
      {"-9.223372036854775808e18", false, true, false, INT64_MIN},
      {"1e300", false, false, false, 0},
      {"\"5\"", false, false, false, 0},
      {"true", false, false, false, 0},
  };
  for (const auto& c : cases) {
    // The literal is spliced in unquoted, so the JSON parser picks the number's type: 7 arrives as
    // an integer, 2.0 and 1e3 as doubles.
    auto obj = nlohmann::json::parse(std::string(R"({"n":)") + c.json + "}");
    // Starting values that no row expects, so an untouched field can be told from one set to 0.
    int32_t i32 = -99;
    int64_t i64 = -99;
    uint32_t u32 = 99;
    // One reader per width, since a failed get turns ok() false for the reader as a whole.
    FieldReader r32(obj), r64(obj), ru32(obj);
    // "N" has to find the key "n": names match without regard to case.
    r32.get("N", i32);
    r64.get("n", i64);
    ru32.get("n", u32);
    EXPECT_EQ(r32.ok(), c.ok32) << c.json;
    EXPECT_EQ(r64.ok(), c.ok64) << c.json;
    EXPECT_EQ(ru32.ok(), c.okU32) << c.json;
    // 2147483648 is one more than INT32_MAX, so i32 keeps -99 while i64 and u32 take the value.
    EXPECT_EQ(i32, c.ok32 ? c.want : -99) << c.json;
    EXPECT_EQ(i64, c.ok64 ? c.want : -99) << c.json;
    EXPECT_EQ(u32, c.okU32 ? static_cast<uint32_t>(c.want) : 99u) << c.json;
  }
  // 2^64-1, refused for int64_t above, fits the unsigned type.
  EXPECT_EQ(FieldReader::integer<uint64_t>(nlohmann::json::parse("18446744073709551615")), UINT64_MAX);
}

TEST(FieldReader, MissingNullAndNonObjects) {
  auto obj = nlohmann::json::parse(R"({"a":null,"Name":"x","name":"exact","list":["p",3]})");
  FieldReader r(obj);
  int a = 4;
  std::string name, absent = "kept";
  // Null counts as missing: a keeps its 4 and the reader stays ok.
  r.get("a", a);
  // Both "Name" and "name" would match, and the exact spelling wins. nlohmann::json keeps keys
  // sorted, so "Name" comes first and taking the first match would give "x".
  r.get("name", name);
  r.get("absent", absent);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(a, 4);
  EXPECT_EQ(name, "exact");
  EXPECT_EQ(absent, "kept");
  std::vector<std::string> list;
  // The 3 is not a string. It fails the reader but still leaves an empty element, so the list
  // keeps its length of two.
  r.get("LIST", list);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(list, (std::vector<std::string>{"p", ""}));
  for (const char* notObject : {"[1]", "3", "null", "\"s\""}) {
    EXPECT_FALSE(FieldReader(nlohmann::json::parse(notObject)).ok()) << notObject;
  }
}

TEST(ParseExactObject, BadTextIsRefusedNotRepaired) {
  // The same bytes pass parseObject on the next line, which would hand back a path containing
  // U+FFFD, that is, a different path.
  EXPECT_FALSE(parseExactObject("{\"path\":\"a\x80\"}"));
  EXPECT_TRUE(parseObject("{\"path\":\"a\x80\"}"));
  EXPECT_FALSE(parseExactObject("[1]"));
  auto ok = parseExactObject(R"({"path":"a"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["path"], "a");
}

}  // namespace
}  // namespace vormel
