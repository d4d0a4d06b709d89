#include "http/url_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quenvar::http {
namespace {

using namespace std::string_literals;

struct textCase {
  std::string input;
  std::string expected;
};

TEST(CleanPath, ResolvesToTheCleanForm) {
  const textCase cases[] = {
      {"", "/"},
      {"a", "/a"},
      {"a/b/", "/a/b/"},
      {"/", "/"},
      {"//", "/"},
      {"//hello", "/hello"},
      {"/a//b///c", "/a/b/c"},
      {"/./a/.", "/a"},
      {"/a/./", "/a/"},
      {"/company/a/../b", "/company/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"..", "/"},
      {"/a/b/../../../c/", "/c/"},
      {"/a/../../b/./c/..", "/b"},
      {"/.../a..", "/.../a.."},       // only "." and ".." are special
      {"/.a/..b/", "/.a/..b/"},
      {"/hello/", "/hello/"},         // a trailing slash is kept, never added
      {"/a b/%", "/a b/%"},           // the path is already decoded: bytes are opaque
      {"/x\0y/../z"s, "/z"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.input), c.expected) << "input: " << c.input;
}

TEST(CleanPath, CleanFormIsAFixedPoint) {
  for (std::string p : {"/", "/a/", "/a/b", "/company/%20", "/.../"}) EXPECT_EQ(cleanPath(p), p);
}

TEST(EscapeUrlPath, KeepsTheUrlPathSetAndEscapesTheRestInUpperHex) {
  const textCase cases[] = {
      {"", ""},
      {"/hello", "/hello"},
      {"AZaz09", "AZaz09"},
      {"-_.~$&+,/:;=@", "-_.~$&+,/:;=@"},
      {" ", "%20"},
      {"?#%", "%3F%23%25"},
      {"!*'()[]", "%21%2A%27%28%29%5B%5D"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"/\xE4\xB8\xAD", "/%E4%B8%AD"},
      {"\0\x1F\x7F\xFF"s, "%00%1F%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeUrlPath(c.input), c.expected) << "input: " << c.input;
}

TEST(PercentDecode, ResolvesEscapesOnce) {
  const textCase cases[] = {
      {"", ""},
      {"/plain+text", "/plain+text"}, // "+" is no space in a path
      {"%20", " "},
      {"/a%2Fb", "/a/b"},
      {"%2f%2F", "//"},
      {"%E4%b8%aD", "\xE4\xB8\xAD"},
      {"%00x"s, "\0x"s},
      {"%252F", "%2F"},
      {"a%41", "aA"},
  };
  for (const auto& c : cases) {
    auto decoded = percentDecode(c.input);
    ASSERT_TRUE(decoded.has_value()) << "input: " << c.input;
    EXPECT_EQ(*decoded, c.expected) << "input: " << c.input;
  }
}

TEST(PercentDecode, RefusesMalformedEscapes) {
  for (const char* bad : {"%", "%2", "a%", "/x%4", "%G0", "%0G", "%%20", "% 20", "%-1"})
    EXPECT_EQ(percentDecode(bad), std::nullopt) << "input: " << bad;
}

TEST(PercentDecode, EscapingThenDecodingGivesTheBytesBack) {
  const std::string all = [] {
    std::string s;
    for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
    return s;
  }();
  EXPECT_EQ(percentDecode(escapeUrlPath(all)), all);
}

} // namespace
} // namespace quenvar::http
