/*
 * Answers a search by describing it as an analysisChain and letting runAnalysisChain do the work.
 * The keyword from the query shapes both the envelope address and the analysis payload; the other
 * members set the analysis address, the failure messages, which envelope results end in a record,
 * and whether the request has looped.
 */
#include "api/search_handler.hpp"

#include "api/address_escape.hpp"
#include "api/analysis_chain.hpp"
#include "api/analysis_payload.hpp"
#include "api/request_loop.hpp"
#include "api/form_query.hpp"

namespace quenvar::api {

boost::asio::awaitable<void> searchHandler(http::replyWriter& w, http::request& r, const upstreamSettings& upstream) {
  const std::string keyword = firstFormValue(r.url.rawQuery, "keyword");
  writeRequestLine("Received search request for keyword: ", keyword);
  const analysisChain chain{
      .envelopeAddress = searchEnvelopeAddress(upstream.base, keyword),
      .analysisAddress = upstream.base + "analysis/search",
      .payload = [&keyword](std::string page, pageReservation held) {
        // The keyword is captured by reference: it stays in this coroutine's frame until the chain
        // below has been awaited.
        return searchAnalysisPayload(std::move(page), keyword, std::move(held));
      },
      // An empty address goes on to the page call, which fails.
      .answersWithRecord = [](const upstreamResult& result) { return result.Code != 200; },
      .envelopeCallFailed = "外部服务请求失败",
      .envelopeUnreadable = "响应解析失败",
      .pageCallFailed = "内容获取失败",
      .pageUnreadable = "内容读取失败",
      .analysisCallFailed = "分析服务请求失败",
      .looped = cameThroughThisServer(r),
  };
  co_await runAnalysisChain(w, upstream, chain);
}

} // namespace quenvar::api
