// Event texts and system messages cross between UTF-8 and UTF-16.
#include "service/utf16.hpp"

#include <gtest/gtest.h>

namespace quenvar::service {
namespace {

TEST(utf16, convertsBothWaysAndReplacesWhatIsMalformed) {
  struct row {
    std::string utf8;
    std::u16string utf16;
  };
  const row both[] = {
      {"", u""},
      {"Quenvar", u"Quenvar"},
      {"服务启动失败: winapi error #5", u"服务启动失败: winapi error #5"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"}, // beyond the BMP: a surrogate pair
      {"\xC3\xA9\xEF\xBF\xBF", u"\u00E9\uFFFF"},
  };
  for (const auto& r : both) {
    SCOPED_TRACE(r.utf8);
    EXPECT_EQ(toUtf16(r.utf8), r.utf16);
    EXPECT_EQ(toUtf8(r.utf16), r.utf8);
  }

  const row malformedUtf8[] = {
      {"a\xFFz", u"a\uFFFDz"},
      {"\xE6\xAD", u"\uFFFD\uFFFD"},         // cut short
      {"\xC0\x80", u"\uFFFD\uFFFD"},         // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"}, // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // beyond U+10FFFF
  };
  for (const auto& r : malformedUtf8) {
    SCOPED_TRACE(r.utf8);
    EXPECT_EQ(toUtf16(r.utf8), r.utf16);
  }

  EXPECT_EQ(toUtf8(u"a\xD800z"), "a\xEF\xBF\xBDz");         // a lone high surrogate
  EXPECT_EQ(toUtf8(u"\xDE00\xD83D"), "\xEF\xBF\xBD\xEF\xBF\xBD"); // a pair in the wrong order
}

} // namespace
} // namespace quenvar::service
