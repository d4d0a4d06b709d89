#include "api/search_handler.hpp"

#include "api/address_escape.hpp"
#include "api/analysis_chain.hpp"
#include "api/analysis_payload.hpp"
#include "api/form_query.hpp"
#include "api/json_replies.hpp"

#include <boost/asio/this_coro.hpp>

namespace quenvar::api {

namespace asio = boost::asio;

// The upstream replies are declared in the order of their calls, so they are
// closed in the reverse order on every way out.
asio::awaitable<void> searchHandler(http::replyWriter& w, http::request& r, const upstreamSettings& upstream) {
  const std::string keyword = firstFormValue(r.url.rawQuery, "keyword");
  writeRequestLine("Received search request for keyword: ", keyword);
  auto client = makeUpstreamClient(co_await asio::this_coro::executor, upstream);

  auto envelope = co_await client->get(searchEnvelopeAddress(upstream.base, keyword));
  if (!envelope) co_return co_await returnError(w, "外部服务请求失败", 502);
  const auto result = co_await readEnvelope(*envelope->body);
  if (!result) co_return co_await returnError(w, "响应解析失败", 500);
  if (result->Code != 200) co_return co_await writeJsonReply(w, upstreamResultJson(*result));

  auto page = co_await client->get(result->Data);
  if (!page) co_return co_await returnError(w, "内容获取失败", 502);
  const auto htmlContent = co_await readWhole(*page->body);
  if (!htmlContent) co_return co_await returnError(w, "内容读取失败", 500);

  auto analysis = co_await client->post(upstream.base + "analysis/search", "application/json",
                                        searchAnalysisPayload(*htmlContent, keyword));
  if (!analysis) co_return co_await returnError(w, "分析服务请求失败", 502);
  co_await relayAnalysis(*analysis->body, w);
}

} // namespace quenvar::api
