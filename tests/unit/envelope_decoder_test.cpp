#include "api/envelope_decoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quenvar::api {
namespace {

using namespace std::string_literals;

struct decodedCase {
  const char* what;
  std::string body;
  upstreamResult expected;
};

const decodedCase decodedCases[] = {
    {"all three members", R"({"code":200,"msg":"ok","data":"https://x.example/p"})", {200, "ok", "https://x.example/p"}},
    {"null", "null", {}},
    {"empty object", "{}", {}},
    {"white space around every token", " \t\r\n{ \"code\" :\n7 , \"msg\"\t:\r\"m\" }", {7, "m", ""}},
    {"bytes after the object ignored", R"({"code":1} <html>)", {1, "", ""}},
    {"second value ignored", R"({"code":1}{"code":2})", {1, "", ""}},
    {"bytes after null ignored", "null,x", {}},
    {"unknown member only", R"({"code":200,"other":"x"})", {200, "", ""}},
    {"nested unknown members skipped",
     R"({"a":{"b":[1,-2.5e+3,{"c":null}],"d":{}},"e":[],"f":true,"g":false,"h":0,"data":"d"})",
     {0, "", "d"}},
    {"names matched without regard to case", R"({"CODE":3,"Msg":"m","dAtA":"d"})", {3, "m", "d"}},
    {"name with escapes", R"({"\u0063ode":5,"m\u0053g":"x"})", {5, "x", ""}},
    {"near names are other members", R"({"codes":1,"msg ":"x","dat":"y"})", {}},
    {"later duplicate wins", R"({"code":1,"msg":"a","CODE":2,"msg":"b"})", {2, "b", ""}},
    {"null member leaves the field", R"({"code":5,"msg":"m","code":null,"msg":null,"data":null})", {5, "m", ""}},
    {"negative zero", R"({"code":-0})", {0, "", ""}},
    {"negative code", R"({"code":-404})", {-404, "", ""}},
    {"largest code", R"({"code":9223372036854775807})", {INT64_MAX, "", ""}},
    {"smallest code", R"({"code":-9223372036854775808})", {INT64_MIN, "", ""}},
    {"simple escapes", R"({"msg":"\"\\\/\b\f\n\r\t"})", {0, "\"\\/\b\f\n\r\t", ""}},
    {"unicode escapes", R"({"msg":"\u0041\u00e9\u4E2D\ud83d\ude00\u0000"})", {0, "A\u00E9\u4E2D\U0001F600\0"s, ""}},
    {"raw UTF-8 kept", R"({"msg":"外部服务 é 😀"})", {0, "外部服务 é 😀", ""}},
    {"DEL kept", "{\"msg\":\"\x7F\"}", {0, "\x7F", ""}},
    {"lone high surrogate", R"({"msg":"a\ud800b"})", {0, "a\uFFFDb", ""}},
    {"lone low surrogate", R"({"msg":"\udc00"})", {0, "\uFFFD", ""}},
    {"high surrogate before another escape", R"({"msg":"\ud800\u0041\ud800\n"})", {0, "\uFFFDA\uFFFD\n", ""}},
    {"high surrogate before a pair", R"({"msg":"\ud800\ud83d\ude00"})", {0, "\uFFFD\U0001F600", ""}},
    {"high surrogate at the end of the text", R"({"msg":"\ud83d"})", {0, "\uFFFD", ""}},
    // One U+FFFD for every byte that is not part of valid UTF-8.
    {"stray continuation byte", "{\"msg\":\"a\x80" "b\"}", {0, "a\uFFFDb", ""}},
    {"truncated sequence", "{\"msg\":\"\xE4\xB8\"}", {0, "\uFFFD\uFFFD", ""}},
    {"overlong forms", "{\"data\":\"\xC0\xAF\xE0\x80\xAF\"}", {0, "", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"}},
    {"encoded surrogate", "{\"data\":\"\xED\xA0\x80\"}", {0, "", "\uFFFD\uFFFD\uFFFD"}},
    {"legacy encoding in a skipped member", "{\"x\":\"\xBF\xC6\",\"code\":1}", {1, "", ""}},
};

TEST(DecodeEnvelope, CompleteBodiesByTheTable) {
  for (const auto& c : decodedCases) {
    SCOPED_TRACE(c.what);
    for (const bool atEnd : {false, true}) {
      const auto outcome = decodeEnvelope(c.body, atEnd);
      ASSERT_EQ(outcome.status, envelopeStatus::complete);
      EXPECT_EQ(outcome.result.Code, c.expected.Code);
      EXPECT_EQ(outcome.result.Msg, c.expected.Msg);
      EXPECT_EQ(outcome.result.Data, c.expected.Data);
    }
  }
}

struct invalidCase {
  const char* what;
  std::string body;
};

// Each of these fails whether or not more bytes could follow.
const invalidCase invalidCases[] = {
    {"array", "[]"},
    {"text", R"("x")"},
    {"number", "200"},
    {"boolean", "true"},
    {"HTML error page", "<html><body>502</body></html>"},
    {"byte order mark", "\xEF\xBB\xBF{}"},
    {"misspelt null", "nul!"},
    {"code with a fraction", R"({"code":200.0})"},
    {"code with an exponent", R"({"code":2e2})"},
    {"code as text", R"({"code":"200"})"},
    {"code as boolean", R"({"code":true})"},
    {"code as array", R"({"code":[200]})"},
    {"code as object", R"({"code":{}})"},
    {"code past int64", R"({"code":9223372036854775808})"},
    {"code below int64", R"({"code":-9223372036854775809})"},
    {"code with a leading zero", R"({"code":0200})"},
    {"code with a plus sign", R"({"code":+1})"},
    {"msg as number", R"({"msg":5})"},
    {"data as boolean", R"({"data":false})"},
    {"data as object", R"({"data":{"url":"x"}})"},
    {"wrong kind after the fields are filled", R"({"code":200,"msg":"ok","data":"https://x","code":"200"})"},
    {"trailing comma", R"({"code":1,})"},
    {"missing comma", R"({"code":1 "msg":"m"})"},
    {"semicolon for a comma", R"({"code":1;"msg":"m"})"},
    {"missing colon", R"({"code" 1})"},
    {"unquoted name", R"({code:1})"},
    {"single quotes", R"({'code':1})"},
    {"raw line feed in a text", "{\"msg\":\"a\nb\"}"},
    {"raw control byte in a skipped text", "{\"x\":\"\x01\"}"},
    {"unknown escape", R"({"msg":"\x41"})"},
    {"short unicode escape", R"({"msg":"\u12G4"})"},
    {"bad escape after a high surrogate", R"({"msg":"\ud800\uZZZZ"})"},
    {"skipped number with a leading zero", R"({"x":01})"},
    {"skipped number without fraction digits", R"({"x":1.})"},
    {"skipped number without exponent digits", R"({"x":1e+})"},
    {"skipped minus alone", R"({"x":-})"},
    {"skipped misspelt literal", R"({"x":tru})"},
    {"array closed by a brace", R"({"x":[1}})"},
    {"trailing comma in a skipped array", R"({"x":[1,]})"},
    {"semicolon for a comma in a skipped array", R"({"x":[1;2]})"},
    {"skipped object with a number as name", R"({"x":{1:2}})"},
};

TEST(DecodeEnvelope, InvalidBodiesByTheTable) {
  for (const auto& c : invalidCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decodeEnvelope(c.body, false).status, envelopeStatus::invalid);
    EXPECT_EQ(decodeEnvelope(c.body, true).status, envelopeStatus::invalid);
  }
}

TEST(DecodeEnvelope, BodyEndingBeforeTheValueIsWholeWaitsOrFails) {
  const std::string bodies[] = {
      "", " \r\n", "n", "nu", "nul", "{", R"({"code")", R"({"code":)", R"({"code":-)", R"({"code":200)",
      R"({"msg":"abc)", R"({"msg":"\)", R"({"msg":"\u00)", R"({"msg":"\ud83d)", R"({"msg":"\ud83d\)",
      R"({"x":[[)", R"({"x":1.5e)", "{\"msg\":\"\xE4\xB8"};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(decodeEnvelope(body, false).status, envelopeStatus::needMore);
    EXPECT_EQ(decodeEnvelope(body, true).status, envelopeStatus::invalid);
  }
}

TEST(DecodeEnvelope, EveryPrefixOfAnEnvelopeWaitsForTheRest) {
  // Skipped containers, a number, literals, a surrogate pair, raw UTF-8 and
  // a null member: every token kind split at every byte.
  const std::string envelope = " {\"x\":[{\"y\":-1.5E-2},true,null],\"CODE\":-200,\"msg\":\"\\ud83d\\ude00\\n\xE4\xB8\xAD\","
                               "\"data\":null,\"Data\":\"https://x.example/a?b=1\"}";
  for (std::size_t n = 0; n < envelope.size(); ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(decodeEnvelope(std::string_view(envelope).substr(0, n), false).status, envelopeStatus::needMore);
    ASSERT_EQ(decodeEnvelope(std::string_view(envelope).substr(0, n), true).status, envelopeStatus::invalid);
  }
  const auto outcome = decodeEnvelope(envelope, false);
  ASSERT_EQ(outcome.status, envelopeStatus::complete);
  EXPECT_EQ(outcome.result.Code, -200);
  EXPECT_EQ(outcome.result.Msg, "\U0001F600\n\u4E2D");
  EXPECT_EQ(outcome.result.Data, "https://x.example/a?b=1");
}

std::string nestedArrays(std::size_t depth) {
  return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"code":1})";
}

TEST(DecodeEnvelope, NestingBeyondTheLimitIsInvalid) {
  // The envelope itself is the first level.
  EXPECT_EQ(decodeEnvelope(nestedArrays(envelopeNestingLimit - 1), true).status, envelopeStatus::complete);
  EXPECT_EQ(decodeEnvelope(nestedArrays(envelopeNestingLimit), true).status, envelopeStatus::invalid);
  EXPECT_EQ(decodeEnvelope(R"({"x":)" + std::string(envelopeNestingLimit, '['), false).status, envelopeStatus::invalid);
}

} // namespace
} // namespace quenvar::api
