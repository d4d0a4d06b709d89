// When the envelope reader decodes: once the first value may be whole.
#include "api/first_value_scanner.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quenvar::api {
namespace {

struct scanCase {
  std::string body;
  std::size_t wholeAt; // bytes after which the scanner says "may be whole"; npos: never
};

const scanCase scanCases[] = {
    {R"({"code":200})", 12},
    {R"(  {"msg":"}{\"}"} trailing)", 17},
    {R"({"data":{"a":[1,{"b":2}]},"code":1})", 35},
    {"null", 4},
    {" \n nullx", 7},
    {"[1,2]", 5},
    {"\"text\"", 1}, // not an object: decided on its first byte
    {"42", 1},
    {R"({"code":2)", std::string::npos},
    {R"({"msg":"\\"})", 12},
    {"", std::string::npos},
};

// Fed one byte at a time, the answer turns true exactly after the value's
// last byte, and stays true.
TEST(firstValueScanner, saysWholeRightAfterTheLastByteOfTheFirstValue) {
  for (const auto& c : scanCases) {
    SCOPED_TRACE(c.body);
    firstValueScanner scanner;
    std::size_t wholeAt = std::string::npos;
    for (std::size_t i = 0; i < c.body.size(); ++i) {
      if (scanner.feed(c.body.substr(i, 1)) && wholeAt == std::string::npos) wholeAt = i + 1;
    }
    EXPECT_EQ(wholeAt, c.wholeAt);
    firstValueScanner whole;
    EXPECT_EQ(whole.feed(c.body), c.wholeAt != std::string::npos);
  }
}

} // namespace
} // namespace quenvar::api
