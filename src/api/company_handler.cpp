/*
 * Answers one company request by filling in an analysisChain for the path's id and handing it to
 * runAnalysisChain, which does the work and writes the reply.
 */
#include "api/company_handler.hpp"

#include "api/address_escape.hpp"
#include "api/analysis_chain.hpp"
#include "api/analysis_payload.hpp"
#include "api/request_loop.hpp"

namespace quenvar::api {

namespace {

std::string companyIdOf(const http::request& r) {
  const auto found = r.vars.find("id");
  // A route without an id gives an empty string, and the request still goes on to the chain.
  return found == r.vars.end() ? std::string() : found->second;
}

} // namespace

boost::asio::awaitable<void> companyHandler(http::replyWriter& w, http::request& r, const upstreamSettings& upstream) {
  const std::string companyID = companyIdOf(r);
  writeRequestLine("Received company request for ID: ", companyID);
  // The payload lambda holds companyID by reference, so the chain must not outlive this
  // coroutine's frame; awaiting the run below keeps both alive until it ends.
  const analysisChain chain{
      .envelopeAddress = detailEnvelopeAddress(upstream.base, companyID),
      .analysisAddress = upstream.base + "analysis/detail",
      .payload = [&companyID](std::string page, pageReservation held) {
        return detailAnalysisPayload(companyID, std::move(page), std::move(held));
      },
      // Unlike the search, an empty address is answered with the record.
      .answersWithRecord = [](const upstreamResult& result) { return result.Data.empty() || result.Code != 200; },
      .envelopeCallFailed = "详情服务请求失败",
      .envelopeUnreadable = "详情响应解析失败",
      .pageCallFailed = "详情内容获取失败",
      .pageUnreadable = "详情内容读取失败",
      .analysisCallFailed = "详情分析提交失败",
      .looped = cameThroughThisServer(r),
  };
  co_await runAnalysisChain(w, upstream, chain);
}

} // namespace quenvar::api
