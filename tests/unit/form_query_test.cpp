#include "api/form_query.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quenvar::api {
namespace {

using namespace std::string_literals;

struct queryCase {
  const char* what;
  std::string query;
  std::string expected; // value of "keyword"
};

const queryCase queryCases[] = {
    {"no query", "", ""},
    {"other names only", "q=1&keywords=2&Keyword=3", ""},
    {"first of two pairs", "keyword=a&keyword=b", "a"},
    {"plus is a space", "keyword=a+b", "a b"},
    {"escapes in either case", "keyword=%E7%A7%91%e6%8a%80", "科技"},
    {"escaped reserved characters", "keyword=a%2Bb%26c%3Dd%3B", "a+b&c=d;"},
    {"escaped NUL", "keyword=%00x", "\0x"s},
    {"value split at the first equals sign", "keyword=a=b", "a=b"},
    {"name decoded before comparing", "key%77ord=x", "x"},
    {"pair without equals sign has an empty value", "keyword&keyword=b", ""},
    {"empty value counts", "keyword=&keyword=b", ""},
    {"empty pairs ignored", "&&keyword=x&", "x"},
    {"bad escape in the value skips the pair", "keyword=%zz", ""},
    {"a later pair counts after a skipped one", "keyword=%zz&keyword=b", "b"},
    {"percent sign at the end", "keyword=%4&keyword=ok", "ok"},
    {"lone percent sign", "keyword=%", ""},
    {"second digit not hex", "keyword=%4z", ""},
    {"bad escape in the name skips the pair", "keyword%=a&keyword=b", "b"},
    {"bad escape elsewhere harmless", "%zz=1&keyword=x", "x"},
    {"semicolon skips the pair", "keyword=a;b", ""},
    {"semicolon is no separator", "x=1;keyword=z", ""},
    {"a later pair counts after a semicolon", "keyword=a;b&keyword=c", "c"},
    {"escaped semicolon is fine", "keyword=a%3Bb", "a;b"},
};

TEST(FirstFormValue, KeywordByTheTable) {
  for (const auto& c : queryCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(firstFormValue(c.query, "keyword"), c.expected);
  }
}

TEST(FirstFormValue, NameComparedAfterDecoding) {
  EXPECT_EQ(firstFormValue("key+word=1&key%20word=2", "key word"), "1");
  EXPECT_EQ(firstFormValue("a=1&b=2", "b"), "2");
}

} // namespace
} // namespace quenvar::api
