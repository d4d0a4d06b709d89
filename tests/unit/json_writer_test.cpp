#include "api/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace quenvar::api {
namespace {

std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

struct escapeCase {
  const char* what;
  std::string input;
  std::string expected; // without the surrounding quotes
};

// Adjacent literals keep a hex escape from swallowing the letters after it.
const escapeCase escapeCases[] = {
    {"empty", "", ""},
    {"plain ASCII, slash and DEL kept", "a/b~\x7F", "a/b~\x7F"},
    {"quote and backslash", "say \"hi\" \\o/", R"(say \"hi\" \\o/)"},
    {"line feed, carriage return, tab", "a\nb\rc\td", R"(a\nb\rc\td)"},
    {"other control bytes as lower-case hex", std::string("\x00\x01\x08\x0C\x1B\x1F", 6),
     R"(\u0000\u0001\u0008\u000c\u001b\u001f)"},
    {"HTML-sensitive characters", "<a href=x&y>", R"(\u003ca href=x\u0026y\u003e)"},
    {"line and paragraph separators", "a\u2028b\u2029c", R"(a\u2028b\u2029c)"},
    {"neighbours of the separators kept", "\u2027\u202A", "\u2027\u202A"},
    {"Chinese kept as UTF-8", "外部服务请求失败", "外部服务请求失败"},
    {"2-byte, 4-byte and highest code points kept", "\u00E9\U0001F600\U0010FFFF", "\u00E9\U0001F600\U0010FFFF"},
    {"encoded U+FFFD kept", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
    {"last code point before the surrogates kept", "\xED\x9F\xBF", "\xED\x9F\xBF"},
    {"lone continuation byte", "a\x80" "b", R"(a\ufffdb)"},
    {"invalid lead bytes", "\xC1\xF5\xFF", R"(\ufffd\ufffd\ufffd)"},
    {"truncated sequence before ASCII", "\xE4\xB8" "a", R"(\ufffd\ufffda)"},
    {"truncated sequence at the end", "ok\xF0\x9F\x98", R"(ok\ufffd\ufffd\ufffd)"},
    {"truncated sequence before a valid one", "\xE4" "外", R"(\ufffd外)"},
    {"overlong two-byte slash", "\xC0\xAF", R"(\ufffd\ufffd)"},
    {"overlong three-byte form", "\xE0\x80\xAF", R"(\ufffd\ufffd\ufffd)"},
    {"overlong four-byte form", "\xF0\x8F\xBF\xBF", R"(\ufffd\ufffd\ufffd\ufffd)"},
    {"encoded surrogate", "\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
    {"escapes at both ends of plain runs", "\"mid\u00E9dle\n", R"(\"mid)" "\u00E9" R"(dle\n)"},
};

TEST(JsonString, EscapesByTheTable) {
  for (const auto& c : escapeCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(jsonString(c.input), "\"" + c.expected + "\"");
  }
}

TEST(JsonString, SequenceCutByTheEndOfTheViewIsInvalid) {
  const std::string_view cut = std::string_view("\xE4\xB8\xAD").substr(0, 2); // "中" less its last byte
  EXPECT_EQ(jsonString(cut), R"("\ufffd\ufffd")");
}

TEST(JsonString, AppendsToWhatIsThere) {
  std::string out = "[";
  appendJsonString(out, "<");
  EXPECT_EQ(out, R"(["\u003c")");
}

TEST(JsonInt, WritesPlainDecimal) {
  const struct {
    std::int64_t value;
    const char* expected;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {-1, "-1"},
      {502, "502"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonInt(out, c.value);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(JsonObject, RecordKeepsDeclarationOrderAndEmptyTexts) {
  const std::string text = jsonObjectWriter().member("code", 0).member("msg", "").member("data", "").text();
  EXPECT_EQ(text, R"({"code":0,"msg":"","data":""})");
}

TEST(JsonObject, EmptyObject) { EXPECT_EQ(jsonObjectWriter().text(), "{}"); }

TEST(JsonObject, EscapesNamesAndValues) {
  const std::string text = jsonObjectWriter().member("a<b", "x&y").member("n", -5).text();
  EXPECT_EQ(text, R"({"a\u003cb":"x\u0026y","n":-5})");
}

TEST(JsonMap, SortsNamesByUnsignedBytes) {
  // "é" (0xC3 0xA9) and "中" (0xE4 ...) sort after every ASCII name; a
  // signed comparison would put them first.
  const std::string text =
      jsonMapText({{"\u00E9", "4"}, {"b", "3"}, {"Z", "0"}, {"a", "1"}, {"\u4E2D", "5"}, {"ab", "2"}});
  EXPECT_EQ(text, R"({"Z":"0","a":"1","ab":"2","b":"3","é":"4","中":"5"})");
}

TEST(JsonMap, ErrorBodyPutsCodeFirst) {
  EXPECT_EQ(jsonMapText({{"message", "外部服务请求失败"}, {"code", 502}}), R"({"code":502,"message":"外部服务请求失败"})");
}

TEST(JsonMap, LaterMemberOfTheSameNameCounts) {
  EXPECT_EQ(jsonMapText({{"k", 1}, {"a", "x"}, {"k", 2}}), R"({"a":"x","k":2})");
}

TEST(JsonForms, StreamFormAddsOneLineFeedOneShotNone) {
  const std::string oneShot = jsonMapText({{"keyword", "a&b"}, {"html", "<p>\n</p>"}});
  EXPECT_EQ(oneShot, R"({"html":"\u003cp\u003e\n\u003c/p\u003e","keyword":"a\u0026b"})");
  EXPECT_EQ(streamForm(oneShot), oneShot + "\n");
  EXPECT_EQ(jsonMapText({{"message", "Hello, World!"}}), R"({"message":"Hello, World!"})");
}

} // namespace
} // namespace quenvar::api
