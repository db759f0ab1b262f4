// Tolerant decoding of control messages: text that is not valid UTF-8 or
// carries lone surrogate escapes decodes with U+FFFD instead of dropping the
// message.
#include <gtest/gtest.h>

#include <string>

#include "base/json_fields.h"

namespace vormel {
namespace {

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
    ASSERT_TRUE(obj) << c.name;
    EXPECT_EQ((*obj)["type"], "text") << c.name;
    EXPECT_EQ((*obj)["text"].get<std::string>(), c.text) << c.name;
  }
}

TEST(ParseObject, BrokenJSONStaysRefused) {
  for (const std::string payload : {std::string("{\"type\":\"text\",\"text\":\"a\x80"), std::string("[1,2]"),
                                    std::string("{\"type\":\"text\" \x80}"), std::string("")}) {
    EXPECT_FALSE(parseObject(payload)) << payload;
  }
}

}  // namespace
}  // namespace vormel
