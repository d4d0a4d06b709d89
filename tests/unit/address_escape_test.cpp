/*
 * Checks how text is percent-escaped for a query and for a path segment, first on the two escape
 * functions alone, then inside the search and detail addresses built from them. The tables hold
 * exact expected strings, so a change in which bytes are escaped, or in the case of the hex
 * digits, shows up as a failure.
 */
#include "api/address_escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quenvar::api {
namespace {

using namespace std::string_literals;

struct escapeCase {
  std::string input;
  std::string query;   // queryEscape
  std::string segment; // pathSegmentEscape
};

// Only a space tells the two forms apart: "+" in a query, "%20" in a segment. The s suffix on the
// control-byte row keeps its leading NUL, where a plain literal would end.
const escapeCase escapeCases[] = {
    {"", "", ""},
    {"x~y_z.1-2", "x~y_z.1-2", "x~y_z.1-2"},
    {"AZaz09", "AZaz09", "AZaz09"},
    {"a b&c", "a+b%26c", "a%20b%26c"},
    {"Q&A/1?", "Q%26A%2F1%3F", "Q%26A%2F1%3F"},
    {"科技", "%E7%A7%91%E6%8A%80", "%E7%A7%91%E6%8A%80"},
    {"a;b#c", "a%3Bb%23c", "a%3Bb%23c"},
    // Characters a path would otherwise allow are escaped too.
    {"$&+,:=@!*'()", "%24%26%2B%2C%3A%3D%40%21%2A%27%28%29", "%24%26%2B%2C%3A%3D%40%21%2A%27%28%29"},
    {"%2F", "%252F", "%252F"},
    {"\x00\x1F\x7F\x80\xFF"s, "%00%1F%7F%80%FF", "%00%1F%7F%80%FF"},
    {"+", "%2B", "%2B"},
};

TEST(AddressEscape, QueryAndSegmentByTheTable) {
  for (const auto& c : escapeCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(queryEscape(c.input), c.query);
    EXPECT_EQ(pathSegmentEscape(c.input), c.segment);
  }
}

// Ends in a slash; the expected addresses continue straight after it.
constexpr std::string_view base = "https://up.example/api/";

TEST(EnvelopeAddress, SearchPutsTheEscapedKeywordLast) {
  const struct {
    std::string keyword;
    std::string expected;
  } cases[] = {
      {"a b&c", "https://up.example/api/search?keyword=a+b%26c"},
      {"科技", "https://up.example/api/search?keyword=%E7%A7%91%E6%8A%80"},
      {"Q&A/1?", "https://up.example/api/search?keyword=Q%26A%2F1%3F"},
      {"x~y_z.1-2", "https://up.example/api/search?keyword=x~y_z.1-2"},
      {"", "https://up.example/api/search?keyword="},
  };
  for (const auto& c : cases) EXPECT_EQ(searchEnvelopeAddress(base, c.keyword), c.expected);
}

// The slash in "../x" becomes %2F, so the id cannot add a path level; its dots stay as they are.
TEST(EnvelopeAddress, DetailKeepsTheIdInOneSegment) {
  const struct {
    std::string id;
    std::string expected;
  } cases[] = {
      {"a b", "https://up.example/api/detail/a%20b"},
      {"91;x", "https://up.example/api/detail/91%3Bx"},
      {"a?b#c", "https://up.example/api/detail/a%3Fb%23c"},
      {"../x", "https://up.example/api/detail/..%2Fx"},
      {"913100007178", "https://up.example/api/detail/913100007178"},
  };
  for (const auto& c : cases) EXPECT_EQ(detailEnvelopeAddress(base, c.id), c.expected);
}

} // namespace
} // namespace quenvar::api
