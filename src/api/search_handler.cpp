#include "api/search_handler.hpp"

#include "api/address_escape.hpp"
#include "api/analysis_chain.hpp"
#include "api/analysis_payload.hpp"
#include "api/form_query.hpp"
#include "api/json_replies.hpp"

#include <boost/asio/this_coro.hpp>

namespace quenvar::api {

namespace asio = boost::asio;

namespace {
const std::string jsonType = "application/json";
}

// The upstream replies are declared in the order of their calls, so they are
// closed in the reverse order on every way out.
asio::awaitable<void> searchHandler(http::replyWriter& w, http::request& r, const upstreamSettings& upstream) {
  const std::string keyword = firstFormValue(r.url.rawQuery, "keyword");
  writeRequestLine("Received search request for keyword: ", keyword);
  auto client = makeUpstreamClient(co_await asio::this_coro::executor, upstream);

  // Every argument of an upstream call is a named local: g++ 12 destroys
  // temporaries inside a co_await expression too early.
  std::string extURL = searchEnvelopeAddress(upstream.base, keyword);
  auto envelope = co_await client->get(extURL);
  if (!envelope) co_return co_await returnError(w, "外部服务请求失败", 502);
  const auto result = co_await readEnvelope(*envelope->body);
  if (!result) co_return co_await returnError(w, "响应解析失败", 500);
  if (result->Code != 200) {
    std::string record = upstreamResultJson(*result);
    co_return co_await writeJsonReply(w, std::move(record));
  }

  std::string pageURL = result->Data;
  auto page = co_await client->get(pageURL);
  if (!page) co_return co_await returnError(w, "内容获取失败", 502);
  const auto htmlContent = co_await readWhole(*page->body);
  if (!htmlContent) co_return co_await returnError(w, "内容读取失败", 500);

  std::string analysisURL = upstream.base + "analysis/search";
  std::string payload = searchAnalysisPayload(*htmlContent, keyword);
  auto analysis = co_await client->post(analysisURL, jsonType, payload);
  if (!analysis) co_return co_await returnError(w, "分析服务请求失败", 502);
  co_await relayAnalysis(*analysis->body, w);
}

} // namespace quenvar::api
