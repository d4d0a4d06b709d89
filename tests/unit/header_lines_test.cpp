#include "api/upstream/wire/header_lines.hpp"

#include <gtest/gtest.h>

namespace quenvar::api {
namespace {

TEST(HeaderLines, FieldsInArrivalOrderWithoutTheStatusLine) {
  const auto fields = parseHeaderLines("HTTP/1.1 302 Found\r\n"
                                       "Location:  /next?a=b:c \r\n"
                                       "Set-Cookie: a=1\r\n"
                                       "set-cookie: b=2\r\n"
                                       "X-Empty:\r\n"
                                       "no colon here\r\n"
                                       ": nameless\r\n"
                                       "Bare-LF: yes\n"
                                       "\r\n\r\n");
  const headerFields expected = {
      {"Location", "/next?a=b:c"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"X-Empty", ""}, {"Bare-LF", "yes"}};
  EXPECT_EQ(fields, expected);
}

TEST(HeaderLines, LookupIgnoresCaseAndTakesTheFirst) {
  headerFields fields = {{"Content-Encoding", "gzip"}, {"content-length", "12"}, {"CONTENT-ENCODING", "br"}};
  EXPECT_EQ(findHeader(fields, "content-encoding"), "gzip");
  EXPECT_EQ(findHeader(fields, "Location"), std::nullopt);
  removeHeader(fields, "Content-Encoding");
  EXPECT_EQ(fields, (headerFields{{"content-length", "12"}}));
}

} // namespace
} // namespace quenvar::api
