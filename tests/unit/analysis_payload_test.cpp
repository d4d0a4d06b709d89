#include "api/analysis_payload.hpp"
#include "api/envelope_decoder.hpp"
#include "api/upstream_result.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace quenvar::api {
namespace {

TEST(AnalysisPayload, SearchSortsHtmlBeforeKeywordAndEscapesForHtml) {
  EXPECT_EQ(searchAnalysisPayload("<p>a&b</p>\n", "Q&A 科技"),
            R"({"html":"\u003cp\u003ea\u0026b\u003c/p\u003e\n","keyword":"Q\u0026A 科技"})");
  EXPECT_EQ(searchAnalysisPayload("", ""), R"({"html":"","keyword":""})");
}

TEST(AnalysisPayload, DetailSortsCompanyIdBeforeHtml) {
  EXPECT_EQ(detailAnalysisPayload("a b", "<b>x</b>"), R"({"companyId":"a b","html":"\u003cb\u003ex\u003c/b\u003e"})");
  EXPECT_EQ(detailAnalysisPayload("", ""), R"({"companyId":"","html":""})");
}

TEST(AnalysisPayload, PageBytesThatAreNotUtf8TravelAsReplacements) {
  // "科技" in GBK: BF is no lead byte, C6 BC happens to be valid UTF-8
  // (U+01BC), the last BC is a stray continuation byte.
  EXPECT_EQ(searchAnalysisPayload("\xBF\xC6\xBC\xBC", "k"), "{\"html\":\"\\ufffd\u01BC\\ufffd\",\"keyword\":\"k\"}");
}

TEST(UpstreamResultJson, WritesAllThreeFieldsInDeclarationOrder) {
  const struct {
    upstreamResult record;
    std::string expected;
  } cases[] = {
      {{}, R"({"code":0,"msg":"","data":""})"},
      {{404, "not found", ""}, R"({"code":404,"msg":"not found","data":""})"},
      {{200, "", "https://x.example/p?a=1&b=2"}, R"({"code":200,"msg":"","data":"https://x.example/p?a=1\u0026b=2"})"},
      {{-1, "未找到 <x>", "\n"}, R"({"code":-1,"msg":"未找到 \u003cx\u003e","data":"\n"})"},
      {{std::numeric_limits<std::int64_t>::min(), "", ""}, R"({"code":-9223372036854775808,"msg":"","data":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(upstreamResultJson(c.record), c.expected);
}

TEST(UpstreamResultJson, PassesOnlyTheThreeMembersOfAnEnvelope) {
  const auto outcome = decodeEnvelope(R"({"extra":[1],"data":"d","Msg":"m","code":404,"trace":"t"})", true);
  ASSERT_EQ(outcome.status, envelopeStatus::complete);
  EXPECT_EQ(upstreamResultJson(outcome.result), R"({"code":404,"msg":"m","data":"d"})");
}

} // namespace
} // namespace quenvar::api
