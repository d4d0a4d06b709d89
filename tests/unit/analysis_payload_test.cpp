/*
 * Checks the JSON bodies sent for analysis, the bound on page bytes held at once, and the JSON
 * form of an upstream result. Payloads are compared as exact bytes, so member order and the
 * escaping of <, > and & count as much as the values. A payload can be read whole or through a
 * reader that fills a buffer piece by piece, and both ways have to give the same text.
 */
#include "api/analysis_payload.hpp"
#include "api/envelope_decoder.hpp"
#include "api/json_writer.hpp"
#include "api/page_budget.hpp"
#include "api/upstream_result.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quenvar::api {
namespace {

// Also checks the size on the way, so each payload read through here proves that the size it
// announces matches its bytes.
std::string whole(const std::shared_ptr<const requestBody>& body) {
  const std::string bytes = wholeBody(*body);
  EXPECT_EQ(bytes.size(), body->size()) << "the announced size";
  return bytes;
}

TEST(AnalysisPayload, SearchSortsHtmlBeforeKeywordAndEscapesForHtml) {
  EXPECT_EQ(whole(searchAnalysisPayload("<p>a&b</p>\n", "Q&A 科技")),
            R"({"html":"\u003cp\u003ea\u0026b\u003c/p\u003e\n","keyword":"Q\u0026A 科技"})");
  EXPECT_EQ(whole(searchAnalysisPayload("", "")), R"({"html":"","keyword":""})");
}

TEST(AnalysisPayload, DetailSortsCompanyIdBeforeHtml) {
  EXPECT_EQ(whole(detailAnalysisPayload("a b", "<b>x</b>")), R"({"companyId":"a b","html":"\u003cb\u003ex\u003c/b\u003e"})");
  EXPECT_EQ(whole(detailAnalysisPayload("", "")), R"({"companyId":"","html":""})");
}

TEST(AnalysisPayload, PageBytesThatAreNotUtf8TravelAsReplacements) {
  // "科技" in GBK: BF is no lead byte, C6 BC happens to be valid UTF-8
  // (U+01BC), the last BC is a stray continuation byte.
  EXPECT_EQ(whole(searchAnalysisPayload("\xBF\xC6\xBC\xBC", "k")), "{\"html\":\"\\ufffd\u01BC\\ufffd\",\"keyword\":\"k\"}");
}

// The page is escaped as the body is sent, in pieces of any size: the bytes
// are those of the whole text escaped at once, and no escape or UTF-8
// sequence is cut.
TEST(AnalysisPayload, EscapedInPiecesItIsTheTextEscapedWhole) {
  const std::string pages[] = {
      "", "<", std::string(5000, '<'), "plain ascii text",
      "科技 \xE2\x80\xA8 \xE2\x80\xA9 \x01\x1f\"\\ \xBF\xC6\xBC\xBC \xF0\x9F\x98\x80 \xE2\x80",
  };
  for (const auto& page : pages) {
    // The reference text: the same members escaped in one go.
    const std::string expected = jsonMapText({{"html", page}, {"keyword", "k&"}});
    const auto body = searchAnalysisPayload(page, "k&");
    EXPECT_EQ(body->size(), expected.size());
    for (std::size_t piece : {7u, 8u, 13u, 4096u}) {
      auto reading = body->start();
      std::string got;
      std::vector<char> buffer(piece);
      // A fill of 0 bytes marks the end; a shorter fill than the buffer does not, so only n bytes
      // are appended.
      for (std::size_t n; (n = reading->fill(buffer)) > 0;) got.append(buffer.data(), n);
      EXPECT_EQ(got, expected) << "pieces of " << piece;
    }
  }
}

// With 10 bytes left, asking for 11 is refused and holds nothing, while 10 still fits. Releasing
// the first reservation makes room for 1000 more, and assigning an empty one over the second gives
// its bytes back, which brings the shared total to 0.
TEST(PageBudget, ChainsTogetherHoldNoMoreThanTheProcessBound) {
  pageReservation first;
  ASSERT_TRUE(first.take(pageBytesInFlightLimit - 10));
  pageReservation second;
  EXPECT_FALSE(second.take(11));
  EXPECT_EQ(second.held(), 0u);
  EXPECT_TRUE(second.take(10));
  first.release();
  EXPECT_TRUE(second.take(1000));
  second = pageReservation();
  EXPECT_EQ(pageReservation::inFlight(), 0u);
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

// "Msg" is accepted for msg, the unknown members are dropped, and the output order is fixed
// whatever order the envelope used.
TEST(UpstreamResultJson, PassesOnlyTheThreeMembersOfAnEnvelope) {
  const auto outcome = decodeEnvelope(R"({"extra":[1],"data":"d","Msg":"m","code":404,"trace":"t"})", true);
  ASSERT_EQ(outcome.status, envelopeStatus::complete);
  EXPECT_EQ(upstreamResultJson(outcome.result), R"({"code":404,"msg":"m","data":"d"})");
}

} // namespace
} // namespace quenvar::api
